#pragma once

#include <gtest/gtest.h>

#include <string>

namespace solvane::testing {

// Runs `fn` and checks that it throws exactly `Exception` with message `expected`.
template <typename Exception, typename Fn>
void expect_throw_message(Fn&& fn, const std::string& expected) {
  try {
    fn();
    ADD_FAILURE() << "expected an exception with message: " << expected;
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()), expected);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "wrong exception type, message: " << e.what();
  }
}

}  // namespace solvane::testing
