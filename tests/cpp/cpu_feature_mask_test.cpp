// SOLVANE_DISABLE_CPU_FEATURES is read once per process, so its effect is
// checked in child processes of this test binary, one per list of features.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "distance/capabilities.h"
#include "distance/search/int8_search.h"
#include "distance/search/kernel_variant.h"

namespace solvane {
namespace {

// A parent test works out, for a list of features, which kernels a process under that mask must
// pick, then runs this binary again through the shell with the list and the expected answer in
// these two environment variables. The disabled child test reads both, asks the real detection
// functions and compares. Only the child's exit status comes back to the parent.
constexpr const char* kMaskVariable = "SOLVANE_DISABLE_CPU_FEATURES";
constexpr const char* kExpectedVariable = "SOLVANE_TEST_EXPECTED_KERNELS";

// What a process under `disabled` must choose: "<variant> <int8 kernels>".
std::string expected_choice(std::uint32_t disabled) {
  const KernelVariant variant = kernel_variant_for(
      without_features(detect_capabilities(), disabled), os_saved_register_state());
  // The parent runs with the mask variable unset, so has_avx512_int8_dot() gives the unmasked
  // answer and the mask has to be applied by hand.
  const bool int8_dot = has_avx512_int8_dot() && (disabled & kFeatureAvx512Vnni) == 0;
  return std::string(kernel_variant_name(variant)) + " " +
         int8_kernel_name(int8_kernel_for(variant, int8_dot));
}

// Runs only in the children that NarrowsEveryKernelChoice starts.
TEST(CpuFeatureMask, DISABLED_ChildChoosesWithinTheMask) {
  const char* expected = std::getenv(kExpectedVariable);
  // The assertion ends the test here, because comparing a std::string with a null pointer below
  // would be undefined.
  ASSERT_NE(expected, nullptr) << "started by CpuFeatureMask.NarrowsEveryKernelChoice";
  const std::uint32_t disabled = disabled_features();
  EXPECT_EQ(disabled, parse_disabled_features(std::getenv(kMaskVariable)));
  EXPECT_EQ(std::string(kernel_variant_name(detect_kernel_variant())) + " " +
                int8_kernel_name(detect_int8_kernel()),
            expected);
  // The checks add up: "avx512f" also disables VNNI, so a child given that list enters the first
  // two blocks, and "avx2" enters all three.
  if ((disabled & kFeatureAvx512Vnni) != 0) {
    EXPECT_FALSE(has_avx512_int8_dot());
    EXPECT_FALSE(is_int8_kernel_supported(Int8Kernel::kAvx512Vnni));
  }
  if ((disabled & kFeatureAvx512f) != 0) {
    EXPECT_FALSE(is_kernel_variant_supported(KernelVariant::kAvx512));
  }
  if ((disabled & kFeatureAvx2) != 0) {
    EXPECT_FALSE(is_kernel_variant_supported(KernelVariant::kAvx2));
    EXPECT_FALSE(is_int8_kernel_supported(Int8Kernel::kAvx2));
  }
}

TEST(CpuFeatureMask, NarrowsEveryKernelChoice) {
  if (std::getenv(kMaskVariable) != nullptr) {
    GTEST_SKIP() << kMaskVariable << " is set for this run: the children set their own";
  }
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  for (const char* list : {"avx512_vnni", "avx512f", "avx2", "avx512f,avx512_vnni"}) {
    const std::string expected = expected_choice(parse_disabled_features(list));
    SCOPED_TRACE(::testing::Message() << list << ": " << expected);
    RecordProperty(list, expected);
    // The single quotes keep the space inside the expected string, and any in the path, from
    // splitting an argument. The child's output is discarded, so the trace above is what names a
    // failing list.
    const std::string command = std::string(kMaskVariable) + "=" + list + " " + kExpectedVariable +
                                "='" + expected + "' '" + self +
                                "' --gtest_also_run_disabled_tests"
                                " --gtest_filter=CpuFeatureMask.DISABLED_ChildChoosesWithinTheMask"
                                " > /dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
  }
}

}  // namespace
}  // namespace solvane
