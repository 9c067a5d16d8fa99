#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Text checks shared by every layer: the MessagePack reader refuses strings
// that are not text, and the Python module escapes messages that are not.
namespace solvane {
namespace utf8_detail {

// The length of the valid sequence that starts at `at`, or 0 when the byte
// there starts none (the ranges of the Unicode standard's table of
// well-formed byte sequences).
inline std::size_t sequence_length(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return 1;
  std::size_t n_continuation = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    n_continuation = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n_continuation = 2;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n_continuation = 3;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (text.size() - at <= n_continuation) return 0;
  for (std::size_t k = 1; k <= n_continuation; ++k) {
    const auto byte = static_cast<unsigned char>(text[at + k]);
    // Only the first continuation byte has a narrowed range.
    if (byte < (k == 1 ? low : 0x80) || byte > (k == 1 ? high : 0xBF)) return 0;
  }
  return n_continuation + 1;
}

inline void append_escaped(std::string& out, unsigned char byte) {
  constexpr char kHex[] = "0123456789abcdef";
  out += "\\x";
  out += kHex[byte >> 4];
  out += kHex[byte & 0xF];
}

}  // namespace utf8_detail

// Strict UTF-8, as Python decodes it: no overlong forms, no surrogates,
// nothing above U+10FFFF. A NUL is valid.
inline bool is_valid_utf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t n = utf8_detail::sequence_length(text, at);
    if (n == 0) return false;
    at += n;
  }
  return true;
}

// `text` unchanged when it is valid UTF-8 without NUL. Otherwise every byte
// that is not part of a valid sequence, and every NUL, is written as \xNN
// (two lowercase hex digits, as Python's "backslashreplace" writes it); all
// other characters are kept. The result is always valid UTF-8 without NUL.
inline std::string escape_invalid_utf8(std::string_view text) {
  if (is_valid_utf8(text) && text.find('\0') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t n = utf8_detail::sequence_length(text, at);
    if (n == 0 || text[at] == '\0') {
      utf8_detail::append_escaped(out, static_cast<unsigned char>(text[at]));
      ++at;
    } else {
      out.append(text.substr(at, n));
      at += n;
    }
  }
  return out;
}

}  // namespace solvane
