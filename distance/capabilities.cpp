/*
 * Turns raw CPUID registers into the capability mask, then subtracts what the environment variable
 * switches off. CPUID is read into one cached set of leaves, which the mask, the XCR0 check and
 * the int8 test share. Decoding, list parsing and bit removal depend only on their arguments, so
 * they can be run on made-up values; thin cached wrappers feed them the real processor and
 * environment. The mask says nothing about saved registers, so a caller must also consult the XCR0
 * value before running wide instructions.
 */
#include "distance/capabilities.h"

#include <cpuid.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/message.h"

namespace solvane {

namespace {

constexpr bool has_bit(std::uint32_t reg, int bit) { return ((reg >> bit) & 1u) != 0; }

// Leaf 1 ECX: the operating system has enabled XSAVE, so XGETBV may run.
constexpr int kOsxsaveBit = 27;

// The only place that runs CPUID: the capability mask and the register-state
// check both read these values.
CpuidLeaves read_cpuid() {
  // Leaves above the processor's maximum keep their zero defaults, so every feature bit in them
  // reads as absent.
  CpuidLeaves leaves;
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  // GCC's cpuid.h declares the result unsigned, clang's int.
  const auto max_leaf = static_cast<unsigned>(__get_cpuid_max(0, nullptr));
  if (max_leaf >= 1) {
    __cpuid_count(1, 0, eax, ebx, ecx, edx);
    leaves.leaf1_ecx = ecx;
  }
  if (max_leaf >= 7) {
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    leaves.leaf7_ebx = ebx;
    leaves.leaf7_ecx = ecx;
    leaves.leaf7_edx = edx;
    __cpuid_count(7, 1, eax, ebx, ecx, edx);
    leaves.leaf7_1_eax = eax;
  }
  return leaves;
}

// Read once per process (thread-safe one-time initialisation).
const CpuidLeaves& processor_leaves() {
  static const CpuidLeaves leaves = read_cpuid();
  return leaves;
}

}  // namespace

std::uint32_t capabilities_from_cpuid(const CpuidLeaves& r) {
  std::uint32_t mask = kCapabilityPortable;
  if (has_bit(r.leaf7_ebx, 5) && has_bit(r.leaf1_ecx, 29) && has_bit(r.leaf1_ecx, 12)) {
    mask |= kCapabilityAvx2;
  }
  if (has_bit(r.leaf7_ebx, 16)) mask |= kCapabilityAvx512;
  // One capability bit stands for all five extensions; a processor lacking any one of them does
  // not get it.
  if (has_bit(r.leaf7_ecx, 11) && has_bit(r.leaf7_ebx, 21) && has_bit(r.leaf7_ecx, 12) &&
      has_bit(r.leaf7_ecx, 6) && has_bit(r.leaf7_ecx, 14)) {
    mask |= kCapabilityAvx512Int;
  }
  const bool bf16 = has_bit(r.leaf7_1_eax, 5);
  if (bf16) mask |= kCapabilityAvx512Bf16;
  if (has_bit(r.leaf7_edx, 23)) mask |= kCapabilityAvx512Fp16;
  if (has_bit(r.leaf7_edx, 8) && bf16) mask |= kCapabilityAvx512Vp2i;
  return mask;
}

std::uint32_t detect_capabilities() {
  // A function-local static is initialised once, thread-safely.
  static const std::uint32_t mask = capabilities_from_cpuid(processor_leaves());
  return mask;
}

std::uint64_t os_saved_register_state() {
  if (!has_bit(processor_leaves().leaf1_ecx, kOsxsaveBit)) return 0;
  std::uint32_t low = 0, high = 0;
  // XGETBV with ECX = 0 reads XCR0; it faults unless OSXSAVE is set, checked above.
  __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  // Widening before the shift matters: shifting a 32-bit value by 32 is undefined.
  return (std::uint64_t{high} << 32) | low;
}

// Tests the two bits directly because kCapabilityAvx512Int also demands IFMA, BITALG and others,
// which a processor with BW and VNNI may lack.
bool has_avx512_int8_dot() {
  const CpuidLeaves& leaves = processor_leaves();
  return (disabled_features() & kFeatureAvx512Vnni) == 0 && has_bit(leaves.leaf7_ebx, 30) &&
         has_bit(leaves.leaf7_ecx, 11);
}

std::uint32_t parse_disabled_features(const char* list) {
  std::uint32_t features = 0;
  // getenv returns null for an unset variable; that counts as an empty list and yields 0.
  std::string_view rest = list == nullptr ? std::string_view{} : std::string_view{list};
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    std::string_view name = rest.substr(0, comma);
    // For "avx2, avx512f" the first pass takes "avx2" and leaves " avx512f", whose leading space
    // is trimmed on the next pass.
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    if (name.empty()) continue;
    if (name == "avx2") {
      features |= kFeatureAvx2 | kFeatureAvx512f | kFeatureAvx512Vnni;
    } else if (name == "avx512f") {
      features |= kFeatureAvx512f | kFeatureAvx512Vnni;
    } else if (name == "avx512_vnni") {
      features |= kFeatureAvx512Vnni;
    } else {
      throw std::invalid_argument(format_message(
          "SOLVANE_DISABLE_CPU_FEATURES names an unknown feature '{}' (known: avx2, avx512f, "
          "avx512_vnni)",
          std::string(name)));
    }
  }
  return features;
}

std::uint32_t disabled_features() {
  // If parsing throws, the static stays uninitialised and the next call parses again.
  static const std::uint32_t features =
      parse_disabled_features(std::getenv("SOLVANE_DISABLE_CPU_FEATURES"));
  return features;
}

// Each feature clears only its own bit; the parser has already added the wider ones. Disabling
// avx512f gives 0x6, which turns 0x1c01 into 0x401.
std::uint32_t without_features(std::uint32_t capabilities, std::uint32_t disabled) {
  if ((disabled & kFeatureAvx2) != 0) capabilities &= ~kCapabilityAvx2;
  if ((disabled & kFeatureAvx512f) != 0) capabilities &= ~kCapabilityAvx512;
  if ((disabled & kFeatureAvx512Vnni) != 0) capabilities &= ~kCapabilityAvx512Int;
  return capabilities;
}

std::uint32_t usable_capabilities() {
  return without_features(detect_capabilities(), disabled_features());
}

}  // namespace solvane
