// motorbus/frame.cpp: frame building and CRC (documentation in frame.hpp).
#include "motorbus/frame.hpp"

#include <algorithm>

namespace hand::motorbus {

namespace {

constexpr std::uint16_t kPolynomial = 0x1021;

constexpr Crc16Table byte_table() {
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

// slices[k][v]: the CRC register, started at zero, after byte v and then k
// zero bytes. The CRC is linear, so four bytes at once are the XOR of their
// four slices (the register's two bytes folded into the first two).
struct Slices {
    Crc16Table slice[4];
};

constexpr Slices make_slices() {
    Slices s{};
    s.slice[0] = byte_table();
    for (int k = 1; k < 4; ++k)
        for (unsigned v = 0; v < 256; ++v) {
            const std::uint16_t prev = s.slice[k - 1][v];
            s.slice[k][v] = static_cast<std::uint16_t>(((prev << 8) & 0xFF00) ^ s.slice[0][prev >> 8]);
        }
    return s;
}

constexpr Slices kSlices = make_slices();

}  // namespace

Crc16Table make_crc16_table() { return byte_table(); }

std::uint16_t crc16_ccitt_false(std::span<const std::uint8_t> data) {
    const auto& t = kSlices.slice;
    std::uint16_t crc = 0xFFFF;
    std::size_t i = 0;
    for (; i + 4 <= data.size(); i += 4) {
        const unsigned x0 = ((crc >> 8) ^ data[i]) & 0xFF;
        const unsigned x1 = (crc ^ data[i + 1]) & 0xFF;
        crc = static_cast<std::uint16_t>(t[3][x0] ^ t[2][x1] ^ t[1][data[i + 2]] ^ t[0][data[i + 3]]);
    }
    for (; i < data.size(); ++i)
        crc = static_cast<std::uint16_t>(((crc << 8) & 0xFF00) ^ t[0][((crc >> 8) ^ data[i]) & 0xFF]);
    return crc;
}

std::uint16_t crc16_ccitt_false(std::span<const std::uint8_t> data, const Crc16Table& table) {
    std::uint16_t crc = 0xFFFF;
    for (std::uint8_t byte : data) {
        unsigned index = ((crc >> 8) ^ byte) & 0xFF;
        crc = static_cast<std::uint16_t>(((crc << 8) & 0xFF00) ^ table[index]);
    }
    return crc;
}

namespace {

// The frame with its CRC bytes still zero; `data_size` is the padded data length.
std::vector<std::uint8_t> frame_without_crc(std::uint32_t can_id, std::span<const std::uint8_t> data,
                                            std::size_t data_size) {
    // One allocation of the final size, zero-filled: the data padding and the
    // tail are already in place.
    std::vector<std::uint8_t> frame(kFrameSize - kDataSize + data_size);
    std::uint8_t* out = frame.data();
    std::copy(kFrameHead.begin(), kFrameHead.end(), out);
    for (int i = 0; i < 4; ++i) out[4 + i] = std::uint8_t(can_id >> (8 * i));
    std::copy(data.begin(), data.end(), out + 8);
    return frame;
}

void put_crc(std::vector<std::uint8_t>& frame, std::size_t data_size, std::uint16_t crc) {
    frame[8 + data_size] = std::uint8_t(crc & 0xFF);
    frame[9 + data_size] = std::uint8_t(crc >> 8);
}

}  // namespace

std::vector<std::uint8_t> build_frame(std::uint32_t can_id, std::span<const std::uint8_t> data,
                                      const Crc16Table& table) {
    const std::size_t data_size = std::max(data.size(), kDataSize);
    std::vector<std::uint8_t> frame = frame_without_crc(can_id, data, data_size);
    put_crc(frame, data_size, crc16_ccitt_false(std::span(frame).subspan(4, 4 + data_size), table));
    return frame;
}

std::vector<std::uint8_t> build_frame(std::uint32_t can_id, std::span<const std::uint8_t> data) {
    const std::size_t data_size = std::max(data.size(), kDataSize);
    std::vector<std::uint8_t> frame = frame_without_crc(can_id, data, data_size);
    put_crc(frame, data_size, crc16_ccitt_false(std::span(frame).subspan(4, 4 + data_size)));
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
