// tactile/line.cpp: see line.hpp.
#include "tactile/line.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>

namespace hand::tactile {

namespace {

// The ASCII characters that the host runtime's float() strips as blanks.
bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Compares ASCII case-insensitively against `lower`, which must already be lower case; only A to Z
// are folded, so "INF", "Inf" and "inf" all match "inf".
bool equals_folded(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

// digit (["_"] digit)*: appends the digits to `out` and returns how many there were.
std::size_t read_digits(std::string_view s, std::size_t& p, std::string& out) {
    // `p` is advanced in place so the caller goes on from where the digits stop. An underscore is
    // skipped only between two digits, so "1_000" appends "1000" with count 4. A leading, trailing
    // or doubled underscore stops the scan with `p` on it, and the caller then rejects it as
    // leftover text.
    std::size_t count = 0;
    while (p < s.size()) {
        if (is_digit(s[p])) {
            out += s[p++];
            ++count;
        } else if (s[p] == '_' && count > 0 && p + 1 < s.size() && is_digit(s[p + 1])) {
            ++p;
        } else {
            break;
        }
    }
    return count;
}

// Decimal exponent of the leading significant digit of `mantissa` (digits with
// at most one point) scaled by 10^exponent, saturated; used only to tell an
// overflow from an underflow.
long long leading_exponent(std::string_view mantissa, long long exponent) {
    // `point` is the index of the '.', or the mantissa size when there is none. A digit before it
    // gets place point - i - 1 and one after it gets -(i - point). Example: mantissa "0.05" with
    // exponent -400 has its first nonzero digit at index 3, place -2, giving -402, so an
    // out-of-range value counts as an underflow.
    const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
    for (std::size_t i = 0; i < mantissa.size(); ++i) {
        if (mantissa[i] == '.' || mantissa[i] == '0') continue;
        const long long place = i < point ? static_cast<long long>(point - i - 1)
                                          : -static_cast<long long>(i - point);
        return place + exponent;
    }
    // An all-zero mantissa has no leading digit, and the lowest value makes it count as an
    // underflow.
    return std::numeric_limits<long long>::min();
}

}  // namespace

std::optional<double> parse_number(std::string_view field) {
    while (!field.empty() && is_blank(field.front())) field.remove_prefix(1);
    while (!field.empty() && is_blank(field.back())) field.remove_suffix(1);
    // A field that is empty after trimming, including one of blanks only, is not a number.
    if (field.empty()) return std::nullopt;
    // Any byte at or above 0x80 rejects the field before the sign, inf/nan or digit checks run.
    for (char c : field)
        if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;

    // Only one sign is taken off, so "+-1" reaches read_digits with '-' first, reads no digits and
    // is rejected.
    bool negative = false;
    if (field.front() == '+' || field.front() == '-') {
        negative = field.front() == '-';
        field.remove_prefix(1);
    }
    const double sign = negative ? -1.0 : 1.0;
    // The sign applies to inf and nan too: "-inf" gives negative infinity, and "-nan" gives a NaN
    // with its sign bit set.
    if (equals_folded(field, "inf") || equals_folded(field, "infinity"))
        return sign * std::numeric_limits<double>::infinity();
    if (equals_folded(field, "nan")) return std::copysign(std::numeric_limits<double>::quiet_NaN(), sign);

    // `clean` holds the field with underscores removed, keeping the point, the exponent marker and
    // the exponent sign. std::from_chars does not accept underscores.
    std::string clean;
    clean.reserve(field.size());
    std::size_t p = 0;
    std::size_t digits = read_digits(field, p, clean);
    // "5.", ".5" and "5.5" pass as long as there is a digit on either side of the point; a lone
    // "." has zero digits and is rejected just below.
    if (p < field.size() && field[p] == '.') {
        clean += field[p++];
        digits += read_digits(field, p, clean);
    }
    if (digits == 0) return std::nullopt;
    // Marks where the mantissa ends in `clean`, so the overflow check reads only digits and point,
    // not the exponent.
    const std::size_t mantissa_size = clean.size();
    long long exponent = 0;
    if (p < field.size() && (field[p] == 'e' || field[p] == 'E')) {
        clean += field[p++];
        bool exponent_negative = false;
        if (p < field.size() && (field[p] == '+' || field[p] == '-')) {
            exponent_negative = field[p] == '-';
            clean += field[p++];
        }
        const std::size_t exponent_start = clean.size();
        if (read_digits(field, p, clean) == 0) return std::nullopt;
        for (std::size_t i = exponent_start; i < clean.size(); ++i)
            exponent = std::min<long long>(exponent * 10 + (clean[i] - '0'), 1'000'000'000'000LL);
        if (exponent_negative) exponent = -exponent;
    }
    // Leftover text, as in "1e5x" or "1.2.3", rejects the field.
    if (p != field.size()) return std::nullopt;

    double value = 0.0;
    const auto [end, error] = std::from_chars(clean.data(), clean.data() + clean.size(), value);
    // When from_chars reports out of range, the value comes from the leading exponent instead.
    // "1e400" has leading exponent 400 and becomes inf; "1e-400" has -400 and becomes 0.0. The
    // sign is applied afterwards, giving plus or minus inf or 0.
    if (error == std::errc::result_out_of_range) {
        const bool overflow = leading_exponent(std::string_view(clean).substr(0, mantissa_size), exponent) > 0;
        value = overflow ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (error != std::errc() || end != clean.data() + clean.size()) {
        return std::nullopt;
    }
    return sign * value;
}

// Each lead byte sets how many continuation bytes follow and the allowed range of the first one;
// later ones must lie in 0x80 to 0xBF. Example: 0xC3 0xA9 passes as a two-byte sequence, while
// lead bytes 0x80 to 0xC1 and 0xF5 to 0xFF fail at once.
bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::uint8_t b = bytes[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        std::size_t extra = 0;
        std::uint8_t low = 0x80, high = 0xBF;  // allowed range of the first continuation byte
        if (b >= 0xC2 && b <= 0xDF) {
            extra = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            extra = 2;
            if (b == 0xE0) low = 0xA0;   // no overlong forms
            if (b == 0xED) high = 0x9F;  // no surrogates
        } else if (b >= 0xF0 && b <= 0xF4) {
            extra = 3;
            if (b == 0xF0) low = 0x90;
            if (b == 0xF4) high = 0x8F;  // nothing above U+10FFFF
        } else {
            return false;
        }
        // Because i < size, the subtraction cannot wrap, and a sequence cut off at the end of the
        // input fails here.
        if (bytes.size() - i - 1 < extra) return false;
        if (bytes[i + 1] < low || bytes[i + 1] > high) return false;
        for (std::size_t k = 2; k <= extra; ++k)
            if (bytes[i + k] < 0x80 || bytes[i + k] > 0xBF) return false;
        i += extra + 1;
    }
    return true;
}

std::optional<Frame> parse_line(std::span<const std::uint8_t> line) {
    // The comma count on the raw bytes comes before the UTF-8 and field checks. Because the count
    // is exact, each of the first eleven fields is sure to find a comma.
    if (std::count(line.begin(), line.end(), kComma) != static_cast<std::ptrdiff_t>(kCommaCount))
        return std::nullopt;
    if (!is_valid_utf8(line)) return std::nullopt;
    const std::string_view text(reinterpret_cast<const char*>(line.data()), line.size());
    // The frame is returned only after all twelve fields parse, so any failing field discards the
    // values already stored.
    Frame frame{};
    std::size_t begin = 0;
    for (std::size_t k = 0; k < kValueCount; ++k) {
        // The last field runs to the end of the line; each earlier one ends at the next comma.
        const std::size_t end = k + 1 < kValueCount ? text.find(',', begin) : text.size();
        const auto value = parse_number(text.substr(begin, end - begin));
        // A force reading is a finite number; nan and inf (1e999 included) are
        // line noise, as any other malformed field.
        if (!value || !std::isfinite(*value)) return std::nullopt;
        frame[k] = *value;
        begin = end + 1;
    }
    return frame;
}

void LineBuffer::append(std::span<const std::uint8_t> bytes) {
    if (start_ > 0) {
        // Compaction drops consumed lines, which invalidates spans returned by next_line.
        // discard_from_ is an index into data_, so it is shifted down by the same count.
        data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(start_));
        if (discard_from_) *discard_from_ -= start_;
        start_ = 0;
    }
    data_.insert(data_.end(), bytes.begin(), bytes.end());

    if (discard_from_) {
        // The rest of a dropped line is not kept, up to and including its line feed.
        const auto from = data_.begin() + static_cast<std::ptrdiff_t>(*discard_from_);
        const auto feed = std::find(from, data_.end(), kLineFeed);
        const bool ended = feed != data_.end();
        // With no line feed yet, everything after discard_from_ is erased, and the discard stays
        // active for the next append.
        data_.erase(from, ended ? feed + 1 : feed);
        if (ended) discard_from_.reset();
    }
    const auto last_feed = std::find(data_.rbegin(), data_.rend(), kLineFeed);
    // `tail` is the index just past the last line feed, where complete lines end. Example: data
    // "a\nbcdef" with max_pending 3 gives tail 2. The 5-byte partial is more than 3, so data_ is
    // cut to "a\n" and discard_from_ becomes 2 until a line feed arrives.
    const std::size_t tail = last_feed == data_.rend() ? start_ : static_cast<std::size_t>(data_.rend() - last_feed);
    // A discard that ended in this call was reset above, so bytes after its line feed are checked
    // afresh.
    if (!discard_from_ && data_.size() - tail > max_pending_) {
        data_.resize(tail);
        discard_from_ = tail;
    }
}

std::optional<std::span<const std::uint8_t>> LineBuffer::next_line() {
    const auto begin = data_.begin() + static_cast<std::ptrdiff_t>(start_);
    // The search never passes discard_from_, so lines kept before a dropped partial are still
    // returned.
    const auto end = discard_from_ ? data_.begin() + static_cast<std::ptrdiff_t>(*discard_from_) : data_.end();
    const auto feed = std::find(begin, end, kLineFeed);
    if (feed == end) return std::nullopt;
    const std::size_t line_start = start_;
    // start_ moves past the feed while the bytes stay in data_ until the next append compacts
    // them. Example: "ab\n" with start_ 0 gives start_ 3 and a span of length 2.
    start_ = static_cast<std::size_t>(feed - data_.begin()) + 1;
    return std::span<const std::uint8_t>(data_.data() + line_start, start_ - 1 - line_start);
}

}  // namespace hand::tactile
