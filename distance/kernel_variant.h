#pragma once

#include <cstdint>

namespace solvane {

// Instruction-set families of the multi-center kernels, in increasing order
// of width: a processor that runs one runs every variant before it.
enum class KernelVariant : std::uint8_t { kPortable, kAvx2, kAvx512 };

// "portable", "avx2" or "avx512".
const char* kernel_variant_name(KernelVariant variant);

// The widest variant that the capability mask and the register state saved
// by the operating system (XCR0, 0 when the OS does not enable XSAVE) allow.
KernelVariant kernel_variant_for(std::uint32_t capabilities, std::uint64_t saved_state);

// The operating system's saved register state: XCR0 when CPUID reports
// OSXSAVE, otherwise 0.
std::uint64_t os_saved_register_state();

// The widest variant this processor and operating system run, detected once
// per process (thread-safe one-time initialisation).
KernelVariant detect_kernel_variant();

// Whether `variant` runs here.
bool is_kernel_variant_supported(KernelVariant variant);

}  // namespace solvane
