// motorbus_frame_bench.cpp: speed of the motor bus frame kernel (frame build
// with its CRC-16/CCITT-FALSE), without any Python around it. Built and run by
// bench_motor_frames.py, which compares it with plain Python.
//
//   motorbus_frame_bench <frames> <repeats>
//       builds <frames> frames per repeat (CAN id 0xA0 + (i & 0xF), data
//       bytes i & 0xFF, 1, 2, ... 7) and prints
//       "<frames per repeat> <best seconds per repeat> <hex of frame 5> <checksum>"
//       after checking that both forms of build_frame (with and without a
//       table argument) give the same frames
#include "motorbus/frame.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

namespace {

std::string hex(const std::vector<std::uint8_t>& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0xF]);
    }
    return out;
}

std::array<std::uint8_t, 8> data_of(std::size_t i) {
    return {std::uint8_t(i & 0xFF), 1, 2, 3, 4, 5, 6, 7};
}

std::uint32_t id_of(std::size_t i) { return 0xA0u + std::uint32_t(i & 0xF); }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <frames> <repeats>\n", argv[0]);
        return 2;
    }
    const std::size_t frames = std::strtoull(argv[1], nullptr, 10);
    const int repeats = std::atoi(argv[2]);
    // The form timed here (built-in tables, four bytes per CRC step) must
    // give the frames of the byte-table form, for every data length.
    const hand::motorbus::Crc16Table table = hand::motorbus::make_crc16_table();
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < 4096; ++i) {
        const std::span<const std::uint8_t> data(bytes.data(), i % 41 < bytes.size() ? i % 41 : bytes.size());
        if (hand::motorbus::build_frame(std::uint32_t(i * 2654435761u), data) !=
            hand::motorbus::build_frame(std::uint32_t(i * 2654435761u), data, table)) {
            std::fprintf(stderr, "frame forms differ at %zu\n", i);
            return 1;
        }
        bytes.push_back(std::uint8_t(i * 37 + 11));
    }

    double best = 1e9;
    std::uint64_t checksum = 0;
    for (int r = 0; r < repeats; ++r) {
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < frames; ++i) {
            const auto data = data_of(i);
            const std::vector<std::uint8_t> frame = hand::motorbus::build_frame(id_of(i), data);
            checksum += frame[16] | (frame[17] << 8);  // the CRC: keeps the work observable
        }
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        if (took.count() < best) best = took.count();
    }
    const auto sample = data_of(5);
    std::printf("%zu %.9f %s %llu\n", frames, best, hex(hand::motorbus::build_frame(id_of(5), sample)).c_str(),
                static_cast<unsigned long long>(checksum));
    return 0;
}
