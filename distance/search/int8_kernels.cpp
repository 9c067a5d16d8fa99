/*
 * Names the int8 kernels, tells which can run here, picks one for the processor and maps it to its
 * function table. The lookup does no support check, so a kernel not obtained from detection must
 * pass is_int8_kernel_supported first.
 */
#include "distance/capabilities.h"
#include "distance/search/int8_search.h"
#include "distance/search/kernel_variant.h"

namespace solvane {

const char* int8_kernel_name(Int8Kernel kernel) {
  switch (kernel) {
    case Int8Kernel::kPortable7Bit:
      return "portable-7bit";
    case Int8Kernel::kAvx2:
      return "avx2";
    case Int8Kernel::kAvx512Vnni:
      return "avx512-vnni";
    case Int8Kernel::kPortable:
      break;
  }
  // Reached for kPortable and for a value outside the enum, so every path returns.
  return "portable";
}

bool is_int8_kernel_supported(Int8Kernel kernel) {
  switch (kernel) {
    case Int8Kernel::kAvx2:
      // The AVX2 integer instructions; every processor of the AVX-512
      // variant has them too.
      return is_kernel_variant_supported(KernelVariant::kAvx2);
    case Int8Kernel::kAvx512Vnni:
      return is_kernel_variant_supported(KernelVariant::kAvx512) && has_avx512_int8_dot();
    case Int8Kernel::kPortable:
    case Int8Kernel::kPortable7Bit:
      break;
  }
  return true;
}

Int8Kernel int8_kernel_for(KernelVariant variant, bool avx512_int8_dot) {
  // The order matters: an AVX-512 processor without the int8 dot fails this test and takes AVX2 on
  // the next line. The 7-bit portable set is never chosen here.
  if (variant == KernelVariant::kAvx512 && avx512_int8_dot) return Int8Kernel::kAvx512Vnni;
  if (variant != KernelVariant::kPortable) return Int8Kernel::kAvx2;
  return Int8Kernel::kPortable;
}

Int8Kernel detect_int8_kernel() {
  // A function-local static is initialised once, even when several threads make the first call
  // together.
  static const Int8Kernel kernel = int8_kernel_for(detect_kernel_variant(), has_avx512_int8_dot());
  return kernel;
}

const Int8Kernels& int8_kernels(Int8Kernel kernel) {
  switch (kernel) {
    case Int8Kernel::kPortable7Bit:
      return kPortable7BitInt8Kernels;
    case Int8Kernel::kAvx2:
      return kAvx2Int8Kernels;
    case Int8Kernel::kAvx512Vnni:
      return kAvx512VnniInt8Kernels;
    case Int8Kernel::kPortable:
      break;
  }
  return kPortableInt8Kernels;
}

}  // namespace solvane
