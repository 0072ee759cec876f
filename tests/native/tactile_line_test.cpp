// tactile_line_test.cpp: the tactile line buffer (splitting, the bound on a
// partial line) and the line parser's whole-or-nothing result.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "tactile/line.hpp"

namespace tl = hand::tactile;

namespace {

// Views the text's characters as unsigned bytes without copying them, so the span is valid only
// while the text it came from is.
std::span<const std::uint8_t> bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Calls next_line until it returns nothing and copies each line into a string. The returned lines
// carry no line feed, which the expected vectors below rely on.
std::vector<std::string> drain(tl::LineBuffer& buffer) {
    std::vector<std::string> lines;
    while (auto line = buffer.next_line()) lines.emplace_back(line->begin(), line->end());
    return lines;
}

}  // namespace

// "a,b\nc" completes "a,b" and leaves the one byte "c" pending. The next chunk joins "c" and "d"
// into "cd", keeps the empty line between the two feeds, and ends with "ef", leaving nothing
// pending.
TEST(TactileLineBuffer, SplitsAtLineFeedsAndKeepsThePartialLine) {
    tl::LineBuffer buffer;
    buffer.append(bytes("a,b\nc"));
    EXPECT_EQ(drain(buffer), (std::vector<std::string>{"a,b"}));
    EXPECT_EQ(buffer.pending(), 1u);
    buffer.append(bytes("d\n\nef\n"));
    EXPECT_EQ(drain(buffer), (std::vector<std::string>{"cd", "", "ef"}));
    EXPECT_EQ(buffer.pending(), 0u);
}

// With a bound of 8, "123456789" (9 bytes, no feed yet) is dropped and nothing stays pending. Then
// "still the same line" is dropped too, because no feed has ended the overlong line. "tail\n" ends
// it, "next" survives, "0123456789abc" (13 bytes) is dropped until "more\n", and "last" survives.
TEST(TactileLineBuffer, DropsAnOverlongLineUpToItsLineFeedAcrossAppends) {
    tl::LineBuffer buffer(8);
    buffer.append(bytes("ok\n123456789"));
    EXPECT_EQ(drain(buffer), (std::vector<std::string>{"ok"}));
    EXPECT_EQ(buffer.pending(), 0u);
    buffer.append(bytes("still the same line"));
    EXPECT_EQ(buffer.pending(), 0u);
    // The line feed ends the dropped line; a new overlong partial line in the
    // same chunk is dropped in turn, and the lines between survive.
    buffer.append(bytes("tail\nnext\n0123456789abc"));
    buffer.append(bytes("more\nlast\n"));
    EXPECT_EQ(drain(buffer), (std::vector<std::string>{"next", "last"}));
}

// The good line shows what a field may hold: spaces around a number, a leading "+", a trailing or
// leading dot, an underscore between digits ("1_0" is 10) and a final CR. Each bad line must give
// no frame at all. These are a wrong field count, an empty field, text, bytes outside ASCII, NaN,
// infinities and 1e999.
TEST(TactileLineParser, TakesTwelveNumbersOrNothing) {
    const auto frame = tl::parse_line(bytes(" -1.5e1 ,+2,3.,.5,1_0,6,7,8,9,10,11,12\r"));
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ((*frame)[0], -15.0);
    EXPECT_EQ((*frame)[2], 3.0);
    EXPECT_EQ((*frame)[3], 0.5);
    EXPECT_EQ((*frame)[4], 10.0);
    EXPECT_EQ((*frame)[11], 12.0);
    for (std::string_view bad : {"1,2,3,4,5,6,7,8,9,10,11", "1,2,3,4,5,6,7,8,9,10,11,12,13", "",
                                 "1,,3,4,5,6,7,8,9,10,11,12", "x,2,3,4,5,6,7,8,9,10,11,12",
                                 "\xff,2,3,4,5,6,7,8,9,10,11,12", "\xc3\xa9,2,3,4,5,6,7,8,9,10,11,12",
                                 "nan,2,3,4,5,6,7,8,9,10,11,12", "1,2,3,4,5,6,7,8,9,10,11,-inf",
                                 "1,2,3,4,5,1e999,7,8,9,10,11,12", "1,2,3,4,5,6,7,8,9,10,Infinity,12"})
        EXPECT_FALSE(tl::parse_line(bytes(bad)).has_value()) << bad;
}

// parse_number itself turns overflow into signed infinity and underflow into signed zero, keeps
// the smallest denormal, and reads nan and infinity in any case. So the line parser's refusal of
// such values above comes from a check on the result, not from parse_number.
TEST(TactileLineParser, NumbersBeyondTheDoubleRange) {
    EXPECT_EQ(tl::parse_number("1e400"), std::numeric_limits<double>::infinity());
    EXPECT_EQ(tl::parse_number("-0.0001e99999999999999999999"), -std::numeric_limits<double>::infinity());
    const auto tiny = tl::parse_number("-1e-400");
    ASSERT_TRUE(tiny.has_value());
    EXPECT_EQ(*tiny, 0.0);
    EXPECT_TRUE(std::signbit(*tiny));
    EXPECT_EQ(tl::parse_number("4.9e-324"), std::numeric_limits<double>::denorm_min());
    EXPECT_TRUE(std::isnan(*tl::parse_number("NaN")));
    EXPECT_EQ(tl::parse_number("-iNfInItY"), -std::numeric_limits<double>::infinity());
    // Each string breaks one rule of the number syntax: an exponent or mantissa without digits, an
    // underscore that is doubled, leading or trailing, a hex prefix, inner space, a doubled sign,
    // text after nan, or a control byte before the digits.
    for (std::string_view bad : {"1e", "e1", ".", "1__0", "_1", "1_", "0x10", "1 2", "--1", "nan1", "\x1f" "8"})
        EXPECT_FALSE(tl::parse_number(bad).has_value()) << bad;
}
