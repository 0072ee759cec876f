// motorbus/frame.hpp: the 20-byte motor bus frame and its CRC-16/CCITT-FALSE.
//
// Frame layout (multi-byte numbers little-endian):
//   0..3   head 55 AA 00 14
//   4..7   CAN id (unsigned 32-bit)
//   8..15  eight data bytes (short data padded with 00)
//   16..17 CRC-16/CCITT-FALSE of bytes 4..15, low byte first
//   18..19 tail 00 00
// Example: build_frame(0xA0, {01 01}) gives
//   55 AA 00 14 A0 00 00 00 01 01 00 00 00 00 00 00 4A BF 00 00
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace hand::motorbus {

inline constexpr std::array<std::uint8_t, 4> kFrameHead{0x55, 0xAA, 0x00, 0x14};
inline constexpr std::size_t kFrameSize = 20;
inline constexpr std::size_t kDataSize = 8;

using Crc16Table = std::array<std::uint16_t, 256>;

// The table of CRC-16/CCITT-FALSE (polynomial 0x1021, MSB first): entry i is
// i << 8 after eight shift-and-XOR steps (entry 1 = 0x1021, entry 255 = 0x1EF0).
Crc16Table make_crc16_table();

// CRC-16/CCITT-FALSE (init 0xFFFF, no reflection, no final XOR) of `data`;
// 0xFFFF for empty data, 0x29B1 for the ASCII digits "123456789".
std::uint16_t crc16_ccitt_false(std::span<const std::uint8_t> data, const Crc16Table& table);

// A frame with `can_id` and `data`: data shorter than eight bytes is padded
// with zeros; longer data is kept whole (the result then grows by the excess
// and its CRC covers all data bytes).
std::vector<std::uint8_t> build_frame(std::uint32_t can_id, std::span<const std::uint8_t> data,
                                      const Crc16Table& table);

// The same CRC and frame without a table argument: they use built-in tables
// derived from the one make_crc16_table() gives (the byte table and the
// effect of a byte one, two and three bytes before the end), so the CRC takes
// four data bytes per step and its chain of dependent table reads is a quarter
// as long. Results equal the forms above with make_crc16_table().
std::uint16_t crc16_ccitt_false(std::span<const std::uint8_t> data);
std::vector<std::uint8_t> build_frame(std::uint32_t can_id, std::span<const std::uint8_t> data);

// A broadcast frame: two head bytes, 16 payload bytes, then the CRC of the
// payload, low byte first (20 bytes in all).
std::array<std::uint8_t, kFrameSize> build_broadcast_frame(
    std::array<std::uint8_t, 2> head, std::span<const std::uint8_t, 16> payload,
    const Crc16Table& table);

}  // namespace hand::motorbus
