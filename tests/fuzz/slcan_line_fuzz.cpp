// slcan_line_fuzz.cpp: arbitrary bytes through the SLCAN receive path: line
// splitting, classification and every line parser. A decoded frame must be
// well formed and survive being written and read again.
#include "slcan/line.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace sl = hand::slcan;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

void check_frame(const sl::FrameIn& f) {
    if (f.is_fd) {
        check(sl::dlc_for_size(f.size) == f.can_dlc);
        check(!f.rtr);
    } else {
        check(f.size <= sl::kMaxClassicPayload && f.can_dlc >= 0 && f.can_dlc <= 9);
    }
    check(f.brs ? f.is_fd : true);
    // Written again (when the identifier fits its field) and read back, the
    // frame keeps its identifier, kind and payload.
    const bool fits = f.eff ? f.can_id <= sl::kMaxExtendedId : f.can_id <= sl::kMaxStandardId;
    if (!fits) return;
    std::string line;
    const std::span<const std::uint8_t> data(f.data.data(), f.size);
    check(sl::encode_frame_line({f.can_id, data, f.eff, f.rtr, f.is_fd, f.brs, std::nullopt}, line) ==
          sl::EncodeError::none);
    const auto again = sl::decode_frame_line(line);
    check(again.has_value());
    check(again->can_id == f.can_id && again->eff == f.eff && again->rtr == f.rtr && again->is_fd == f.is_fd &&
          again->brs == f.brs && again->size == f.size);
    check(std::equal(data.begin(), data.end(), again->data.begin()));
}

// The splitter's rules one byte at a time: lines of at most kMaxLineLength
// characters with their CR; after an overflow everything up to the next CR goes.
std::vector<std::string> reference_lines(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> lines;
    std::string line;
    bool discarding = false;
    for (std::size_t i = 0; i < size; ++i) {
        const char c = static_cast<char>(data[i]);
        if (discarding) {
            discarding = c != sl::kCR;
            continue;
        }
        line.push_back(c);
        if (c == sl::kCR) {
            lines.push_back(line);
            line.clear();
        } else if (line.size() >= sl::kMaxLineLength) {
            line.clear();
            discarding = true;
        }
    }
    return lines;
}

// Feeds the input in chunks whose sizes come from the input itself and checks
// that the lines do not depend on how the bytes were cut.
void check_splitting(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> lines;
    sl::LineSplitter splitter;
    std::size_t at = 0;
    std::size_t step = size > 0 ? 1 + data[0] % 97 : 1;
    while (at < size) {
        const std::size_t n = std::min(step, size - at);
        splitter.feed({data + at, n}, [&](std::string_view line) {
            lines.emplace_back(line);
            return true;
        });
        at += n;
        step = 1 + (step * 31 + data[at - 1]) % 301;
    }
    check(lines == reference_lines(data, size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    sl::LineSplitter splitter;
    splitter.feed({data, size}, [](std::string_view raw) {
        check(raw.size() <= sl::kMaxLineLength && !raw.empty() && raw.back() == sl::kCR);
        const std::string_view line = sl::strip_line_end(raw);
        switch (sl::classify_line(raw)) {
            case sl::LineKind::frame:
                if (const auto f = sl::decode_frame_line(line)) check_frame(*f);
                break;
            case sl::LineKind::error_report:
                sl::parse_error_line(line);
                break;
            case sl::LineKind::bus_load:
                sl::parse_bus_load_line(line);
                break;
            case sl::LineKind::echo_marker:
                sl::parse_echo_marker_line(line);
                break;
            case sl::LineKind::reply:
                sl::parse_version_reply(raw);
                check(!sl::error_message_for_reply(raw).empty());
                break;
            default:
                break;
        }
        return true;
    });
    check_splitting(data, size);
    // The parsers also see raw bytes that never went through the splitter.
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto f = sl::decode_frame_line(text)) check_frame(*f);
    sl::parse_version_reply(text);
    return 0;
}
