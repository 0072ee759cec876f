// motorbus/reply.cpp: reply recognition (documentation in reply.hpp).
#include "motorbus/reply.hpp"

#include <algorithm>

#include "motorbus/frame.hpp"

namespace hand::motorbus {

std::optional<ReplyHeader> decode_reply_header(std::span<const std::uint8_t> frame) {
    if (frame.size() < kFrameSize || !std::equal(kFrameHead.begin(), kFrameHead.end(), frame.begin()))
        return std::nullopt;
    ReplyHeader h;
    h.can_id = std::uint32_t(frame[4]) | std::uint32_t(frame[5]) << 8 | std::uint32_t(frame[6]) << 16 |
               std::uint32_t(frame[7]) << 24;
    h.config_index = std::uint8_t(h.can_id >> 16);
    h.device_id = std::uint8_t(h.can_id >> 8);
    h.func_id = h.can_id & 0x7FFFFFFFu;
    std::copy_n(frame.begin() + 8, h.payload.size(), h.payload.begin());
    for (std::size_t i = 0; i < kInfoIndexes.size(); ++i) {
        if (h.config_index == kInfoIndexes[i]) {
            h.kind = static_cast<ReplyKind>(int(ReplyKind::info01) + int(i));
            return h;
        }
    }
    if (h.func_id == kConfigFuncId) h.kind = ReplyKind::config;
    return h;
}

}  // namespace hand::motorbus
