// motorbus/frame.cpp: frame building and CRC (documentation in frame.hpp).
#include "motorbus/frame.hpp"

#include <algorithm>

namespace hand::motorbus {

namespace {
constexpr std::uint16_t kPolynomial = 0x1021;
}

Crc16Table make_crc16_table() {
    Crc16Table table{};
    for (unsigned i = 0; i < table.size(); ++i) {
        std::uint16_t crc = static_cast<std::uint16_t>(i << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ kPolynomial)
                                 : static_cast<std::uint16_t>(crc << 1);
        table[i] = crc;
    }
    return table;
}

std::uint16_t crc16_ccitt_false(std::span<const std::uint8_t> data, const Crc16Table& table) {
    std::uint16_t crc = 0xFFFF;
    for (std::uint8_t byte : data) {
        unsigned index = ((crc >> 8) ^ byte) & 0xFF;
        crc = static_cast<std::uint16_t>(((crc << 8) & 0xFF00) ^ table[index]);
    }
    return crc;
}

std::vector<std::uint8_t> build_frame(std::uint32_t can_id, std::span<const std::uint8_t> data,
                                      const Crc16Table& table) {
    std::vector<std::uint8_t> frame(kFrameHead.begin(), kFrameHead.end());
    frame.reserve(kFrameSize + (data.size() > kDataSize ? data.size() - kDataSize : 0));
    for (int shift = 0; shift < 32; shift += 8) frame.push_back(std::uint8_t(can_id >> shift));
    frame.insert(frame.end(), data.begin(), data.end());
    if (data.size() < kDataSize) frame.resize(frame.size() + kDataSize - data.size(), 0x00);
    std::uint16_t crc = crc16_ccitt_false(std::span(frame).subspan(kFrameHead.size()), table);
    frame.push_back(std::uint8_t(crc & 0xFF));
    frame.push_back(std::uint8_t(crc >> 8));
    frame.push_back(0x00);
    frame.push_back(0x00);
    return frame;
}

std::array<std::uint8_t, kFrameSize> build_broadcast_frame(
    std::array<std::uint8_t, 2> head, std::span<const std::uint8_t, 16> payload,
    const Crc16Table& table) {
    std::array<std::uint8_t, kFrameSize> frame{};
    frame[0] = head[0];
    frame[1] = head[1];
    std::copy(payload.begin(), payload.end(), frame.begin() + 2);
    std::uint16_t crc = crc16_ccitt_false(payload, table);
    frame[18] = std::uint8_t(crc & 0xFF);
    frame[19] = std::uint8_t(crc >> 8);
    return frame;
}

}  // namespace hand::motorbus
