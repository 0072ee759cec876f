// slcan_fake_adapter.cpp: the fake adapter's channel and protocol (see the header).
#include "slcan_fake_adapter.hpp"

#include <cstdlib>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace slcan_test {

#ifdef _WIN32

// Under wine the engine's port (SLCAN_TEST_PORT, e.g. COM1) and the fake's
// port (SLCAN_TEST_PEER, e.g. COM2) are two pseudo-terminals joined by a relay.
FakeAdapter::FakeAdapter() {
    const char* port = std::getenv("SLCAN_TEST_PORT");
    const char* peer = std::getenv("SLCAN_TEST_PEER");
    if (!port || !peer) return;
    port_ = port;
    const std::string path = std::string("\\\\.\\") + peer;
    // The device-namespace prefix opens the port by name; share mode 0 makes the handle exclusive.
    HANDLE h = ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    ::GetCommState(h, &dcb);
    dcb.BaudRate = 115200;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    ::SetCommState(h, &dcb);
    COMMTIMEOUTS t{};
    // These three time-outs make ReadFile return at once with whatever is buffered, or after 20 ms
    // with nothing, so the reader can notice running_.
    t.ReadIntervalTimeout = MAXDWORD;
    t.ReadTotalTimeoutMultiplier = MAXDWORD;
    t.ReadTotalTimeoutConstant = 20;
    ::SetCommTimeouts(h, &t);
    // Leftovers of the previous test (the engine's last "C") must not count.
    ::Sleep(30);
    ::PurgeComm(h, PURGE_RXCLEAR | PURGE_TXCLEAR);
    handle_ = h;
    ok_ = true;
    reader_thread_ = std::thread(&FakeAdapter::reader_, this);
}

FakeAdapter::~FakeAdapter() {
    running_ = false;
    if (reader_thread_.joinable()) reader_thread_.join();
    if (handle_) ::CloseHandle(static_cast<HANDLE>(handle_));
}

// Stops on a failed call or a zero-byte write rather than looping forever.
void FakeAdapter::write_raw_(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        DWORD wrote = 0;
        if (!::WriteFile(static_cast<HANDLE>(handle_), bytes.data() + done, static_cast<DWORD>(bytes.size() - done),
                         &wrote, nullptr) ||
            wrote == 0)
            return;
        done += wrote;
    }
}

std::size_t FakeAdapter::read_raw_(char* buf, std::size_t n) {
    DWORD got = 0;
    if (!::ReadFile(static_cast<HANDLE>(handle_), buf, static_cast<DWORD>(n), &got, nullptr)) return 0;
    return got;
}

#else

// Opens a pseudo-terminal pair: the engine gets the slave's path from port_, and the fake reads
// and writes the master; ok_ is set and the reader thread started only if every step succeeds.
FakeAdapter::FakeAdapter() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0) return;
    if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    char name[128];
    if (::ptsname_r(master_, name, sizeof name) != 0) return;
    port_ = name;
    slave_ = ::open(name, O_RDWR | O_NOCTTY);
    if (slave_ < 0) return;
    termios tty{};
    ::tcgetattr(slave_, &tty);
    ::cfmakeraw(&tty);
    ::tcsetattr(slave_, TCSANOW, &tty);
    ok_ = true;
    reader_thread_ = std::thread(&FakeAdapter::reader_, this);
}

FakeAdapter::~FakeAdapter() {
    // The reader sees running_ go false within one 20 ms read, and the descriptors close only
    // after it has stopped using them.
    running_ = false;
    if (reader_thread_.joinable()) reader_thread_.join();
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
}

unsigned FakeAdapter::line_speed() const {
    termios tty{};
    ::tcgetattr(slave_, &tty);
    return static_cast<unsigned>(::cfgetospeed(&tty));
}

// Sets the speed, reads it back through line_speed(), then restores the saved settings, so the
// answer leaves the line unchanged.
bool FakeAdapter::keeps_speed(unsigned speed) const {
    termios saved{}, tty{};
    ::tcgetattr(slave_, &saved);
    tty = saved;
    ::cfsetospeed(&tty, static_cast<speed_t>(speed));
    ::tcsetattr(slave_, TCSANOW, &tty);
    const bool kept = line_speed() == speed;
    ::tcsetattr(slave_, TCSANOW, &saved);
    return kept;
}

bool FakeAdapter::hang_up() {
    // A false result means the terminal refused the hang-up, which tests turn into a skip.
    if (::ioctl(slave_, TIOCVHANGUP) != 0) return false;
    // Our own end was hung up with the rest: a fresh one keeps the line up
    // for the next connect.
    const int fresh = ::open(port_.c_str(), O_RDWR | O_NOCTTY);
    ::close(slave_);
    slave_ = fresh;
    return fresh >= 0;
}

// write() may take only part of the bytes, so it loops; an interrupted call is retried, and any
// other error abandons the rest.
void FakeAdapter::write_raw_(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = ::write(master_, bytes.data() + done, bytes.size() - done);
        if (wrote < 0) {
            if (errno == EINTR) continue;
            return;
        }
        done += static_cast<std::size_t>(wrote);
    }
}

std::size_t FakeAdapter::read_raw_(char* buf, std::size_t n) {
    // Waits at most 20 ms; a time-out, error or end of file gives 0, so reader_ can recheck
    // running_.
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0 || !(p.revents & POLLIN)) return 0;
    const ssize_t got = ::read(master_, buf, n);
    return got > 0 ? static_cast<std::size_t>(got) : 0;
}

#endif

void FakeAdapter::set_version_reply(std::string reply) {
    std::lock_guard lock(mutex_);
    version_reply_ = std::move(reply);
}

void FakeAdapter::answer(const std::string& command, std::string reply) {
    std::lock_guard lock(mutex_);
    answers_[command] = std::move(reply);
}

void FakeAdapter::clear_answers() {
    std::lock_guard lock(mutex_);
    answers_.clear();
}

// write_mutex_ keeps a test's send() and a reply from the reader thread from interleaving their
// bytes.
void FakeAdapter::send(const std::string& bytes) {
    std::lock_guard lock(write_mutex_);
    write_raw_(bytes);
}

std::vector<std::string> FakeAdapter::commands() {
    std::lock_guard lock(mutex_);
    return commands_;
}

std::vector<std::chrono::steady_clock::time_point> FakeAdapter::arrivals() {
    std::lock_guard lock(mutex_);
    return arrivals_;
}

void FakeAdapter::clear_commands() {
    std::lock_guard lock(mutex_);
    commands_.clear();
    arrivals_.clear();
}

// Returns false if fewer than count lines were recorded within the time-out; the predicate also
// covers spurious wake-ups.
bool FakeAdapter::wait_for_commands(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return commands_.size() >= count; });
}

// Bytes are held across reads until a '\r' ends the line, so a command split over several reads is
// still handled whole; a bare '\r' records an empty line.
void FakeAdapter::reader_() {
    std::string line;
    char buf[256];
    while (running_) {
        const std::size_t n = read_raw_(buf, sizeof buf);
        for (std::size_t i = 0; i < n; ++i) {
            if (buf[i] == '\r') {
                handle_line_(line);
                line.clear();
            } else {
                line.push_back(buf[i]);
            }
        }
    }
}

// The line and its arrival time are recorded before any reply, and a reply is chosen in order: an
// explicit answer, the version reply for "V", "#" for "MF" (which turns feedback on), then "#" for
// any line once feedback is on. An explicit answer for "MF" therefore leaves feedback off.
void FakeAdapter::handle_line_(const std::string& line) {
    std::string reply;
    {
        std::lock_guard lock(mutex_);
        commands_.push_back(line);
        arrivals_.push_back(std::chrono::steady_clock::now());
        if (const auto it = answers_.find(line); it != answers_.end()) {
            reply = it->second;
        } else if (line == "V") {
            reply = version_reply_;
        } else if (line == "MF") {
            feedback_ = true;
            reply = "#\r";
        } else if (feedback_) {
            reply = "#\r";
        }
    }
    // Waiters wake and the reply is written only after mutex_ is released, so send() never runs
    // while mutex_ is held.
    cv_.notify_all();
    if (!reply.empty()) send(reply);
}

}  // namespace slcan_test
