/*
 * Checks the text encoding helpers only through their results: UTF-8 validation against
 * well-formed and malformed bytes, encoding to each supported form and decoding back with the form
 * found from the leading mark, U+FFFD replacement of bad input in both directions, and finding and
 * stripping byte order marks. Each test walks a table of cases, so a failure names the input that
 * broke.
 */
#include "common/text_encoding.h"

#include <gtest/gtest.h>

namespace pelvar {
namespace {

// The table sits on the edges: the highest code point passes and the next one fails, and overlong
// forms and surrogates fail even though their bits would decode to a number.
TEST(IsValidUtf8, AcceptsWellFormedTextOnly) {
  const struct {
    const char* bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ASCII", true},
      {"Zürich € \xF0\x9F\x98\x80", true},
      {"\xEF\xBF\xBD", true},       // U+FFFD itself
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\xC0\x80", false},          // overlong NUL
      {"\xE0\x9F\xBF", false},      // overlong three-byte form
      {"\xED\xA0\x80", false},      // a surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xF0\x9F\x98", false},      // cut short
      {"\xF0\x9F\x98"
       "A",
       false},          // cut short before ASCII
      {"\x80", false},  // lone continuation byte
      {"\xFF", false},
  };
  // Streaming the raw bytes puts the failing case into the message.
  for (const auto& c : cases) EXPECT_EQ(IsValidUtf8(c.bytes), c.valid) << c.bytes;
}

TEST(TextEncoding, MarksSelectTheEncodingAndRoundTrip) {
  // The text mixes CRLF, a two-byte letter and a four-byte character, so both UTF-16 forms need a
  // surrogate pair.
  const std::string text = "[A]\r\nb=Zürich \xF0\x9F\x98\x80\r\n";
  const struct {
    TextEncoding encoding;
    std::string mark;
  } cases[] = {
      {TextEncoding::kUtf8, ""},
      {TextEncoding::kUtf8Bom, "\xEF\xBB\xBF"},
      {TextEncoding::kUtf16Le, "\xFF\xFE"},
      {TextEncoding::kUtf16Be, "\xFE\xFF"},
  };
  for (const auto& c : cases) {
    const std::string bytes = EncodeText(text, c.encoding);
    // For plain UTF-8 the mark is empty, so this check holds trivially and only the decode below
    // shows that unmarked bytes count as plain UTF-8.
    EXPECT_EQ(bytes.substr(0, c.mark.size()), c.mark);
    const DecodedText decoded = DecodeText(bytes);
    // DecodeText gets no hint, so each mark must lead back to exactly its own encoding.
    EXPECT_EQ(decoded.encoding, c.encoding);
    EXPECT_EQ(decoded.utf8, text);
  }
  // The smiley is one surrogate pair, little-endian.
  EXPECT_EQ(EncodeText("\xF0\x9F\x98\x80", TextEncoding::kUtf16Le), std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6));
}

// The s suffix keeps the embedded NUL bytes, which a plain C string would end at.
TEST(TextEncoding, BadInputBecomesReplacementCharacters) {
  using namespace std::string_literals;
  const std::string fffd = "\xEF\xBF\xBD";
  // After the little-endian mark, an unpaired high surrogate becomes one U+FFFD and the unit after
  // it is kept, so "A", high surrogate, "B" decodes to "A" + fffd + "B"; a mark alone decodes to
  // nothing.
  const struct {
    std::string bytes;
    std::string utf8;
  } decoded[] = {
      {"\xFF\xFE"
       "A\0\x00\xD8"s,
       "A" + fffd},  // high surrogate at the end
      {"\xFF\xFE"
       "A\0\x00\xD8"
       "B\0"s,
       "A" + fffd + "B"},           // high surrogate before a letter
      {"\xFF\xFE\x00\xDC"s, fffd},  // lone low surrogate
      {"\xFF\xFE"
       "A\0B"s,
       "A" + fffd},                                       // odd last byte
      {"\xFE\xFF\xD8\x3D\xDE\x00"s, "\xF0\x9F\x98\x80"},  // big-endian pair
      {"\xFE\xFF"s, ""},
  };
  for (const auto& c : decoded) EXPECT_EQ(DecodeText(c.bytes).utf8, c.utf8);

  // Every expected output starts with the big-endian mark, and each replacement shows up as the
  // bytes FF FD.
  const struct {
    std::string utf8;
    std::string utf16be;
  } encoded[] = {
      {"a\xC0\x80"
       "b",
       "\xFE\xFF\0a\xFF\xFD\xFF\xFD\0b"s},  // one U+FFFD per bad byte
      {"\xF0\x9F\x98"
       "A",
       "\xFE\xFF\xFF\xFD\0A"s},                               // a cut sequence is one U+FFFD
      {"\xED\xA0\x80", "\xFE\xFF\xFF\xFD\xFF\xFD\xFF\xFD"s},  // encoded surrogate
  };
  // A cut sequence gives one U+FFFD, but the overlong pair and the encoded surrogate give one per
  // byte: "a", then two bytes, then "b" becomes 00 61, FF FD, FF FD, 00 62.
  for (const auto& c : encoded) EXPECT_EQ(EncodeText(c.utf8, TextEncoding::kUtf16Be), c.utf16be);
}

// The whole mark must be present: two of the three UTF-8 mark bytes are not enough, while a
// two-byte UTF-16 mark alone is.
TEST(TextEncoding, MarkLikeStartsAreRecognised) {
  EXPECT_TRUE(StartsWithByteOrderMark("\xEF\xBB\xBFx"));
  EXPECT_TRUE(StartsWithByteOrderMark("\xFF\xFE"));
  EXPECT_TRUE(StartsWithByteOrderMark("\xFE\xFF"));
  EXPECT_FALSE(StartsWithByteOrderMark("\xEF\xBB"));
  EXPECT_FALSE(StartsWithByteOrderMark("[Configuration]"));
}

// Only one UTF-8 mark, and only at offset zero, is removed; a partial mark, a UTF-16 mark or a
// mark later in the text stays, and empty input stays empty.
TEST(TextEncoding, OnlyAUtf8MarkAtTheStartIsStripped) {
  EXPECT_EQ(WithoutUtf8ByteOrderMark("\xEF\xBB\xBFx"), "x");
  EXPECT_EQ(WithoutUtf8ByteOrderMark("\xEF\xBB\xBF\xEF\xBB\xBFx"), "\xEF\xBB\xBFx") << "one mark only";
  EXPECT_EQ(WithoutUtf8ByteOrderMark("\xEF\xBBx"), "\xEF\xBBx");
  EXPECT_EQ(WithoutUtf8ByteOrderMark("\xFF\xFEx"), "\xFF\xFEx") << "a UTF-16 mark stays";
  EXPECT_EQ(WithoutUtf8ByteOrderMark("x\xEF\xBB\xBF"), "x\xEF\xBB\xBF");
  EXPECT_EQ(WithoutUtf8ByteOrderMark(""), "");
}

}  // namespace
}  // namespace pelvar
