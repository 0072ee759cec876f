// motorbus/reply.hpp: recognising a received reply frame by its identifier.
//
// A reply is a 20-byte frame (frame.hpp); bytes 4..7 hold its identifier:
//   bits 16..23  information index (1, 2, 12, 17, 24, 25 for the six information replies)
//   bits  8..15  id of the replying motor
//   bit  31      ignored when matching the configuration reply id 0xA0
// Examples: 0x00010300 -> information reply 01 of motor 3;
//           0x000000A0 and 0x800000A0 -> configuration reply (device 0, index 0);
//           0x000100A0 -> information reply 01 (the index wins);
//           0x00000001, 0x000801A0 -> no reply kind.
// Received frames are not checked against their CRC.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace hand::motorbus {

enum class ReplyKind { none, info01, info02, info03, info04, info05, info06, config };

struct ReplyHeader {
    std::uint32_t can_id = 0;
    std::uint8_t config_index = 0;  // bits 16..23
    std::uint8_t device_id = 0;     // bits 8..15
    std::uint32_t func_id = 0;      // can_id with bit 31 cleared
    std::array<std::uint8_t, 8> payload{};
    ReplyKind kind = ReplyKind::none;
};

// Configuration index of each information reply, and the configuration reply id.
inline constexpr std::array<std::uint8_t, 6> kInfoIndexes{1, 2, 12, 17, 24, 25};
inline constexpr std::uint32_t kConfigFuncId = 0xA0;

// The header of a frame that begins with the frame head and is at least 20
// bytes long (longer input is read from its first 20 bytes); nullopt for
// anything else.
std::optional<ReplyHeader> decode_reply_header(std::span<const std::uint8_t> frame);

}  // namespace hand::motorbus
