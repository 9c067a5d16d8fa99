#pragma once

// How the search picks its kernels. Every source of the library compiles for
// the x86-64 baseline; no -m flag widens the whole build. The multi-center
// kernels exist once per instruction set (search/CMakeLists.txt lists the
// variant sources), and each variant marks only its own functions with a
// target attribute, so wide instructions appear nowhere else. The backend
// chooses the variant once, in load_centers, from the capability mask and
// the register state the operating system saves (both read from CPUID in
// distance/capabilities.cpp), less the features SOLVANE_DISABLE_CPU_FEATURES
// turns off; queries never choose again. The prefilter's int8 kernels are
// chosen the same way (distance/search/int8_search.h). Tests and the
// benchmark force each variant the machine runs through the backend's
// constructor and check it bit for bit against the reference kernels of
// distance/euclidean_kernels.h.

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

// The widest variant this processor and operating system run, detected once
// per process (thread-safe one-time initialisation).
KernelVariant detect_kernel_variant();

// Whether `variant` runs here.
bool is_kernel_variant_supported(KernelVariant variant);

}  // namespace solvane
