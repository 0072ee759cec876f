// slcan_parse_bench.cpp: speed of the SLCAN receive path (line splitting and
// frame line decoding into records) and the CPU use of an idle connected
// engine. Built and run by slcan_parse.py, which compares it with plain Python.
//
//   slcan_parse_bench parse <file of CR-terminated lines> <repeats>
//       prints "<frames decoded per repeat> <best seconds per repeat>"
//   slcan_parse_bench idle <seconds>
//       prints "<CPU seconds used by the process while idle>"
#include "slcan/line.hpp"
#include "slcan_engine.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <stdlib.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

int parse(const char* path, int repeats) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    double best = 1e9;
    std::size_t frames = 0;
    std::uint64_t checksum = 0;
    for (int r = 0; r < repeats; ++r) {
        hand::slcan::LineSplitter splitter;
        frames = 0;
        const auto start = std::chrono::steady_clock::now();
        splitter.feed(bytes, [&](std::string_view line) {
            if (const auto f = hand::slcan::decode_frame_line(hand::slcan::strip_line_end(line))) {
                ++frames;
                checksum += f->can_id + f->size + f->data[0];
            }
            return true;
        });
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        if (took.count() < best) best = took.count();
    }
    std::printf("%zu %.9f %llu\n", frames, best, static_cast<unsigned long long>(checksum));
    return 0;
}

double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// An engine connected to a pseudo-terminal that nobody answers (feedback off,
// so connect does not wait for replies), left alone for `seconds`.
int idle(double seconds) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return 1;
    char name[128];
    if (ptsname_r(master, name, sizeof name) != 0) return 1;
    void* engine = slcan_create(name, 115200, 1000000, 2000000, 0.5, 0);
    if (slcan_connect(engine) != 0) {
        std::fprintf(stderr, "connect failed: %s\n", slcan_last_error());
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double before = cpu_seconds();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    std::printf("%.6f\n", cpu_seconds() - before);
    slcan_destroy(engine);
    close(master);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "parse") return parse(argv[2], std::atoi(argv[3]));
    if (argc == 3 && std::string(argv[1]) == "idle") return idle(std::atof(argv[2]));
    std::fprintf(stderr, "usage: %s parse <file> <repeats> | idle <seconds>\n", argv[0]);
    return 2;
}
