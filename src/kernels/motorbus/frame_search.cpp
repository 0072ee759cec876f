// motorbus/frame_search.cpp: frame search (documentation in frame_search.hpp).
#include "motorbus/frame_search.hpp"

#include <algorithm>
#include <cstring>

#include "motorbus/frame.hpp"

namespace hand::motorbus {

namespace {
constexpr std::size_t kHeadSize = kFrameHead.size();

bool head_at(std::span<const std::uint8_t> buffer, std::size_t offset) {
    return std::memcmp(buffer.data() + offset, kFrameHead.data(), kHeadSize) == 0;
}

// Whether the 20 bytes at `offset` check out as a frame: the right CRC
// (bytes 16..17, low byte first, over bytes 4..15) and the zero tail. The
// tail counts too: a frame that lost its last byte still carries its CRC,
// and only the tail shows that the next frame's first bytes took its place.
bool intact(std::span<const std::uint8_t> buffer, std::size_t offset) {
    const auto frame = buffer.subspan(offset, kFrameSize);
    const std::uint16_t crc = crc16_ccitt_false(frame.subspan(4, 12));
    return frame[16] == (crc & 0xFF) && frame[17] == (crc >> 8) && frame[18] == 0 && frame[19] == 0;
}
}  // namespace

std::optional<std::size_t> find_head(std::span<const std::uint8_t> buffer, std::size_t from) {
    if (buffer.size() < kHeadSize) return std::nullopt;
    const std::uint8_t* begin = buffer.data();
    const std::uint8_t* last = begin + (buffer.size() - kHeadSize);  // last possible start
    for (const std::uint8_t* p = begin + from; p <= last; ++p) {
        p = static_cast<const std::uint8_t*>(std::memchr(p, kFrameHead[0], std::size_t(last - p) + 1));
        if (!p) return std::nullopt;
        if (std::memcmp(p, kFrameHead.data(), kHeadSize) == 0) return std::size_t(p - begin);
    }
    return std::nullopt;
}

std::optional<std::size_t> find_last_head(std::span<const std::uint8_t> buffer, std::size_t from) {
    if (buffer.size() < kHeadSize) return std::nullopt;
    for (std::size_t p = buffer.size() - kHeadSize + 1; p-- > from;)
        if (head_at(buffer, p)) return p;
    return std::nullopt;
}

namespace {

// How many of the buffer's last bytes, all at or after `from`, are the first
// one to three bytes of a head that may still complete; 0 for none.
std::size_t head_start_at_end(std::span<const std::uint8_t> buffer, std::size_t from) {
    const std::size_t size = buffer.size();
    for (std::size_t tail = std::min(kHeadSize - 1, size - from); tail > 0; --tail)
        if (std::memcmp(buffer.data() + size - tail, kFrameHead.data(), tail) == 0) return tail;
    return 0;
}

}  // namespace

FrameCut cut_frames(std::span<const std::uint8_t> buffer) {
    FrameCut cut;
    auto head = find_head(buffer);
    if (!head) return cut;
    cut.no_head = false;
    std::size_t s = *head;
    for (;;) {
        if (buffer.size() - s < kFrameSize) {
            cut.keep_from = s;
            return cut;
        }
        const std::size_t end = s + kFrameSize;
        // The head cannot overlap a copy of itself, so the next one starts 4 bytes on at the earliest.
        auto next = find_head(buffer, s + kHeadSize);
        std::size_t resume;  // where reading goes on after a frame
        if (intact(buffer, s)) {
            cut.frames.push_back(s);
            resume = end;
        } else if (next && *next < end) {
            cut.dropped.emplace_back(s, *next);
            s = *next;
            continue;
        } else if (const std::size_t started = head_start_at_end(buffer, s + 1);
                   !next && started > 0 && buffer.size() - started <= end) {
            cut.keep_from = s;
            return cut;
        } else if (next && *next > end) {
            cut.dropped.emplace_back(s, *next);
            s = *next;
            continue;
        } else {
            cut.frames.push_back(s);
            resume = end;
        }
        next = find_head(buffer, resume);
        if (!next) {
            // After the last frame only the start of a next head stays.
            cut.keep_from = buffer.size() - head_start_at_end(buffer, resume);
            return cut;
        }
        if (*next > resume) cut.dropped.emplace_back(resume, *next);
        s = *next;
    }
}

}  // namespace hand::motorbus
