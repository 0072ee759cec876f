// motorbus/frame_search.hpp: finding 20-byte frames in a received byte stream.
//
// Frames are recognised by their four-byte head (55 AA 00 14) and their
// length. The frame's check (its CRC and its zero tail) settles what the
// length cannot: a frame followed by stray bytes, and bytes that read as two
// overlapping frames (a payload that holds the head, a frame cut short with
// the next one begun inside its 20 bytes).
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
    // Offsets of complete frames (each kFrameSize bytes from its head), in
    // order; frames never overlap.
    std::vector<std::size_t> frames;
    // Segments [begin, end) that are dropped: one that begins at a head and
    // gave no frame, or the stray bytes after a frame up to the next head.
    std::vector<std::pair<std::size_t, std::size_t>> dropped;
    // The bytes from `keep_from` to the end stay for the next pass.
    std::size_t keep_from = 0;
    // True when the buffer holds no complete head at all (then keep_from is 0).
    bool no_head = true;
};

// Cuts `buffer` into frames. Bytes before the first head are dropped; then,
// for the 20 bytes from each head (a candidate):
// - fewer than 20 bytes there: everything from the head stays (an incomplete
//   frame), whatever heads lie in it;
// - a candidate that checks out (right CRC, tail 00 00) is a frame; reading
//   goes on after it (a head inside it is payload), stray bytes up to the
//   next head are dropped;
// - a candidate that does not ("a wrong CRC" below) with another head
//   starting inside it is dropped up to that head, where reading goes on (a
//   frame cut short, the next one begun inside its 20 bytes);
// - a candidate with a wrong CRC whose last bytes, or the bytes right after
//   it, are the start of a head at the end of the buffer stays whole until
//   that head completes or turns out not to be one;
// - otherwise the candidate is unambiguous and the length decides: followed
//   at once by a head, or by no head at all, it is a frame whatever its CRC;
//   followed by a head further on, it is dropped up to that head;
// - after the last frame only a trailing head start (the last one to three
//   bytes when they equal the first bytes of the head) stays.
// Examples (H = head, F = a 20-byte frame starting with H, B = one whose CRC
// is wrong, P = a frame whose payload holds H):
//   "xx xx F F 55 AA"   -> frames at 2 and 22, keep "55 AA"
//   "F H(10 bytes) F"   -> frames at 0 and 30, dropped [20, 30)
//   "F xx F"            -> frames at 0 and 21, dropped [20, 21)
//   "B F"               -> frames at 0 and 20
//   "B xx F"            -> frame at 21, dropped [0, 21)
//   "F P F"             -> frames at 0, 20 and 40
//   "H(19 bytes) F"     -> frame at 19, dropped [0, 19)
//   "H(19 bytes) 55"    -> no frame, keep everything
//   "F 55 AA 00 14 01"  -> frame at 0, keep from 20 (an incomplete frame)
//   "01 02 03"          -> no head, keep everything
FrameCut cut_frames(std::span<const std::uint8_t> buffer);

}  // namespace hand::motorbus
