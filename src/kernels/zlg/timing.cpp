// zlg/timing.cpp: classic CAN timing bytes (see timing.hpp).
#include "zlg/timing.hpp"

namespace hand::zlg {

std::optional<BitTiming> timing_for_bitrate(std::int64_t bitrate) {
    for (const auto& [rate, code] : kTimingTable)
        if (rate == bitrate) return split_timing_code(code);
    return std::nullopt;
}

}  // namespace hand::zlg
