// One libFuzzer entry point, built once per check: SOLVANE_FUZZ_CHECK names
// the function of fuzz/checks.h that judges each input.

#include <cstddef>
#include <cstdint>

#include "fuzz/checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return solvane::fuzz::run_fuzz_check(solvane::fuzz::SOLVANE_FUZZ_CHECK, data, size);
}
