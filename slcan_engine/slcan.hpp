// slcan.hpp: slcan::SLCAN, the native engine that drives a USB serial CAN FD
// adapter over the SLCAN text protocol, with its receive thread and frame queue.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace slcan {

class SerialPort;

// Every failure of the engine (English messages; the adapter's refusals carry
// its Chinese error texts). Port failures are std::runtime_error.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// How the CAN channel is opened.
enum class Mode { NORMAL = 0, SILENT = 1, INTERNAL_LOOPBACK = 2, EXTERNAL_LOOPBACK = 3 };

// A received frame. `can_dlc` is the DLC code (0..15 CAN FD, 0..9 classic),
// `data.size()` the byte count, `timestamp` host wall-clock ms at parsing.
struct RecvCanFrame {
    std::int64_t timestamp = 0;
    std::uint32_t can_id = 0;
    std::int32_t can_dlc = 0;
    std::int32_t eff = 0;
    std::int32_t rtr = 0;
    std::vector<std::uint8_t> data;
    bool is_fd = false;
    bool brs = false;
    bool esi = false;
};

// An adapter error report ("E" line): status characters as received, three counters.
struct ErrorReport {
    char bus_status = 0;
    char protocol_error = 0;
    int firmware_flags = 0;
    int tx_errors = 0;
    int rx_errors = 0;
};

// The engine. Commands are written from the caller's thread (callers
// serialise connect, disconnect, settings and sends on one engine); while
// connected one receive thread is the only reader of the port: it queues
// frames, runs the callbacks (no engine lock held) and hands reply lines to a
// command that waits for one. receive_frame may run on other threads.
// The receive thread's run state, shared with it: running; stopped (the
// engine joins the thread); let go (stopped from the thread itself, by a
// callback, so the engine may be gone already).
enum class WorkerState { running, stopped, let_go };
using WorkerRun = std::atomic<WorkerState>;

class SLCAN {
public:
    // Callbacks run by the receive thread; set them before connect.
    std::function<void(const RecvCanFrame&)> on_frame_received;
    std::function<void(const ErrorReport&)> on_error_received;
    std::function<void(const std::string&)> on_debug_message;
    std::function<void(int)> on_bus_load;
    std::function<void(int)> on_tx_echo;

    // Stores the settings; opens nothing and checks nothing. `timeout` (s) is
    // the wait for a reply and both port time-outs.
    SLCAN(std::string port, int tty_baudrate, int arbitration_bitrate, std::optional<int> data_bitrate,
          double timeout, bool enable_feedback);
    // Disconnects, swallowing every failure. May run on the receive thread (from
    // a callback): the thread then ends without being joined.
    ~SLCAN();
    SLCAN(const SLCAN&) = delete;
    SLCAN& operator=(const SLCAN&) = delete;

    // Opens the port ("Failed to connect: " + port message), initialises the
    // adapter and starts the receive thread; a failure after the port opened
    // is rethrown unchanged with everything closed again.
    void connect();
    // Stops the receive thread, closes the channel and the port; never throws.
    // Also the way out of a link that went down (see link_down()).
    void disconnect();
    bool is_connected() const noexcept { return is_connected_.load(); }

    // A link whose port hung up or failed for good (end of file, EIO, ENXIO,
    // POLLHUP/POLLERR; on Windows a removed device) is down: the receive
    // thread has stopped, every waiting receive_frame has returned, later ones
    // return at once once the queue is empty, and commands and sends fail with
    // "Link down: " + the cause, until disconnect and the next connect.
    bool link_down() const noexcept { return link_down_.load(); }
    // "Link down: " + the cause while the link is down, else nothing.
    std::optional<std::string> link_down_report();

    void open_adapter(Mode mode);
    void close_adapter();
    // "S"/"Y" + the rate's code; throws "Unsupported ... bitrate: " + value.
    void set_arbitration_bitrate(int bitrate);
    void set_data_bitrate(int bitrate);

    // Adapter settings; all but auto retransmission need a reported protocol
    // version of 100 or more (else Error with the setting's message).
    void set_custom_arbitration_bitrate(int prescaler, int seg1, int seg2, int sjw);
    void set_custom_data_bitrate(int prescaler, int seg1, int seg2, int sjw);
    void set_filter(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& filters);
    void clear_filter();
    void enable_bus_load_report(int interval_ms);
    void enable_debug_messages(bool enable);
    void enable_error_reporting(bool enable);
    void enable_tx_echo_marker(bool enable);
    void enable_auto_retransmission(bool enable);

    // Writes one frame line. Throws "CAN adapter is not open", the length
    // messages, an identifier or marker out of its field, or what the command
    // writer throws. When nothing acknowledges frames (feedback off, or an
    // adapter without feedback mode), frames are paced to their time on the
    // wire, so that a burst never outruns the bus behind the adapter's queue.
    void send_frame(std::uint32_t can_id, const std::vector<std::uint8_t>& data, bool extended, bool remote,
                    bool is_fd, bool brs, std::optional<int> marker = std::nullopt);
    // The oldest queued frame; waits without limit (nullopt or an infinite
    // timeout) or at most `timeout` seconds for one (zero or less only looks),
    // and returns nothing when the wait ends empty or the receive thread stops.
    std::optional<RecvCanFrame> receive_frame(std::optional<double> timeout);
    // As receive_frame, but a frame whose payload is longer than `capacity`
    // stays at the head of the queue: it is returned as a copy and `taken` is false.
    std::optional<RecvCanFrame> receive_frame(std::optional<double> timeout, std::size_t capacity, bool& taken);

    static std::int64_t now_ms_();

private:
    std::optional<std::string> send_command_(const std::string& command,
                                             std::optional<bool> wait_feedback = std::nullopt);
    std::optional<std::string> read_response_(std::optional<double> timeout);
    static std::string error_message_for_code_(const std::string& error_code);
    void parse_version_info_(const std::string& response);
    bool version_gate_() const;
    void require_version_(const char* message) const;
    void initialize_();
    void start_receive_thread_();
    void stop_receive_thread_();
    void discard_pending_input_();
    void pace_frame_(std::int64_t wire_time_ns);
    void mark_link_down_(std::string cause);
    std::string link_down_text_();
    void receive_worker_(std::shared_ptr<WorkerRun> alive);
    // Moves the frames parsed so far into the queue and wakes the receivers.
    void flush_frames_();
    void process_response_(std::string_view line);

    std::string port_;
    int tty_baudrate_;
    int arbitration_bitrate_;
    std::optional<int> data_bitrate_;
    double timeout_;
    bool enable_feedback_;
    std::unique_ptr<SerialPort> serial_;
    std::atomic<bool> is_connected_{false};
    std::atomic<bool> is_open_{false};
    // Set by the initialisation when the adapter reported no version of 100 or
    // more: such firmware acknowledges nothing, so no command waits for a reply.
    std::atomic<bool> legacy_{false};

    // Set by the receive thread when the port failed for good; cleared by connect.
    std::atomic<bool> link_down_{false};
    std::string link_down_cause_;        // guarded by queue_mutex_

    // Pacing of frames that nothing acknowledges: when the bus, as counted
    // from the frames written so far, is free again.
    std::mutex pace_mutex_;
    std::chrono::steady_clock::time_point bus_free_at_{};

    mutable std::mutex state_mutex_;
    std::optional<int> slcan_version_;
    std::map<std::string, std::string> version_info_;

    std::thread receive_thread_;
    std::atomic<bool> receive_running_{false};
    // Per-thread run flag: the receive thread keeps its own reference, so it
    // can leave safely even after the engine was destroyed from a callback.
    std::shared_ptr<WorkerRun> worker_alive_;

    std::mutex queue_mutex_;
    std::deque<RecvCanFrame> receive_queue_;
    std::condition_variable queue_cv_;
    // Frames of the current read, not yet queued (receive thread only).
    std::vector<RecvCanFrame> pending_frames_;

    // Reply hand-over from the receive thread to a command that waits.
    std::mutex reply_mutex_;
    std::condition_variable reply_cv_;
    bool awaiting_reply_ = false;
    bool awaiting_version_ = false;  // the waiting command is "V"
    std::optional<std::string> reply_;
    // Discarding pending input: the receive thread reports, at the start of
    // its next pass after the request, once no input is waiting any more, so
    // that everything that had come before the request has been read.
    std::atomic<bool> discard_requested_{false};
    bool discarded_ = false;  // guarded by reply_mutex_
};

}  // namespace slcan
