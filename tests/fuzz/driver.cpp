// driver.cpp: a small stand-alone driver for libFuzzer-style targets, so that
// they build with g++ and run under -fsanitize=address,undefined without
// libFuzzer. It runs every corpus input once, then random mutations of them.
//
//   <target> [-runs=N] [-max_total_time=SECONDS] [-seed=N] [-max_len=N] [corpus dirs or files...]
//
// On a sanitizer report or an abort (a failed check) the input being run is
// written to crash-<target>.bin.
// With clang, build the same target with -fsanitize=fuzzer instead and leave
// this file out: the options above are libFuzzer's.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" void __sanitizer_set_death_callback(void (*callback)(void)) __attribute__((weak));

namespace {

using Input = std::vector<std::uint8_t>;

Input g_current;
std::string g_crash_file;

void dump_current() {
    if (FILE* f = std::fopen(g_crash_file.c_str(), "wb")) {
        std::fwrite(g_current.data(), 1, g_current.size(), f);
        std::fclose(f);
        std::fprintf(stderr, "fuzz driver: input written to %s\n", g_crash_file.c_str());
    }
}

// A failing check aborts: the input goes to the crash file before the process ends.
extern "C" void on_abort(int signal) {
    static const char kMessage[] = "fuzz driver: the target aborted\n";
    [[maybe_unused]] const auto ignored = ::write(2, kMessage, sizeof kMessage - 1);
    const int fd = ::open(g_crash_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
        [[maybe_unused]] const auto wrote = ::write(fd, g_current.data(), g_current.size());
        ::close(fd);
    }
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

void run(const Input& input) {
    g_current = input;
    LLVMFuzzerTestOneInput(g_current.data(), g_current.size());
}

void load(const std::filesystem::path& path, std::vector<Input>& corpus) {
    if (std::filesystem::is_directory(path)) {
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(path))
            if (entry.is_regular_file()) files.push_back(entry.path());
        std::sort(files.begin(), files.end());
        for (const auto& file : files) load(file, corpus);
    } else if (std::filesystem::is_regular_file(path)) {
        std::ifstream in(path, std::ios::binary);
        corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
}

// Bytes that matter to text protocols: line ends, separators, hex digits, letters.
constexpr char kInteresting[] = "\r\n\t :;,#+>tTrRdDbBELMSVO0123456789ABCDEFabcdefxG\x00\xff";

Input mutate(const std::vector<Input>& corpus, std::mt19937_64& rng, std::size_t max_len) {
    auto pick = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); };
    Input out = corpus.empty() ? Input{} : corpus[pick(corpus.size())];
    const int steps = 1 + static_cast<int>(pick(8));
    for (int s = 0; s < steps; ++s) {
        const auto byte = [&] {
            return rng() % 2 ? static_cast<std::uint8_t>(kInteresting[pick(sizeof kInteresting - 1)])
                             : static_cast<std::uint8_t>(rng());
        };
        switch (pick(7)) {
            case 0:  // flip or replace a byte
                if (!out.empty()) out[pick(out.size())] = byte();
                break;
            case 1:  // insert a byte
                out.insert(out.begin() + static_cast<std::ptrdiff_t>(pick(out.size() + 1)), byte());
                break;
            case 2:  // erase a range
                if (!out.empty()) {
                    const std::size_t at = pick(out.size());
                    const std::size_t n = 1 + pick(std::min<std::size_t>(16, out.size() - at));
                    out.erase(out.begin() + static_cast<std::ptrdiff_t>(at),
                              out.begin() + static_cast<std::ptrdiff_t>(at + n));
                }
                break;
            case 3:  // duplicate a range
                if (!out.empty()) {
                    const std::size_t at = pick(out.size());
                    const std::size_t n = 1 + pick(std::min<std::size_t>(64, out.size() - at));
                    Input part(out.begin() + static_cast<std::ptrdiff_t>(at),
                               out.begin() + static_cast<std::ptrdiff_t>(at + n));
                    out.insert(out.begin() + static_cast<std::ptrdiff_t>(pick(out.size() + 1)), part.begin(),
                               part.end());
                }
                break;
            case 4:  // splice in another corpus entry
                if (!corpus.empty()) {
                    const Input& other = corpus[pick(corpus.size())];
                    out.insert(out.begin() + static_cast<std::ptrdiff_t>(pick(out.size() + 1)), other.begin(),
                               other.end());
                }
                break;
            case 5:  // truncate
                out.resize(pick(out.size() + 1));
                break;
            default:  // a run of one byte (long lines, overflows)
                out.insert(out.begin() + static_cast<std::ptrdiff_t>(pick(out.size() + 1)), 1 + pick(400), byte());
                break;
        }
    }
    if (out.size() > max_len) out.resize(max_len);
    return out;
}

bool option(const char* arg, const char* name, long long& value) {
    const std::size_t n = std::strlen(name);
    if (std::strncmp(arg, name, n) != 0) return false;
    value = std::atoll(arg + n);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    long long runs = -1, max_time = 10, seed = 1, max_len = 4096;
    std::vector<Input> corpus;
    for (int i = 1; i < argc; ++i) {
        if (option(argv[i], "-runs=", runs) || option(argv[i], "-max_total_time=", max_time) ||
            option(argv[i], "-seed=", seed) || option(argv[i], "-max_len=", max_len))
            continue;
        if (argv[i][0] == '-') {
            std::fprintf(stderr, "fuzz driver: unknown option %s\n", argv[i]);
            return 2;
        }
        load(argv[i], corpus);
    }
    g_crash_file = "crash-" + std::filesystem::path(argv[0]).filename().string() + ".bin";
    if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(dump_current);
    std::signal(SIGABRT, on_abort);

    for (const auto& input : corpus) run(input);
    std::mt19937_64 rng(static_cast<std::uint64_t>(seed));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(max_time);
    long long done = 0;
    while (runs < 0 ? std::chrono::steady_clock::now() < end : done < runs) {
        run(mutate(corpus, rng, static_cast<std::size_t>(max_len)));
        ++done;
    }
    std::printf("fuzz driver: %zu corpus inputs and %lld mutated inputs, no failure\n", corpus.size(), done);
    return 0;
}
