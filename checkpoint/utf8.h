#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace solvane {

// Strict UTF-8, as Python decodes it: no overlong forms, no surrogates,
// nothing above U+10FFFF. A NUL is valid.
bool is_valid_utf8(std::string_view text);

// `text` unchanged when it is valid UTF-8 without NUL. Otherwise every byte
// that is not part of a valid sequence, and every NUL, is written as \xNN
// (two lowercase hex digits, as Python's "backslashreplace" writes it); all
// other characters are kept. The result is always valid UTF-8 without NUL.
std::string escape_invalid_utf8(std::string_view text);

}  // namespace solvane
