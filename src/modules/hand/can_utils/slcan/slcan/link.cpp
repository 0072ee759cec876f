// slcan/link.cpp: each engine's native state (the reply hand-over, the frame
// queue and the worker's wake-up pipe), the waits on it, and the wake-up of
// every engine at interpreter exit.
#include "common.hpp"

#include <set>

#if defined(__unix__) || defined(__APPLE__)
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#define HAND_SLCAN_WAKE_PIPE 1
#endif

namespace hand::slcan_module {

PyObject* g_live_engines = nullptr;

namespace {

std::mutex g_links_mutex;
std::set<Link*> g_links;  // every engine's Link, for the exit wake-up

// How long an idle receive worker sleeps between looks at its run flag; input
// and a stop wake it at once.
constexpr int kIdleWaitMs = 200;

}  // namespace

Link::Link() {
#ifdef HAND_SLCAN_WAKE_PIPE
    if (::pipe(wake_pipe) == 0) {
        for (int fd : wake_pipe) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    } else {
        wake_pipe[0] = wake_pipe[1] = -1;
    }
#endif
    std::lock_guard lock(g_links_mutex);
    g_links.insert(this);
}

// Runs when the engine's capsule is freed, with the GIL held.
Link::~Link() {
    {
        std::lock_guard lock(g_links_mutex);
        g_links.erase(this);
    }
    for (Queued& entry : queue) Py_XDECREF(entry.record);
#ifdef HAND_SLCAN_WAKE_PIPE
    for (int fd : wake_pipe)
        if (fd >= 0) ::close(fd);
#endif
}

void Link::wake_worker() {
#ifdef HAND_SLCAN_WAKE_PIPE
    if (wake_pipe[1] >= 0) {
        const char byte = 1;
        [[maybe_unused]] auto n = ::write(wake_pipe[1], &byte, 1);
    }
#endif
}

void Link::wake_all() {
    { std::lock_guard lock(mutex); }
    cv.notify_all();
    { std::lock_guard lock(queue_mutex); }
    queue_cv.notify_all();
    wake_worker();
}

void Link::mark_down(std::string cause) {
    {
        std::lock_guard lock(mutex);
        if (!down.load()) down_cause = std::move(cause);
        down = true;
    }
    wake_all();
}

std::string Link::cause_of_down() {
    std::lock_guard lock(mutex);
    return down_cause;
}

nb::object new_link() {
    return nb::capsule(new Link(), "hand.slcan.Link", [](void* p) noexcept { delete static_cast<Link*>(p); });
}

Link& link_of(nb::handle self) { return link_in(self.attr("_link")); }

Link& link_in(nb::handle capsule) {
    void* p = PyCapsule_GetPointer(capsule.ptr(), "hand.slcan.Link");
    if (!p) throw nb::python_error();
    return *static_cast<Link*>(p);
}

// A port without a descriptor (or a platform without the pipe) gets pyglue's wait.
std::string wait_for_port(nb::handle port, Link& link) {
#ifdef HAND_SLCAN_WAKE_PIPE
    std::optional<int> fd;
    if (link.wake_pipe[0] >= 0) fd = pg::descriptor_of(port);
    if (fd) {
        return pg::released([&]() -> std::string {
            pollfd entries[2] = {{*fd, POLLIN, 0}, {link.wake_pipe[0], POLLIN, 0}};
            const int ready = ::poll(entries, 2, pg::exiting() ? 0 : kIdleWaitMs);
            if (ready > 0 && (entries[1].revents & POLLIN)) {
                char drain[64];
                while (::read(link.wake_pipe[0], drain, sizeof drain) > 0) {
                }
            }
            if (ready <= 0) return {};
            const short events = entries[0].revents;
            if (events & POLLNVAL) return "port descriptor is no longer valid (POLLNVAL)";
            if (events & POLLERR) return "port reports an error (POLLERR)";
            // Only asked after a look found no input waiting: nothing more can come.
            if (events & POLLHUP) return "port hung up (POLLHUP)";
            return {};
        });
    }
#endif
    pg::wait_for_input(port);
    return {};
}

void on_interpreter_exit() {
    {
        std::lock_guard lock(g_links_mutex);
        for (Link* link : g_links) link->wake_all();
    }
    if (g_live_engines) pg::join_workers(g_live_engines, {"receive_thread"}, 0.5);
}

std::optional<std::string> wait_routed_reply(Link& link, double seconds) {
    const auto deadline = deadline_after(seconds);
    // Takes the reply (or its absence) and ends the hand-over.
    const auto take = [&] {
        link.awaiting = false;
        link.awaiting_version = false;
        std::optional<std::string> reply = std::move(link.reply);
        link.reply.reset();
        return reply;
    };
    try {
        // Sliced on the main thread (see kSignalSlice).
        const bool sliced = signals_run_here();
        for (;;) {
            bool done = false;
            std::optional<std::string> reply = pg::released([&] {
                std::unique_lock lock(link.mutex);
                const auto slice_end = std::chrono::steady_clock::now() + kSignalSlice;
                const auto ready = [&] { return link.reply.has_value() || link.down.load() || pg::exiting(); };
                done = link.cv.wait_until(lock, sliced ? std::min(deadline, slice_end) : deadline, ready) ||
                       std::chrono::steady_clock::now() >= deadline;
                return done ? take() : std::nullopt;
            });
            if (done) return reply;
            pg::check_signals();
        }
    } catch (...) {
        // The command is given up: a reply that comes later is nobody's.
        std::lock_guard lock(link.mutex);
        take();
        throw;
    }
}

void push_frame(Link& link, nb::handle frame) {
    {
        std::lock_guard lock(link.queue_mutex);
        link.queue.push_back(Link::Queued{frame.inc_ref().ptr(), 0, {}});
    }
    link.queue_cv.notify_one();
}

}  // namespace hand::slcan_module
