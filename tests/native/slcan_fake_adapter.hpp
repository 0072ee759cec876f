// slcan_fake_adapter.hpp: a fake USB serial CAN FD adapter for the engine tests.
//
// It sits on the far end of the engine's port: the master side of a
// pseudo-terminal on POSIX, or (under wine) a second COM port that a relay on
// the host joins to the engine's COM port. It reads continuously in its own
// thread, records every command line, answers "V" with its version reply,
// switches to feedback mode on "MF" (then acknowledges every command with
// "#\r"), and answers chosen commands with fixed replies (refusals). It does
// not simulate a CAN bus: frames appear only when a test sends them; it notes
// when each line arrived. On POSIX it can hang the line up as an unplugged USB
// adapter does. Under wine there is one relay, so a test uses one fake at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Skips the test where no fake adapter could be opened.
#define REQUIRE_FAKE(fake) \
    if (!(fake).ok()) GTEST_SKIP() << "no pseudo-terminal or COM relay for the fake adapter"

namespace slcan_test {

class FakeAdapter {
public:
    FakeAdapter();
    ~FakeAdapter();
    FakeAdapter(const FakeAdapter&) = delete;
    FakeAdapter& operator=(const FakeAdapter&) = delete;

    // False when no channel could be opened (Windows without the relay's ports).
    bool ok() const { return ok_; }
    // The name the engine opens.
    const std::string& port() const { return port_; }

    // The answer to "V", CR included; empty for no answer.
    void set_version_reply(std::string reply);
    // A fixed reply (CR included) to one exact command line, sent in any mode
    // instead of the usual acknowledgement.
    void answer(const std::string& command, std::string reply);
    void clear_answers();
#ifndef _WIN32
    // The line speed the engine's side of the terminal is set to (termios speed code).
    unsigned line_speed() const;
    // Whether the terminal keeps a speed at all (qemu-user drops the fast ones).
    bool keeps_speed(unsigned speed) const;
    // Hangs the line up as an unplugged USB adapter does: the engine's open
    // port reads end of file and fails to write. The port can be opened again
    // afterwards (the adapter is back). False where the hang-up is refused.
    bool hang_up();
#endif
    // Bytes sent to the engine as they are.
    void send(const std::string& bytes);

    // Every command line received so far, without its CR.
    std::vector<std::string> commands();
    // When each of commands() arrived.
    std::vector<std::chrono::steady_clock::time_point> arrivals();
    void clear_commands();
    // Waits until `count` command lines have arrived; false on time-out.
    bool wait_for_commands(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5));

private:
    void reader_();
    void handle_line_(const std::string& line);
    void write_raw_(const std::string& bytes);
    std::size_t read_raw_(char* buf, std::size_t n);

    bool ok_ = false;
    std::string port_;
#ifdef _WIN32
    void* handle_ = nullptr;
#else
    int master_ = -1;
    int slave_ = -1;  // kept open so the line stays up while the engine reconnects
#endif
    std::mutex write_mutex_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> commands_;
    std::vector<std::chrono::steady_clock::time_point> arrivals_;
    std::map<std::string, std::string> answers_;
    std::string version_reply_ = "+Slcan:105\tHW:fake\r";
    bool feedback_ = false;
    std::atomic<bool> running_{true};
    std::thread reader_thread_;
};

}  // namespace slcan_test
