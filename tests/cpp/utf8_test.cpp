#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

#include "base/message.h"

namespace solvane {
namespace {

// Each input with whether it is valid UTF-8 and its escaped form, which is
// what Python's bytes.decode("utf-8", "backslashreplace") gives, with NUL
// written as \x00.
TEST(Utf8, EscapesExactlyTheBytesThatAreNotText) {
  const struct {
    std::string bytes;
    bool is_valid;
    std::string escaped;
  } cases[] = {
      {"", true, ""},
      {"float32", true, "float32"},
      {"\xce\xba\xcf\x8c\xcf\x83\xce\xbc\xce\xbf\xcf\x82 \xe4\xb8\xad\xe6\x96\x87", true,
       "\xce\xba\xcf\x8c\xcf\x83\xce\xbc\xce\xbf\xcf\x82 \xe4\xb8\xad\xe6\x96\x87"},
      {"\xf0\x9f\x98\x80", true, "\xf0\x9f\x98\x80"},         // four bytes
      {"\xf4\x8f\xbf\xbf", true, "\xf4\x8f\xbf\xbf"},         // U+10FFFF
      {std::string("float32\0x", 9), true, "float32\\x00x"},  // valid, but NUL is shown
      {"\xff", false, "\\xff"},
      {"'\xc3'", false, "'\\xc3'"},                      // first byte of a two-byte sequence
      {"\xc3\xa9\xff\xc3\xa9", false, "\xc3\xa9\\xff\xc3\xa9"},
      {"\xe2\x82" "a", false, "\\xe2\\x82" "a"},         // a sequence cut short
      {"\xc0\xaf", false, "\\xc0\\xaf"},                 // overlong
      {"\xe0\x80\xaf", false, "\\xe0\\x80\\xaf"},        // overlong
      {"\xed\xa0\x80", false, "\\xed\\xa0\\x80"},        // a surrogate
      {"\xf4\x90\x80\x80", false, "\\xf4\\x90\\x80\\x80"},  // above U+10FFFF
      {"\x80" "a", false, "\\x80" "a"},                  // a lone continuation byte
      {"\xef\xbb\xbf\xef", false, "\xef\xbb\xbf\\xef"},  // a byte-order mark, then half of one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.escaped);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.is_valid);
    const std::string escaped = escape_invalid_utf8(c.bytes);
    EXPECT_EQ(escaped, c.escaped);
    EXPECT_TRUE(is_valid_utf8(escaped));
  }
}

// A message is read through what(), which ends at the first NUL.
TEST(Utf8, MessagesShowANulInsteadOfEndingAtIt) {
  const std::string dtype("float32\0x", 9);
  EXPECT_EQ(format_message("got '{}'", dtype), "got 'float32\\x00x'");
  EXPECT_EQ(format_message("{}", std::string(2, '\0')), "\\x00\\x00");
}

}  // namespace
}  // namespace solvane
