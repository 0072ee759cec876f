// slcan_wire_time_bench.cpp: cost of counting a frame's bits on the wire
// (stuff bits included) for pacing, against the frame's own time on the
// fastest bus the engines set (1 Mbit/s nominal, 8 Mbit/s data phase).
// Built and run by bench_slcan_pacing.py.
//
//   slcan_wire_time_bench <calls>
//       prints one line per frame shape: "<name> <ns per call> <frame ns on the fastest bus>"
#include "slcan/line.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

namespace sl = hand::slcan;

int main(int argc, char** argv) {
    const long calls = argc > 1 ? std::atol(argv[1]) : 200000;
    std::mt19937 random(1);
    std::vector<std::uint8_t> mixed(64);
    for (auto& byte : mixed) byte = std::uint8_t(random());
    const std::vector<std::uint8_t> zeros(64);
    struct Shape {
        const char* name;
        const std::vector<std::uint8_t>* data;
        std::size_t size;
        bool extended, fd;
    };
    const Shape shapes[] = {
        {"classic-0B", &zeros, 0, false, false},   {"classic-8B-zeros", &zeros, 8, false, false},
        {"classic-8B-mixed", &mixed, 8, true, false}, {"fd-8B-zeros", &zeros, 8, false, true},
        {"fd-64B-zeros", &zeros, 64, false, true},   {"fd-64B-mixed", &mixed, 64, true, true},
    };
    for (const Shape& s : shapes) {
        sl::FrameOut frame;
        frame.can_id = 0x123;
        frame.data = std::span<const std::uint8_t>(s.data->data(), s.size);
        frame.extended = s.extended;
        frame.is_fd = s.fd;
        frame.brs = s.fd;
        double best = 1e30;
        std::int64_t sink = 0;
        for (int round = 0; round < 5; ++round) {
            const auto start = std::chrono::steady_clock::now();
            for (long i = 0; i < calls; ++i) {
                frame.can_id = std::uint32_t(i & 0x7FF);
                sink += sl::frame_wire_time_ns(frame, 1000000, 8000000);
            }
            const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
            if (ns / double(calls) < best) best = ns / double(calls);
        }
        std::printf("%s %.1f %lld\n", s.name, best,
                    static_cast<long long>(sink / (5 * calls)));
    }
    return 0;
}
