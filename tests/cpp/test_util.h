#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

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

// Numbers compare by their bits: -0.0 differs from 0.0 and a NaN equals the
// same NaN, and a summation order that rounds differently shows.
inline std::uint32_t bits(float value) { return std::bit_cast<std::uint32_t>(value); }
inline std::uint64_t bits(double value) { return std::bit_cast<std::uint64_t>(value); }

template <typename T>
auto bits(const std::vector<T>& values) {
  std::vector<decltype(bits(T{}))> out;
  for (const T value : values) out.push_back(bits(value));
  return out;
}

template <typename T>
auto bits(const std::optional<T>& value) -> std::optional<decltype(bits(*value))> {
  if (!value) return std::nullopt;
  return bits(*value);
}

// "m0", "m1", ...; appends rather than prepends, which GCC 12 misreads as an
// overlapping copy under -Werror=restrict.
inline std::string numbered_id(const char* prefix, std::size_t i) {
  std::string id = prefix;
  id += std::to_string(i);
  return id;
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
