#pragma once

#include <charconv>
#include <concepts>
#include <string>
#include <string_view>

namespace solvane {

namespace message_detail {

inline void append(std::string& out, std::string_view text) { out.append(text); }

inline void append(std::string& out, const char* text) { out.append(text); }

inline void append(std::string& out, const std::string& text) { out.append(text); }

// Integers in decimal; floats in the shortest form that reads back as the same
// value (fixed or exponent, whichever is shorter), e.g. 1.5, -1e+05, inf, nan.
template <typename Number>
  requires(std::integral<Number> || std::floating_point<Number>) && (!std::same_as<Number, bool>)
void append(std::string& out, Number value) {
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
