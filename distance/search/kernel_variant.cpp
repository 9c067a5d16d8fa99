#include "distance/search/kernel_variant.h"

#include "distance/capabilities.h"

namespace solvane {

namespace {

// XCR0 components: SSE and AVX state for 256-bit registers, plus the opmask
// and both halves of the upper ZMM state for 512-bit ones.
constexpr std::uint64_t kYmmState = 0x6;
constexpr std::uint64_t kZmmState = kYmmState | 0xE0;

bool has_all(std::uint64_t value, std::uint64_t bits) { return (value & bits) == bits; }

}  // namespace

const char* kernel_variant_name(KernelVariant variant) {
  switch (variant) {
    case KernelVariant::kAvx2:
      return "avx2";
    case KernelVariant::kAvx512:
      return "avx512";
    case KernelVariant::kPortable:
      break;
  }
  return "portable";
}

KernelVariant kernel_variant_for(std::uint32_t capabilities, std::uint64_t saved_state) {
  // A processor may report the instructions while the operating system does
  // not save the wider registers across context switches; then they must not
  // be used. The AVX-512 kernels also rely on the AVX2 instructions.
  if (!has_all(capabilities, kCapabilityAvx2) || !has_all(saved_state, kYmmState)) {
    return KernelVariant::kPortable;
  }
  if (!has_all(capabilities, kCapabilityAvx512) || !has_all(saved_state, kZmmState)) {
    return KernelVariant::kAvx2;
  }
  return KernelVariant::kAvx512;
}

KernelVariant detect_kernel_variant() {
  static const KernelVariant variant =
      kernel_variant_for(usable_capabilities(), os_saved_register_state());
  return variant;
}

bool is_kernel_variant_supported(KernelVariant variant) {
  return static_cast<std::uint8_t>(variant) <= static_cast<std::uint8_t>(detect_kernel_variant());
}

}  // namespace solvane
