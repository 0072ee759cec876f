// serial_posix.cpp: SerialPort on a POSIX terminal (termios raw mode, poll).
#include "serial.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace slcan {

namespace {

// Only the listed rates map to an exact termios constant; any other value, such as 250000 or 0,
// falls through to B115200, so the speed alone never makes open fail.
speed_t speed_for(int baud) {
    switch (baud) {
        case 9600: return B9600;
        case 19200: return B19200;
        case 38400: return B38400;
        case 57600: return B57600;
        case 115200: return B115200;
        case 230400: return B230400;
        case 460800: return B460800;
        case 500000: return B500000;
        case 576000: return B576000;
        case 921600: return B921600;
        case 1000000: return B1000000;
        case 1152000: return B1152000;
        case 1500000: return B1500000;
        case 2000000: return B2000000;
        case 2500000: return B2500000;
        case 3000000: return B3000000;
        default: return B115200;
    }
}

// "read failed: EIO (Input/output error)" and the like.
std::string failure_text(const char* what, int error) {
    // Only these four errors get a symbolic name; EIO with "read failed" gives "read failed: EIO
    // (" plus the strerror text and ")", while any other error gives just "read failed: " and the
    // strerror text.
    const char* name = error == EIO ? "EIO" : error == ENXIO ? "ENXIO" : error == ENODEV ? "ENODEV"
                     : error == EBADF ? "EBADF" : nullptr;
    std::string text = std::string(what) + ": ";
    if (name) text += std::string(name) + " (";
    text += std::strerror(error);
    if (name) text += ")";
    return text;
}

}  // namespace

struct SerialPort::Impl {
    // -1 whenever no port is open; every method checks this through is_open.
    int fd = -1;
    // Self-pipe that wakes a blocked read_available; -1 when it could not be made
    // (the wait then simply runs to its time-out).
    int wake_read = -1;
    // wake writes one byte here, and read_available drains the read end.
    int wake_write = -1;
};

SerialPort::SerialPort() : impl_(std::make_unique<Impl>()) {
    int fds[2];
    // Both ends are non-blocking, so wake cannot block on a full pipe and the drain loop stops
    // once the pipe is empty. If pipe fails, both members stay -1.
    if (::pipe(fds) == 0) {
        for (int fd : fds) {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
        impl_->wake_read = fds[0];
        impl_->wake_write = fds[1];
    }
}

SerialPort::~SerialPort() {
    close();
    // The pipe belongs to the object rather than the port, so it lasts through close and reopen.
    if (impl_->wake_read >= 0) ::close(impl_->wake_read);
    if (impl_->wake_write >= 0) ::close(impl_->wake_write);
}

void SerialPort::open(const std::string& port, int baud, double, double) {
    close();
    // O_NONBLOCK stops the open call itself from hanging on modem lines; blocking mode is restored
    // near the end.
    const int fd = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) throw std::runtime_error("open failed: " + port);
    termios tty{};
    if (::tcgetattr(fd, &tty) != 0) {
        ::close(fd);
        throw std::runtime_error("tcgetattr failed");
    }
    ::cfmakeraw(&tty);
    // CLOCAL ignores the modem control lines, CREAD turns on the receiver, and clearing CRTSCTS
    // switches off hardware flow control.
    tty.c_cflag |= CLOCAL | CREAD;
    tty.c_cflag &= ~CRTSCTS;
    const speed_t speed = speed_for(baud);
    ::cfsetispeed(&tty, speed);
    ::cfsetospeed(&tty, speed);
    // With VMIN and VTIME both 0, a read returns at once with whatever is there; all waiting is
    // done in poll.
    tty.c_cc[VMIN] = 0;
    tty.c_cc[VTIME] = 0;
    if (::tcsetattr(fd, TCSANOW, &tty) != 0) {
        ::close(fd);
        throw std::runtime_error("tcsetattr failed");
    }
    ::tcflush(fd, TCIOFLUSH);
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    // Stored last, so is_open becomes true only for a fully configured port.
    impl_->fd = fd;
}

bool SerialPort::is_open() const { return impl_ && impl_->fd >= 0; }

std::size_t SerialPort::read_bytes(std::uint8_t* buf, std::size_t n, int timeout_ms) {
    if (n == 0 || !is_open()) return 0;
    pollfd p{impl_->fd, POLLIN, 0};
    // A negative time-out becomes a zero-length check rather than poll's endless wait. A time-out,
    // a poll error and a ready state without POLLIN all return 0.
    if (::poll(&p, 1, timeout_ms < 0 ? 0 : timeout_ms) <= 0 || !(p.revents & POLLIN)) return 0;
    const ssize_t got = ::read(impl_->fd, buf, n);
    return got > 0 ? static_cast<std::size_t>(got) : 0;
}

SerialPort::ReadResult SerialPort::read_available(std::uint8_t* buf, std::size_t n, int timeout_ms) {
    if (n == 0 || !is_open()) return {};
    pollfd p[2] = {{impl_->fd, POLLIN, 0}, {impl_->wake_read, POLLIN, 0}};
    const int count = impl_->wake_read >= 0 ? 2 : 1;
    const int ready = ::poll(p, count, timeout_ms < 0 ? 0 : timeout_ms);
    if (ready < 0) {
        // An interrupted poll counts as nothing read rather than a failure, so the caller just
        // reads again.
        if (errno == EINTR || errno == EAGAIN) return {};
        return {0, failure_text("poll failed", errno)};
    }
    if (ready == 0) return {};
    // A wake wins over port input. The whole pipe is drained, so several wakes end only one wait,
    // and the port's bytes wait for the next call.
    if (count == 2 && (p[1].revents & POLLIN)) {
        char drain[16];
        while (::read(impl_->wake_read, drain, sizeof drain) > 0) {
        }
        return {};
    }
    const short events = p[0].revents;
    if (events & POLLNVAL) return {0, "port descriptor is no longer valid (POLLNVAL)"};
    // Input is read before POLLERR and POLLHUP are checked, so bytes that arrived before a hang-up
    // are still delivered.
    if (events & POLLIN) {
        const ssize_t got = ::read(impl_->fd, buf, n);
        if (got > 0) return {static_cast<std::size_t>(got), {}};
        // This thread is the port's only reader: input announced by poll that
        // reads as nothing is the end of file of a hung-up line.
        if (got == 0) return {0, "end of file"};
        if (errno == EINTR || errno == EAGAIN) return {};
        return {0, failure_text("read failed", errno)};
    }
    if (events & POLLERR) return {0, "port reports an error (POLLERR)"};
    if (events & POLLHUP) return {0, "port hung up (POLLHUP)"};
    return {};
}

void SerialPort::wake() {
    if (impl_->wake_write >= 0) {
        const char one = 1;
        // The result is ignored: if the pipe is full, a wake is already pending.
        [[maybe_unused]] const ssize_t ignored = ::write(impl_->wake_write, &one, 1);
    }
}

void SerialPort::write_bytes(const std::uint8_t* buf, std::size_t n) {
    if (!is_open()) throw std::runtime_error("Serial not open");
    std::size_t done = 0;
    // Partial writes are continued and EINTR retries the same write. tcdrain then blocks until the
    // bytes have been sent, and its result is ignored.
    while (done < n) {
        const ssize_t wrote = ::write(impl_->fd, buf + done, n - done);
        if (wrote < 0) {
            const int error = errno;
            if (error == EINTR) continue;
            throw std::runtime_error(std::string("write failed: ") + std::strerror(error));
        }
        done += static_cast<std::size_t>(wrote);
    }
    ::tcdrain(impl_->fd);
}

void SerialPort::flush_io() {
    if (is_open()) ::tcflush(impl_->fd, TCIOFLUSH);
}

std::size_t SerialPort::bytes_available() {
    if (!is_open()) return 0;
    int count = 0;
    if (::ioctl(impl_->fd, FIONREAD, &count) != 0 || count < 0) return 0;
    return static_cast<std::size_t>(count);
}

void SerialPort::close() {
    if (impl_ && impl_->fd >= 0) {
        ::close(impl_->fd);
        // Resetting to -1 makes a second close, or the one in the destructor, do nothing.
        impl_->fd = -1;
    }
}

}  // namespace slcan
