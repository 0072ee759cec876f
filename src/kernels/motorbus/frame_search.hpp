// motorbus/frame_search.hpp: finding 20-byte frames in a received byte stream.
//
// Frames are recognised by their four-byte head (55 AA 00 14) and their
// length; the CRC is looked at only to rescue a frame followed by stray bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace hand::motorbus {

// Offset of the first complete head at or after `from`; nullopt when none.
std::optional<std::size_t> find_head(std::span<const std::uint8_t> buffer, std::size_t from = 0);

// Offset of the last complete head that begins at `from` or later and lies
// wholly in the buffer; nullopt when none.
std::optional<std::size_t> find_last_head(std::span<const std::uint8_t> buffer, std::size_t from);

// Where one pass of frame cutting splits a receive buffer.
struct FrameCut {
    // Offsets of complete frames (each kFrameSize bytes from its head), in order.
    std::vector<std::size_t> frames;
    // Segments [begin, end) that are dropped: a segment between two heads
    // that gave no frame, or the stray bytes after a rescued frame up to the
    // next head. The walk goes on at the next head.
    std::vector<std::pair<std::size_t, std::size_t>> dropped;
    // The bytes from `keep_from` to the end stay for the next pass.
    std::size_t keep_from = 0;
    // True when the buffer holds no complete head at all (then keep_from is 0).
    bool no_head = true;
};

// Cuts `buffer` into frames:
// - bytes before the first head are dropped;
// - a segment from one head to the next is a frame when it is exactly 20
//   bytes long (whatever its CRC); a longer one gives its first 20 bytes as a
//   frame when their CRC is right (a frame followed by line noise) and drops
//   the rest; any other segment is dropped;
// - from the last head: a frame when 20 bytes are there, else everything
//   from that head stays (an incomplete frame);
// - after the last complete frame only a trailing head start (the last one to
//   three bytes when they equal the first bytes of the head) stays.
// Examples (H = head, F = a 20-byte frame starting with H):
//   "xx xx F F 55 AA"   -> frames at 2 and 22, keep "55 AA"
//   "F H(10 bytes) F"   -> frames at 0 and 30, dropped [20, 30)
//   "F xx F"            -> frames at 0 and 21, dropped [20, 21)
//   "F 55 AA 00 14 01"  -> frame at 0, keep from 20 (an incomplete frame)
//   "01 02 03"          -> no head, keep everything
FrameCut cut_frames(std::span<const std::uint8_t> buffer);

}  // namespace hand::motorbus
