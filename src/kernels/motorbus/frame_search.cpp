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

// Whether the 20 bytes at `offset` carry the right CRC (bytes 16..17, low
// byte first, over bytes 4..15).
bool crc_right(std::span<const std::uint8_t> buffer, std::size_t offset) {
    const auto frame = buffer.subspan(offset, kFrameSize);
    const std::uint16_t crc = crc16_ccitt_false(frame.subspan(4, 12));
    return frame[16] == (crc & 0xFF) && frame[17] == (crc >> 8);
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

FrameCut cut_frames(std::span<const std::uint8_t> buffer) {
    FrameCut cut;
    auto head = find_head(buffer);
    if (!head) return cut;
    cut.no_head = false;
    std::size_t s = *head;
    for (;;) {
        // The head cannot overlap a copy of itself, so the next one starts 4 bytes on at the earliest.
        auto next = find_head(buffer, s + kHeadSize);
        if (next) {
            const std::size_t length = *next - s;
            if (length == kFrameSize) {
                cut.frames.push_back(s);
            } else if (length > kFrameSize && crc_right(buffer, s)) {
                cut.frames.push_back(s);
                cut.dropped.emplace_back(s + kFrameSize, *next);
            } else {
                cut.dropped.emplace_back(s, *next);
            }
            s = *next;
            continue;
        }
        if (buffer.size() - s < kFrameSize) {
            cut.keep_from = s;
            return cut;
        }
        cut.frames.push_back(s);
        // After the last frame only the start of a next head is worth keeping.
        std::size_t end = s + kFrameSize;
        std::size_t tail = std::min<std::size_t>(kHeadSize - 1, buffer.size() - end);
        for (; tail > 0; --tail)
            if (std::memcmp(buffer.data() + buffer.size() - tail, kFrameHead.data(), tail) == 0) break;
        cut.keep_from = buffer.size() - tail;
        return cut;
    }
}

}  // namespace hand::motorbus
