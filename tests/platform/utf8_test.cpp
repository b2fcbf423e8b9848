/*
 * Pins down how text becomes valid UTF-8, with U+FFFD (bytes EF BF BD) standing in for what cannot
 * be decoded. The same mark is expected when cleaning bytes, when converting from UTF-16 or
 * UTF-32, and when cutting to a length.
 */
#include "Platform/utf8.h"

#include <gtest/gtest.h>

namespace vantorix::platform {
namespace {

// One mark covers the longest run that could still begin a character: E2 82 lacks only its last
// byte and gives one, while A0 cannot follow ED, so ED A0 80 gives three. Literals are split
// before b because a hex escape takes in the hex digits after it.
TEST(SanitizeUtf8, ReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain ascii", "plain ascii"},
      {"\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80"},  // valid stays
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong '/': two bytes, two marks
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate
      {"\xE2\x82", "\xEF\xBF\xBD"},                              // truncated at the end: one mark
      {"\xE2\x82"
       "x",
       "\xEF\xBF\xBD"
       "x"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {std::string("a\0b", 3), std::string("a\0b", 3)},                          // NUL is valid UTF-8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SanitizeUtf8(c.in), c.out) << c.in;
    EXPECT_TRUE(IsValidUtf8(SanitizeUtf8(c.in)));
    // Input is valid exactly when sanitizing leaves it unchanged, so the two functions must agree.
    EXPECT_EQ(IsValidUtf8(c.in), c.in == c.out);
  }
}

TEST(WideToUtf8, ConvertsUtf16AndUtf32) {
  EXPECT_EQ(WideToUtf8(std::u16string_view()), "");
  EXPECT_EQ(WideToUtf8(std::u16string(u"\u00E4")), "\xC3\xA4");
  EXPECT_EQ(WideToUtf8(std::u16string(u"\U0001F600")), "\xF0\x9F\x98\x80");  // surrogate pair
  // The closing 0 ends the view, which is built from a bare pointer.
  const char16_t lone[] = {u'a', 0xD800, u'b', 0};
  EXPECT_EQ(WideToUtf8(std::u16string_view(lone)),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(WideToUtf8(std::u32string(U"\u00E4\U0001F600")), "\xC3\xA4\xF0\x9F\x98\x80");
  EXPECT_EQ(WideToUtf8(std::wstring(L"x\u00E4")), "x\xC3\xA4");
  const char32_t beyond[] = {0x110000, 0};
  EXPECT_EQ(WideToUtf8(std::u32string_view(beyond)), "\xEF\xBF\xBD");
  EXPECT_EQ(Utf8ToUtf16("\xC3\xA4\xF0\x9F\x98\x80"), u"\u00E4\U0001F600");
}

TEST(TruncateUtf8, CutsOnlyBetweenCharacters) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string expected;
  };
  const Case cases[] = {
      {"abc", 5, "abc"},
      {"abc", 3, "abc"},
      {"abc", 2, "ab"},
      {"\xCE\xB1\xCE\xB2", 3, "\xCE\xB1"},  // Greek alpha beta: beta does not fit
      {"\xCE\xB1\xCE\xB2", 4, "\xCE\xB1\xCE\xB2"},
      {"a\xF0\x9F\x98\x80", 4, "a"},  // a four-byte character needs all four
      {"\xF0\x9F\x98\x80", 0, ""},
      {"ab\xFF", 10, "ab\xEF\xBF\xBD"},  // invalid bytes become U+FFFD first
  };
  // The limit counts bytes: alpha beta cut at 3 would split beta, so only the 2 bytes of alpha
  // stay.
  for (const Case& c : cases) EXPECT_EQ(TruncateUtf8(c.text, c.max), c.expected) << c.text << " " << c.max;
}

}  // namespace
}  // namespace vantorix::platform
