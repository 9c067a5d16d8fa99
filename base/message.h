#pragma once

#include <charconv>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>

namespace solvane {

namespace message_detail {

// A message reaches its reader through what(), a C string that ends at the
// first NUL, so a NUL inside a quoted value is written as the text \x00 (as
// escape_invalid_utf8 writes it) instead of cutting the message short.
inline void append(std::string& out, std::string_view text) {
  for (std::size_t nul = text.find('\0'); nul != std::string_view::npos; nul = text.find('\0')) {
    out.append(text.substr(0, nul)).append("\\x00");
    text.remove_prefix(nul + 1);
  }
  out.append(text);
}

inline void append(std::string& out, const char* text) { append(out, std::string_view(text)); }

inline void append(std::string& out, const std::string& text) {
  append(out, std::string_view(text));
}

// Integers in decimal; floats in the shortest form that reads back as the same
// value (fixed or exponent, whichever is shorter), e.g. 1.5, -1e+05, inf, nan.
// A NaN's sign means nothing and Python never shows one, so every NaN is nan.
template <typename Number>
  requires(std::integral<Number> || std::floating_point<Number>) && (!std::same_as<Number, bool>)
void append(std::string& out, Number value) {
  if constexpr (std::floating_point<Number>) {
    if (std::isnan(value)) {
      out.append("nan");
      return;
    }
  }
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

}  // namespace message_detail

// Fills the "{}" fields of a fixed message from left to right. Every message
// of the system is built here, so all of them share one number format; this
// header includes only the standard library, so every layer may use it and
// each message stays one literal at the check that raises it.
template <typename... Args>
std::string format_message(std::string_view text, const Args&... args) {
  std::string out;
  out.reserve(text.size() + 16 * sizeof...(Args));
  auto fill_next = [&](const auto& arg) {
    const auto field = text.find("{}");
    out.append(text.substr(0, field));
    message_detail::append(out, arg);
    text.remove_prefix(field + 2);
  };
  (fill_next(args), ...);
  out.append(text);
  return out;
}

}  // namespace solvane
