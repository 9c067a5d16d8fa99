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

// Helpers of the checkpoint file tests.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <system_error>

namespace solvane::testing {

// Runs `fn` and checks that it throws exactly `Exception` whose message
// starts with `prefix`; for library messages whose tail names positions.
template <typename Exception, typename Fn>
void expect_throw_prefix(Fn&& fn, const std::string& prefix) {
  try {
    fn();
    ADD_FAILURE() << "expected an exception starting with: " << prefix;
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()).substr(0, prefix.size()), prefix) << e.what();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "wrong exception type, message: " << e.what();
  }
}

// A new directory under the system's temporary directory, removed with its
// contents when the object goes out of scope.
class ScopedTempDir {
 public:
  ScopedTempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "solvane-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
  }
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;
  ~ScopedTempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  const std::filesystem::path& dir() const { return dir_; }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

 private:
  std::filesystem::path dir_;
};

inline std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_bytes(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace solvane::testing
