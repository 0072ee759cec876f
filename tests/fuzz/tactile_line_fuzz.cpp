// tactile_line_fuzz.cpp: arbitrary bytes through the tactile line buffer and
// line parser, fed in chunks whose sizes come from the input. Lines must match
// a plain split at line feeds while nothing is dropped, the buffer must stay
// bounded, and an accepted line must hold exactly eleven commas.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "tactile/line.hpp"

namespace tl = hand::tactile;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

void check_line(std::span<const std::uint8_t> line) {
    check(std::find(line.begin(), line.end(), tl::kLineFeed) == line.end());
    const auto frame = tl::parse_line(line);
    if (!frame) return;
    check(std::count(line.begin(), line.end(), tl::kComma) == 11);
    for (double v : *frame) {
        check(std::isfinite(v));
        char text[64];
        const auto [end, error] = std::to_chars(text, text + sizeof text, v);
        check(error == std::errc());
        const auto again = tl::parse_number(std::string_view(text, static_cast<std::size_t>(end - text)));
        check(again && *again == v);
    }
}

// Feeds `data` in chunks and returns the lines taken out, checking the bound.
std::vector<std::vector<std::uint8_t>> run(std::span<const std::uint8_t> data, std::size_t max_pending) {
    tl::LineBuffer buffer(max_pending);
    std::vector<std::vector<std::uint8_t>> lines;
    std::size_t at = 0, step = 0;
    while (at < data.size()) {
        const std::size_t chunk = std::min<std::size_t>(data.size() - at, 1 + (data[step++ % data.size()] % 97));
        buffer.append(data.subspan(at, chunk));
        at += chunk;
        while (auto line = buffer.next_line()) {
            check_line(*line);
            lines.emplace_back(line->begin(), line->end());
        }
        check(buffer.pending() <= max_pending);
    }
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> input(data, size);

    // With room for everything, the lines are exactly the plain split.
    const auto lines = run(input, size + 1);
    std::vector<std::vector<std::uint8_t>> expected;
    std::size_t begin = 0;
    for (std::size_t i = 0; i < size; ++i)
        if (data[i] == tl::kLineFeed) {
            expected.emplace_back(data + begin, data + i);
            begin = i + 1;
        }
    check(lines == expected);

    // A small bound drops overlong lines but never keeps more than it allows.
    const auto bounded = run(input, 48);
    check(bounded.size() <= expected.size());
    for (const auto& line : bounded) check(std::find(expected.begin(), expected.end(), line) != expected.end());

    (void)tl::parse_number(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
