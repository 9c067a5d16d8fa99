#pragma once

// Tests that run once per int8 kernel set of the prefilter name each run by
// its kernels ("portable", "portable_7bit", "avx2", "avx512_vnni"), so that
// the report says which kernels a machine exercised and which it skipped.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "distance/search/int8_search.h"

namespace solvane::testing {

inline std::string int8_kernel_test_name(const ::testing::TestParamInfo<Int8Kernel>& info) {
  std::string name = int8_kernel_name(info.param);
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

}  // namespace solvane::testing
