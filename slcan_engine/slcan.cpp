// slcan.cpp: the SLCAN engine (documentation in slcan.hpp).
#include "slcan.hpp"

#include "serial.hpp"
#include "slcan/line.hpp"

#include <array>
#include <chrono>
#include <limits>
#include <span>

namespace slcan {

namespace codec = hand::slcan;
using namespace std::chrono_literals;

namespace {

// How long the receive thread blocks in one read when the port is idle. POSIX
// reads are woken at once on stop; Windows reads are not, so they stay short.
#ifdef _WIN32
constexpr int kIdleWaitMs = 20;
#else
constexpr int kIdleWaitMs = 200;
#endif
constexpr auto kPortSettle = 100ms;       // after the port opens
constexpr auto kCloseSettle = 50ms;       // after the initial "C"
constexpr auto kDiscardLimit = 500ms;     // longest wait for pending input to be read
// One read of the receive thread takes up to this much: a stream of frames is
// read, parsed and queued many lines at a time.
constexpr std::size_t kReadChunk = 4096;

// A wait of `seconds` without a limit: infinite.
bool unlimited(double seconds) { return seconds == std::numeric_limits<double>::infinity(); }

// The monotonic deadline `seconds` from now; zero, negative and NaN give now,
// and very long waits are capped (30 years) so the clock cannot overflow.
std::chrono::steady_clock::time_point deadline_after(double seconds) {
    const auto now = std::chrono::steady_clock::now();
    if (!(seconds > 0)) return now;
    if (seconds > 1e9) seconds = 1e9;
    return now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                     std::chrono::duration<double>(seconds));
}

RecvCanFrame to_record(const codec::FrameIn& in) {
    RecvCanFrame frame;
    frame.timestamp = SLCAN::now_ms_();
    frame.can_id = in.can_id;
    frame.can_dlc = in.can_dlc;
    frame.eff = in.eff ? 1 : 0;
    frame.rtr = in.rtr ? 1 : 0;
    frame.data.assign(in.data.begin(), in.data.begin() + in.size);
    frame.is_fd = in.is_fd;
    frame.brs = in.brs;
    frame.esi = in.esi;
    return frame;
}

}  // namespace

SLCAN::SLCAN(std::string port, int tty_baudrate, int arbitration_bitrate, std::optional<int> data_bitrate,
             double timeout, bool enable_feedback)
    : port_(std::move(port)),
      tty_baudrate_(tty_baudrate),
      arbitration_bitrate_(arbitration_bitrate),
      data_bitrate_(data_bitrate),
      timeout_(timeout),
      enable_feedback_(enable_feedback) {}

SLCAN::~SLCAN() {
    try {
        disconnect();
    } catch (...) {
        // A destructor never throws; disconnect already swallows what it can.
    }
}

std::int64_t SLCAN::now_ms_() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// ---- Lifecycle --------------------------------------------------------------

void SLCAN::connect() {
    if (is_connected_ && serial_ && serial_->is_open()) disconnect();
    stop_receive_thread_();
    {
        std::lock_guard lock(queue_mutex_);
        link_down_ = false;
        link_down_cause_.clear();
    }
    {
        std::lock_guard lock(pace_mutex_);
        bus_free_at_ = {};
    }
    try {
        serial_ = std::make_unique<SerialPort>();
        serial_->open(port_, tty_baudrate_, timeout_, timeout_);
    } catch (const std::exception& e) {
        is_connected_ = false;
        throw Error(std::string("Failed to connect: ") + e.what());
    }
    std::this_thread::sleep_for(kPortSettle);
    is_connected_ = true;
    try {
        // The receive thread runs from the start: it is the only reader of the
        // port and hands replies to the initialisation's commands.
        start_receive_thread_();
        initialize_();
    } catch (...) {
        stop_receive_thread_();
        if (is_open_) {
            try {
                close_adapter();
            } catch (...) {
            }
        }
        is_connected_ = false;
        if (serial_) {
            serial_->close();
            serial_.reset();
        }
        throw;
    }
}

void SLCAN::disconnect() {
    stop_receive_thread_();
    if (is_open_) {
        try {
            close_adapter();
        } catch (...) {
            // The port is closed below whatever the adapter did.
        }
    }
    if (serial_) {
        serial_->close();
        serial_.reset();
    }
    is_connected_ = false;
}

void SLCAN::initialize_() {
    legacy_ = false;
    send_command_("C", false);
    std::this_thread::sleep_for(kCloseSettle);
    // A late answer to "C" must not be taken for the version.
    discard_pending_input_();
    if (const auto reply = send_command_("V"); reply && !reply->empty() && (*reply)[0] == '+')
        parse_version_info_(*reply);
    // Without a usable version the adapter is taken for legacy firmware, which
    // acknowledges nothing it is sent: from here on nothing waits for a reply.
    legacy_ = !version_gate_();
    if (enable_feedback_ && !legacy_) send_command_("MF");
    set_arbitration_bitrate(arbitration_bitrate_);
    if (data_bitrate_) set_data_bitrate(*data_bitrate_);
    open_adapter(Mode::NORMAL);
}

void SLCAN::open_adapter(Mode mode) {
    const auto open_mode = static_cast<codec::OpenMode>(static_cast<int>(mode));
    if (version_gate_()) {
        send_command_(std::string(codec::open_command(open_mode)));
    } else {
        send_command_(std::string(codec::legacy_mode_command(open_mode)));
        send_command_("O");
    }
    is_open_ = true;
}

void SLCAN::close_adapter() {
    send_command_("C", false);
    is_open_ = false;
}

void SLCAN::set_arbitration_bitrate(int bitrate) {
    const auto command = codec::bitrate_command(bitrate);
    if (!command) throw Error("Unsupported arbitration bitrate: " + std::to_string(bitrate));
    send_command_(*command);
    arbitration_bitrate_ = bitrate;
}

void SLCAN::set_data_bitrate(int bitrate) {
    const auto command = codec::data_bitrate_command(bitrate);
    if (!command) throw Error("Unsupported data bitrate: " + std::to_string(bitrate));
    send_command_(*command);
    data_bitrate_ = bitrate;
}

// ---- Settings -----------------------------------------------------------------

bool SLCAN::version_gate_() const {
    std::lock_guard lock(state_mutex_);
    return slcan_version_.value_or(0) >= codec::kExtendedVersion;
}

void SLCAN::require_version_(const char* message) const {
    if (!version_gate_()) throw Error(message);
}

void SLCAN::set_custom_arbitration_bitrate(int prescaler, int seg1, int seg2, int sjw) {
    require_version_("Custom bitrate setting requires SLCAN version >= 100");
    send_command_(codec::custom_bitrate_command('s', prescaler, seg1, seg2, sjw));
}

void SLCAN::set_custom_data_bitrate(int prescaler, int seg1, int seg2, int sjw) {
    require_version_("Custom bitrate setting requires SLCAN version >= 100");
    send_command_(codec::custom_bitrate_command('y', prescaler, seg1, seg2, sjw));
}

void SLCAN::set_filter(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& filters) {
    require_version_("Filter setting requires SLCAN version >= 100");
    send_command_(codec::filter_command(filters));
}

void SLCAN::clear_filter() {
    require_version_("Filter clearing requires SLCAN version >= 100");
    send_command_("f");
}

void SLCAN::enable_bus_load_report(int interval_ms) {
    require_version_("Bus load report requires SLCAN version >= 100");
    send_command_(codec::bus_load_command(interval_ms));
}

void SLCAN::enable_debug_messages(bool enable) {
    require_version_("Debug messages require SLCAN version >= 100");
    send_command_(enable ? "MD" : "Md");
}

void SLCAN::enable_error_reporting(bool enable) {
    require_version_("Error reporting requires SLCAN version >= 100");
    send_command_(enable ? "ME" : "Me");
}

void SLCAN::enable_tx_echo_marker(bool enable) {
    require_version_("Tx echo marker requires SLCAN version >= 100");
    send_command_(enable ? "MM" : "Mm");
}

void SLCAN::enable_auto_retransmission(bool enable) { send_command_(enable ? "A1" : "A0"); }

// ---- Commands and replies -----------------------------------------------------

std::optional<std::string> SLCAN::send_command_(const std::string& command, std::optional<bool> wait_feedback) {
    if (link_down_) throw Error(link_down_text_());
    if (!is_connected_ || !serial_ || !serial_->is_open()) throw Error("Serial port not connected");
    // "C" is never awaited: the adapter's answer to it may come late or not at all.
    const bool wait = command != "C" && wait_feedback.value_or(enable_feedback_ && !legacy_);
    if (wait) {
        std::lock_guard lock(reply_mutex_);
        awaiting_reply_ = true;
        awaiting_version_ = command == "V";
        reply_.reset();
    }
    std::string line = command;
    line.push_back(codec::kCR);
    try {
        serial_->write_bytes(reinterpret_cast<const std::uint8_t*>(line.data()), line.size());
    } catch (const std::exception& e) {
        {
            std::lock_guard lock(reply_mutex_);
            awaiting_reply_ = false;
        }
        // A port that fails under a write is gone as when a read fails: the
        // sender finds it first when the receive thread has not yet looked.
        mark_link_down_(e.what());
        throw Error(link_down_text_());
    }
    if (!wait) return std::nullopt;

    const auto reply = read_response_(timeout_);
    if (!reply) return std::nullopt;
    if (!reply->empty() && (*reply)[0] == '#') {
        if (codec::is_ack_reply(*reply)) return std::nullopt;
        throw Error("Command failed: " + error_message_for_code_(*reply));
    }
    return reply;
}

std::optional<std::string> SLCAN::read_response_(std::optional<double> timeout) {
    const double seconds = timeout.value_or(timeout_);
    std::unique_lock lock(reply_mutex_);
    // A link that goes down ends the wait: no reply can come any more.
    const auto ready = [&] { return reply_.has_value() || link_down_.load(); };
    if (unlimited(seconds))
        reply_cv_.wait(lock, ready);
    else if (seconds > 0)
        reply_cv_.wait_until(lock, deadline_after(seconds), ready);
    awaiting_reply_ = false;
    std::optional<std::string> reply = std::move(reply_);
    reply_.reset();
    return reply;
}

std::string SLCAN::error_message_for_code_(const std::string& error_code) {
    return codec::error_message_for_reply(error_code);
}

void SLCAN::parse_version_info_(const std::string& response) {
    auto parsed = codec::parse_version_reply(response);
    if (!parsed) return;
    std::lock_guard lock(state_mutex_);
    version_info_ = std::move(parsed->fields);
    if (parsed->has_version_field) slcan_version_ = parsed->version;
}

void SLCAN::discard_pending_input_() {
    std::unique_lock lock(reply_mutex_);
    discarded_ = false;
    discard_requested_ = true;
    lock.unlock();
    // The receive thread leaves its wait at once and looks.
    if (serial_) serial_->wake();
    lock.lock();
    reply_cv_.wait_for(lock, kDiscardLimit,
                       [&] { return discarded_ || link_down_.load() || !receive_running_.load(); });
    discard_requested_ = false;
    reply_.reset();
}

// ---- Frames ---------------------------------------------------------------------

void SLCAN::send_frame(std::uint32_t can_id, const std::vector<std::uint8_t>& data, bool extended, bool remote,
                       bool is_fd, bool brs, std::optional<int> marker) {
    if (!is_open_) throw Error("CAN adapter is not open");
    std::string line;
    const codec::FrameOut frame{can_id, data, extended, remote, is_fd, brs, marker};
    const auto error = codec::encode_frame_line(frame, line);
    if (error != codec::EncodeError::none) throw Error(std::string(codec::encode_error_text(error)));
    // An acknowledged frame is flow-controlled by its acknowledgement; any
    // other waits for the bus to be free of the frames written before it.
    if (!(enable_feedback_ && !legacy_)) {
        if (link_down_) throw Error(link_down_text_());
        pace_frame_(codec::frame_wire_time_ns(frame, arbitration_bitrate_, data_bitrate_.value_or(0)));
    }
    send_command_(line);
}

void SLCAN::pace_frame_(std::int64_t wire_time_ns) {
    // An absolute schedule: a frame goes out once the bus is free of the
    // previous one, or at once on an idle bus. Waking late does not push the
    // schedule back, so the bus stays full through a burst.
    std::lock_guard lock(pace_mutex_);
    const auto now = std::chrono::steady_clock::now();
    const auto start = std::max(now, bus_free_at_);
    if (start > now) std::this_thread::sleep_until(start);
    bus_free_at_ = start + std::chrono::nanoseconds(wire_time_ns);
}

std::optional<RecvCanFrame> SLCAN::receive_frame(std::optional<double> timeout) {
    bool taken = false;
    return receive_frame(timeout, SIZE_MAX, taken);
}

std::optional<RecvCanFrame> SLCAN::receive_frame(std::optional<double> timeout, std::size_t capacity, bool& taken) {
    taken = false;
    std::unique_lock lock(queue_mutex_);
    const auto ready = [&] { return !receive_queue_.empty() || !receive_running_.load(); };
    // An empty queue with no time to wait is answered at once, without a
    // timed wait that has already expired.
    if (!ready()) {
        if (!timeout || unlimited(*timeout))
            queue_cv_.wait(lock, ready);
        else if (*timeout > 0)
            queue_cv_.wait_until(lock, deadline_after(*timeout), ready);
    }
    if (receive_queue_.empty()) return std::nullopt;
    if (receive_queue_.front().data.size() > capacity) return receive_queue_.front();
    RecvCanFrame frame = std::move(receive_queue_.front());
    receive_queue_.pop_front();
    taken = true;
    return frame;
}

// ---- Link down ------------------------------------------------------------------

void SLCAN::mark_link_down_(std::string cause) {
    {
        // Under the queue lock, like a stop: a receiver that has just found
        // the queue empty cannot miss the wake-up.
        std::lock_guard lock(queue_mutex_);
        // The first cause stands (the receive thread and a sender may both find the port gone).
        if (!link_down_) link_down_cause_ = std::move(cause);
        link_down_ = true;
        receive_running_ = false;
    }
    queue_cv_.notify_all();
    {
        std::lock_guard lock(reply_mutex_);
    }
    reply_cv_.notify_all();
}

std::string SLCAN::link_down_text_() {
    std::lock_guard lock(queue_mutex_);
    return "Link down: " + link_down_cause_;
}

std::optional<std::string> SLCAN::link_down_report() {
    if (!link_down_) return std::nullopt;
    return link_down_text_();
}

// ---- Receive thread -------------------------------------------------------------

void SLCAN::start_receive_thread_() {
    if (receive_running_) return;
    {
        std::lock_guard lock(queue_mutex_);
        receive_running_ = true;
    }
    worker_alive_ = std::make_shared<WorkerRun>(WorkerState::running);
    receive_thread_ = std::thread(&SLCAN::receive_worker_, this, worker_alive_);
}

void SLCAN::stop_receive_thread_() {
    {
        // Cleared under the lock so that a receiver that has just found the
        // queue empty cannot miss the wake-up.
        std::lock_guard lock(queue_mutex_);
        receive_running_ = false;
    }
    queue_cv_.notify_all();
    if (worker_alive_) worker_alive_->store(WorkerState::stopped);
    if (serial_) serial_->wake();
    if (receive_thread_.joinable()) {
        // From a callback the thread cannot join itself: it is let go and leaves
        // on its own as soon as the callback returns.
        if (receive_thread_.get_id() == std::this_thread::get_id()) {
            if (worker_alive_) worker_alive_->store(WorkerState::let_go);
            receive_thread_.detach();
        } else {
            receive_thread_.join();
        }
    }
    worker_alive_.reset();
}

void SLCAN::receive_worker_(std::shared_ptr<WorkerRun> alive) {
    codec::LineSplitter splitter;
    std::array<std::uint8_t, kReadChunk> buffer;
    // `alive` is checked before every use of the engine: once it is no longer
    // running the engine may already be gone (destroyed from a callback).
    while (*alive == WorkerState::running) {
        SerialPort* port = serial_.get();
        if (!port || !port->is_open()) return;
        if (discard_requested_.load()) {
            std::lock_guard lock(reply_mutex_);
            if (discard_requested_ && port->bytes_available() == 0) {
                discard_requested_ = false;
                discarded_ = true;
                reply_cv_.notify_all();
            }
        }
        SerialPort::ReadResult read = port->read_available(buffer.data(), buffer.size(), kIdleWaitMs);
        if (!read.failure.empty()) {
            // Nothing more can come from this port: stop here rather than
            // spin on a descriptor that reports the same failure for ever.
            mark_link_down_(std::move(read.failure));
            return;
        }
        const std::size_t n = read.count;
        if (n == 0) continue;
        bool stopped = false;
        splitter.feed(std::span<const std::uint8_t>(buffer.data(), n), [&](std::string_view line) {
            if (*alive != WorkerState::running) {
                stopped = true;
                return false;
            }
            try {
                process_response_(line);
            } catch (...) {
                // A line that fails (a callback that throws, a lock failure) is dropped.
            }
            if (*alive != WorkerState::running) {
                stopped = true;
                return false;
            }
            return true;
        });
        if (stopped) {
            // Stopped by a disconnect on another thread, which waits for this
            // one: the frames read so far are still queued. Let go by a
            // callback, the engine may be gone: nothing of it is touched.
            if (*alive == WorkerState::stopped) flush_frames_();
            return;
        }
        // The frames of this read are handed to the queue together: a
        // receiver is woken once per read, not once per frame.
        flush_frames_();
    }
}

void SLCAN::flush_frames_() {
    if (pending_frames_.empty()) return;
    {
        std::lock_guard lock(queue_mutex_);
        for (RecvCanFrame& frame : pending_frames_) receive_queue_.push_back(std::move(frame));
    }
    pending_frames_.clear();
    queue_cv_.notify_all();
}

void SLCAN::process_response_(std::string_view raw_line) {
    const std::string_view line = codec::strip_line_end(raw_line);
    {
        std::lock_guard lock(reply_mutex_);
        if (awaiting_reply_ && !reply_ && codec::answers_command(raw_line, awaiting_version_)) {
            // Frames that came before the reply are queued before the command
            // that waits for it goes on.
            flush_frames_();
            reply_ = std::string(raw_line);
            reply_cv_.notify_all();
            return;
        }
    }
    switch (codec::classify_line(raw_line)) {
        case codec::LineKind::reply:
            return;  // an answer nobody waits for (any more)
        case codec::LineKind::frame: {
            const auto decoded = codec::decode_frame_line(line);
            if (!decoded) return;
            RecvCanFrame frame = to_record(*decoded);
            if (!on_frame_received) {
                pending_frames_.push_back(std::move(frame));
                return;
            }
            // With a callback each frame is queued before its callback runs.
            pending_frames_.push_back(frame);
            flush_frames_();
            // The callback is copied: it may destroy the engine, and with it the member.
            const auto callback = on_frame_received;
            callback(frame);
            return;
        }
        case codec::LineKind::error_report: {
            const auto fields = codec::parse_error_line(line);
            if (fields && on_error_received) {
                flush_frames_();  // a callback may end the engine: nothing read stays behind
                const auto callback = on_error_received;
                callback(ErrorReport{fields->bus_status, fields->protocol_error, fields->firmware_flags,
                                     fields->tx_errors, fields->rx_errors});
            }
            return;
        }
        case codec::LineKind::debug:
            if (on_debug_message) {
                flush_frames_();
                const auto callback = on_debug_message;
                callback(std::string(line.substr(1)));
            }
            return;
        case codec::LineKind::bus_load: {
            const auto load = codec::parse_bus_load_line(line);
            if (load && on_bus_load) {
                flush_frames_();
                const auto callback = on_bus_load;
                callback(*load);
            }
            return;
        }
        case codec::LineKind::echo_marker: {
            const auto marker = codec::parse_echo_marker_line(line);
            if (marker && on_tx_echo) {
                flush_frames_();
                const auto callback = on_tx_echo;
                callback(*marker);
            }
            return;
        }
        case codec::LineKind::other:
            return;
    }
}

}  // namespace slcan
