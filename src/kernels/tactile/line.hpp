// tactile/line.hpp: the tactile sensor's text lines: cutting a byte stream into
// lines and parsing one line into its twelve values (no I/O).
//
// A line is ASCII ended by a line feed: twelve numbers separated by eleven
// commas, three axis values for each of four sensor points.
//   "1,2,3,4,5,6,7,8,9,10,11,12"          -> 1.0, 2.0, ..., 12.0
//   " -1.5e1 ,+2,3,4,5,6,7,8,9,10,11,12\r" -> -15.0, 2.0, ... (blanks and CR ignored)
//   "1,2,3"  "1,,3,4,5,6,7,8,9,10,11,12"  "a,2,3,...,12"   -> rejected
//   "nan,2,3,...,12"  "inf,2,...,12"  "1e999,2,...,12"            -> rejected (not finite)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace hand::tactile {

inline constexpr std::size_t kValueCount = 12;
inline constexpr std::size_t kCommaCount = kValueCount - 1;
inline constexpr std::uint8_t kLineFeed = 0x0A;
inline constexpr std::uint8_t kComma = 0x2C;
// A sensor line is well under 200 bytes; a partial line longer than this is
// noise (or a stream without line feeds) and is dropped up to its line feed.
inline constexpr std::size_t kMaxPendingLine = 64 * 1024;

using Frame = std::array<double, kValueCount>;

// One field in the host runtime's float syntax: optional sign, digits with
// single underscores between them, optional point and exponent, or inf,
// infinity, nan (any case); blanks around it (space, tab, LF, VT, FF, CR) are
// ignored. Values beyond the double range become +-inf, values below it +-0.
// nullopt for anything else, non-ASCII text included.
std::optional<double> parse_number(std::string_view field);

// True when the bytes are valid UTF-8 as a strict decoder sees it (no overlong
// forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::span<const std::uint8_t> bytes);

// One line without its line feed: the twelve values when it holds exactly
// eleven commas (counted on the raw bytes), is valid UTF-8 and every field is a
// finite number; nullopt otherwise, never a partly filled frame.
std::optional<Frame> parse_line(std::span<const std::uint8_t> line);

// Keeps the bytes received and not yet consumed as lines. A partial line that
// grows beyond `max_pending` bytes is dropped together with the rest of that
// line, up to and including its line feed, so the buffer stays bounded.
class LineBuffer {
public:
    explicit LineBuffer(std::size_t max_pending = kMaxPendingLine) : max_pending_(max_pending) {}

    void append(std::span<const std::uint8_t> bytes);

    // The next complete line without its line feed, valid until the next call of
    // append or next_line; nullopt when no complete line is waiting.
    std::optional<std::span<const std::uint8_t>> next_line();

    // Bytes held: complete lines not yet taken and the partial line.
    std::size_t pending() const { return data_.size() - start_; }

private:
    std::vector<std::uint8_t> data_;
    std::size_t start_ = 0;                    // first byte not yet consumed
    std::optional<std::size_t> discard_from_;  // start of the rest of a dropped overlong line
    std::size_t max_pending_;
};

}  // namespace hand::tactile
