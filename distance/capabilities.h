#pragma once

#include <cstdint>

namespace solvane {

// Capability bits of the kernel tables.
inline constexpr std::uint32_t kCapabilityPortable = 0x1;
inline constexpr std::uint32_t kCapabilityAvx2 = 0x400;    // AVX2, F16C, FMA
inline constexpr std::uint32_t kCapabilityAvx512 = 0x800;  // AVX-512F
inline constexpr std::uint32_t kCapabilityAvx512Int =
    0x1000;  // VNNI, IFMA, BITALG, VBMI2, VPOPCNTDQ
inline constexpr std::uint32_t kCapabilityAvx512Bf16 = 0x2000;  // AVX-512 BF16
inline constexpr std::uint32_t kCapabilityAvx512Fp16 = 0x4000;  // AVX-512 FP16
inline constexpr std::uint32_t kCapabilityAvx512Vp2i = 0x8000;  // VP2INTERSECT with BF16

// The processor's capability mask, read from CPUID on the first call and
// cached for the life of the process (thread-safe one-time initialisation).
std::uint32_t detect_capabilities();

// Whether the processor reports AVX-512BW and AVX-512 VNNI, the int8
// instructions of the prefilter (on top of the AVX-512 kernel variant), and
// SOLVANE_DISABLE_CPU_FEATURES does not turn them off.
bool has_avx512_int8_dot();

// Processor features that the environment variable
// SOLVANE_DISABLE_CPU_FEATURES may turn off, so that one machine can run (and
// tests and benchmarks can measure) every narrower kernel. Turning a feature
// off turns off the wider ones built on it: avx2 takes avx512f and
// avx512_vnni with it, avx512f takes avx512_vnni.
inline constexpr std::uint32_t kFeatureAvx2 = 0x1;
inline constexpr std::uint32_t kFeatureAvx512f = 0x2;
inline constexpr std::uint32_t kFeatureAvx512Vnni = 0x4;

// The features named in a comma-separated list ("avx2", "avx512f",
// "avx512_vnni"; spaces and empty entries ignored), with the wider ones each
// implies. Throws std::invalid_argument naming an unknown entry.
std::uint32_t parse_disabled_features(const char* list);

// The features SOLVANE_DISABLE_CPU_FEATURES turns off, read once per process
// when the kernels are first chosen (thread-safe one-time initialisation).
std::uint32_t disabled_features();

// `capabilities` without the bits of the features in `disabled`.
std::uint32_t without_features(std::uint32_t capabilities, std::uint32_t disabled);

// The capability mask without what disabled_features() turns off: the mask
// the search kernels are chosen from.
std::uint32_t usable_capabilities();

// The mask that the given CPUID register values describe.
struct CpuidLeaves {
  std::uint32_t leaf1_ecx = 0;
  std::uint32_t leaf7_ebx = 0;
  std::uint32_t leaf7_ecx = 0;
  std::uint32_t leaf7_edx = 0;
  std::uint32_t leaf7_1_eax = 0;
};
std::uint32_t capabilities_from_cpuid(const CpuidLeaves& leaves);

// The register state the operating system saves across context switches:
// XCR0 when CPUID reports OSXSAVE, otherwise 0. A processor may report wide
// instructions whose registers the operating system does not save.
std::uint64_t os_saved_register_state();

}  // namespace solvane
