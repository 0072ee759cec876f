// slcan_pty_relay: joins two pseudo-terminals back to back for the Windows
// engine tests under wine. The engine opens one as a COM port, the fake
// adapter the other; every byte written on one side is read on the other.
//
//   slcan_pty_relay <link-a> <link-b>
//
// makes <link-a> and <link-b> symbolic links to the two terminals (for wine:
// $WINEPREFIX/dosdevices/com31 and com32), prints "ready" and relays until it
// gets SIGTERM or SIGINT. It holds each terminal's slave side open in raw mode,
// so a side that closes and reopens its port loses nothing and sees no hang-up.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <utility>
#include <termios.h>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

struct Pty {
    int master = -1;
    int slave = -1;
    std::string path;
};

bool open_pty(Pty& pty) {
    pty.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (pty.master < 0 || ::grantpt(pty.master) != 0 || ::unlockpt(pty.master) != 0) return false;
    char name[128];
    if (::ptsname_r(pty.master, name, sizeof name) != 0) return false;
    pty.path = name;
    pty.slave = ::open(name, O_RDWR | O_NOCTTY);
    if (pty.slave < 0) return false;
    termios tty{};
    ::tcgetattr(pty.slave, &tty);
    ::cfmakeraw(&tty);
    ::cfsetispeed(&tty, B115200);
    ::cfsetospeed(&tty, B115200);
    return ::tcsetattr(pty.slave, TCSANOW, &tty) == 0;
}

bool copy(int from, int to) {
    char buf[4096];
    const ssize_t got = ::read(from, buf, sizeof buf);
    if (got <= 0) return got == 0 || errno == EINTR || errno == EAGAIN || errno == EIO;
    ssize_t done = 0;
    while (done < got) {
        const ssize_t wrote = ::write(to, buf + done, static_cast<std::size_t>(got - done));
        if (wrote < 0) {
            if (errno == EINTR) continue;
            // The far side is not reading and its queue is full: drop the
            // rest, as a line with nobody listening would.
            return errno == EAGAIN;
        }
        done += wrote;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <link-a> <link-b>\n", argv[0]);
        return 1;
    }
    Pty a, b;
    if (!open_pty(a) || !open_pty(b)) {
        std::perror("slcan_pty_relay: pseudo-terminal");
        return 1;
    }
    for (auto [link, pty] : {std::pair{argv[1], &a}, std::pair{argv[2], &b}}) {
        ::unlink(link);
        if (::symlink(pty->path.c_str(), link) != 0) {
            std::perror("slcan_pty_relay: symlink");
            return 1;
        }
    }
    std::signal(SIGTERM, on_signal);
    std::signal(SIGINT, on_signal);
    std::printf("ready %s %s\n", a.path.c_str(), b.path.c_str());
    std::fflush(stdout);

    while (!g_stop) {
        pollfd p[2] = {{a.master, POLLIN, 0}, {b.master, POLLIN, 0}};
        if (::poll(p, 2, 200) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if ((p[0].revents & POLLIN) && !copy(a.master, b.master)) break;
        if ((p[1].revents & POLLIN) && !copy(b.master, a.master)) break;
    }
    ::unlink(argv[1]);
    ::unlink(argv[2]);
    return 0;
}
