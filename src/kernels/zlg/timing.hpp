// zlg/timing.hpp: classic CAN bit rates as the two timing bytes of the VCI
// channel set-up (Timing0, Timing1).
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

namespace hand::zlg {

struct BitTiming {
    std::uint8_t timing0;
    std::uint8_t timing1;
};

// Each code holds Timing1 in its high byte and Timing0 in its low byte.
//   1000000 -> 0x1400 (75 % sample point)    500000 -> 0x1C00 (87.5 %)
//    250000 -> 0x1C01 (87.5 %)               125000 -> 0x1C03 (87.5 %)
inline constexpr std::pair<std::int64_t, std::uint16_t> kTimingTable[] = {
    {1000000, 0x1400}, {500000, 0x1C00}, {250000, 0x1C01}, {125000, 0x1C03}};
inline constexpr std::uint16_t kDefaultTimingCode = 0x1400;

// The timing bytes of a listed bit rate; nullopt for any other rate (callers
// fall back to kDefaultTimingCode).
std::optional<BitTiming> timing_for_bitrate(std::int64_t bitrate);

constexpr BitTiming split_timing_code(std::uint16_t code) {
    return {static_cast<std::uint8_t>(code & 0xFF), static_cast<std::uint8_t>((code >> 8) & 0xFF)};
}

}  // namespace hand::zlg
