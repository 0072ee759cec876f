// tavuhand/motor/reassembly.cpp: Motor's receive buffer: the workers append
// what they read, and each append runs one reassembly pass that cuts the
// buffer into frames, drops malformed stretches, trims it to its limit and
// turns the frames into responses (pass_decoder.hpp, response_sink.hpp).
#include "motor.hpp"
#include "pass_decoder.hpp"
#include "python_values.hpp"
#include "response_sink.hpp"
#include "pyglue/worker.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "motorbus/frame.hpp"
#include "motorbus/frame_search.hpp"

namespace hand::tavuhand::motor {

namespace {

namespace mb = hand::motorbus;
using shared::bytearray_span;
using shared::bytes_span;
using shared::to_bytes;

// Looks up `receive_buffer` on the motor each time it is called, so a replaced attribute is picked
// up. Anything that fails `PyByteArray_Check` raises a type error naming the attribute instead of
// being used as a buffer.
nb::bytearray receive_buffer_of(nb::handle self) {
    nb::object buffer = self.attr("receive_buffer");
    if (!PyByteArray_Check(buffer.ptr())) pg::raise_type(buffer, "receive_buffer", "bytearray");
    return nb::borrow<nb::bytearray>(buffer);
}

// Deletes the first `count` bytes in place, so every holder of the same bytearray sees the shorter
// buffer. A count of zero skips the Python call.
void drop_front(nb::handle buffer, std::size_t count) {
    if (count && PySequence_DelSlice(buffer.ptr(), 0, Py_ssize_t(count)) != 0) throw nb::python_error();
}

// Seconds on the monotonic clock: the time of the last periodic trim is kept
// in this unit on the motor.
double monotonic_now() {
    // Only differences between readings are used, so the steady clock's arbitrary epoch does not
    // matter.
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// ---------------------------------------------------------------------------
// Trimming.

void periodic_resync_locked(nb::handle self) {
    // `!(interval > 0)` also rejects NaN, so a zero, negative or NaN interval turns the periodic
    // trim off.
    double interval = pg::real(self.attr("receive_buffer_trim_interval"), "receive_buffer_trim_interval");
    if (!(interval > 0)) return;
    double now = monotonic_now();
    if (now - pg::real(self.attr("_last_receive_buffer_trim_ts"), "_last_receive_buffer_trim_ts") < interval) return;
    // The timestamp is stored before the buffer is examined, so a pass that finds an empty buffer
    // still uses up this interval.
    self.attr("_last_receive_buffer_trim_ts") = now;
    nb::bytearray buffer = receive_buffer_of(self);
    auto data = bytearray_span(buffer);
    // The span reads the bytearray's storage directly. It is only read before `drop_front` moves
    // that storage.
    if (data.empty()) return;
    auto head = mb::find_head(data);
    std::int64_t cap = pg::integer(self.attr("max_receive_buffer_size"), "max_receive_buffer_size");
    nb::object log = shared::logger().object();
    // A head at offset 0 needs no trim. A buffer that has a head but is over the cap is left for
    // `enforce_max_locked`.
    if (head && *head > 0) {
        drop_front(buffer, *head);
        log.attr("debug")("接收缓冲区定期清理: 丢弃帧头前 %d 字节无效前缀", *head);
    } else if (!head && std::int64_t(data.size()) > cap) {
        std::int64_t frame_len = pg::integer(self.attr("STD_FRAME_LEN"), "STD_FRAME_LEN");
        // Example: STD_FRAME_LEN 20 gives max(80, 512) = 512, which is then limited to the cap.
        // With a cap of 4096 and 5000 buffered bytes, 4488 oldest bytes are dropped.
        std::int64_t keep = std::min(std::max<std::int64_t>(4 * frame_len, 512), cap);
        std::int64_t dropped = std::int64_t(data.size()) - keep;
        drop_front(buffer, std::size_t(dropped));
        log.attr("warning")("接收缓冲区无有效帧头且超过上限，定期丢弃最旧 %d 字节，保留尾部 %d 字节", dropped, keep);
    }
}

// Runs after the pass has cut its frames and trims whatever is still above
// `max_receive_buffer_size`.
void enforce_max_locked(nb::handle self) {
    nb::bytearray buffer = receive_buffer_of(self);
    auto data = bytearray_span(buffer);
    std::int64_t n = std::int64_t(data.size());
    std::int64_t cap = pg::integer(self.attr("max_receive_buffer_size"), "max_receive_buffer_size");
    if (n <= cap) return;
    nb::object log = shared::logger().object();
    // The search is told that at least n − cap bytes must go. A head found this way lets the
    // buffer start on a frame boundary, and the log reports the n − head bytes that remain.
    auto head = mb::find_last_head(data, std::size_t(n - cap));
    if (head) {
        drop_front(buffer, *head);
        log.attr("warning")("接收缓冲区长度 %d 超过上限 %d，已截断至 %d 字节", n, cap, n - std::int64_t(*head));
    } else {
        // With no head, exactly the last `cap` bytes stay. For example, n = 5000 and cap = 4096
        // drops 904.
        drop_front(buffer, std::size_t(n - cap));
        log.attr("warning")("接收缓冲区长度 %d 超过上限 %d 且无帧头，已保留尾部 %d 字节", n, cap, cap);
    }
}

// ---------------------------------------------------------------------------
// The reassembly pass.

void process_receive_buffer(nb::handle self) {
    // The lock stays held until the function returns, so decoding, queueing and callbacks all run
    // under `buffer_lock`.
    pg::HeldLock held(self.attr("buffer_lock"));
    pg::Logger log = shared::logger();
    bool debug = log.enabled(pg::DEBUG);

    // Called through `self`, so an override on the instance or a subclass runs instead. The buffer
    // is fetched only after this call because it may have shortened the buffer.
    self.attr("_receive_buffer_periodic_resync_locked")();
    nb::bytearray buffer = receive_buffer_of(self);
    auto data = bytearray_span(buffer);
    mb::FrameCut cut = mb::cut_frames(data);

    std::vector<nb::bytes> frames;
    frames.reserve(cut.frames.size());
    // Each frame is copied into its own bytes object before trimming. Trimming moves the bytearray
    // storage that `data` points into.
    for (std::size_t offset : cut.frames) frames.push_back(to_bytes(data.subspan(offset, mb::kFrameSize)));
    if (debug) {
        for (auto [begin, end] : cut.dropped)
            log.debug("丢弃长度异常的数据段 (" + std::to_string(end - begin) +
                      " 字节): " + pg::hex_dump(data.subspan(begin, end - begin)));
    }

    std::size_t keep_from = cut.keep_from;
    // Without a head, `keep_from` is replaced by the start of the last `cap` bytes. For example,
    // 5000 bytes with a cap of 4096 keeps from offset 904.
    if (cut.no_head) {
        std::int64_t cap = pg::integer(self.attr("max_receive_buffer_size"), "max_receive_buffer_size");
        if (std::int64_t(data.size()) > cap) {
            keep_from = data.size() - std::size_t(cap);
            log.object().attr("warning")("接收缓冲区无帧头且超过上限，仅保留最后 %d 字节", cap);
        }
    }
    drop_front(buffer, keep_from);
    // The cut alone may still leave more than the cap, for example a long tail after the last
    // head.
    self.attr("_receive_buffer_enforce_max_locked")();

    if (!frames.empty()) {
        shared::ResponseSink sink(self.attr("response_queue"));
        nb::object callbacks = self.attr("response_callbacks");
        // One decoder serves every frame of this pass.
        shared::PassDecoder decoder(self, log);
        for (const nb::bytes& frame : frames) {
            if (debug) {
                log.debug("处理完整帧: " + pg::hex_dump(bytes_span(frame)));
            }
            // Every response the decoder produces for a frame is passed to `deliver`, together
            // with the queue sink and the callbacks.
            decoder.decode(frame, [&](nb::handle response, nb::handle kind) {
                shared::deliver(sink, callbacks, response, kind, log);
            });
        }
    }

    if (debug) {
        // Fetched again because trimming left the earlier span stale.
        buffer = receive_buffer_of(self);
        auto rest = bytearray_span(buffer);
        std::int64_t preview = pg::integer(self.attr("_receive_buffer_debug_preview"), "_receive_buffer_debug_preview");
        if (!rest.empty()) {
            // A negative preview counts as 0. Example: preview 32 with 50 bytes left shows 32
            // bytes and takes the "..." branch, since 50 > 32.
            std::size_t shown = std::min<std::size_t>(rest.size(), std::size_t(std::max<std::int64_t>(preview, 0)));
            std::string head_hex = pg::hex_dump(rest.first(shown));
            if (std::int64_t(rest.size()) > preview)
                log.object().attr("debug")("缓冲区剩余不完整数据: %s ... (共 %d 字节)", head_hex, rest.size());
            else
                log.object().attr("debug")("缓冲区剩余不完整数据: %s (长度: %d)", head_hex, rest.size());
        }
    }
}

// ---------------------------------------------------------------------------
// Buffer operations.

void clear_receive_buffer(nb::handle self) {
    pg::HeldLock held(self.attr("buffer_lock"));
    nb::bytearray buffer = receive_buffer_of(self);
    // Deleting the whole contents keeps the same bytearray object rather than assigning a new one.
    drop_front(buffer, std::size_t(PyByteArray_Size(buffer.ptr())));
    shared::logger().info("接收缓冲区已清空");
}

nb::dict get_buffer_status(nb::handle self) {
    // Holding the buffer lock keeps the size reading consistent with the configured limits read
    // alongside it.
    pg::HeldLock held(self.attr("buffer_lock"));
    nb::dict status;
    status["receive_buffer_size"] = nb::len(nb::object(self.attr("receive_buffer")));
    status["max_receive_buffer_size"] = self.attr("max_receive_buffer_size");
    status["receive_buffer_trim_interval"] = self.attr("receive_buffer_trim_interval");
    // Under the queue's gate: a signal handler's stop may reorder the queue
    // whenever the gate is free (stop_lane.cpp).
    shared::with_gate(self, [&] { status["command_queue_size"] = self.attr("command_queue").attr("qsize")(); });
    status["response_queue_size"] = shared::queue_size(self.attr("response_queue"));
    return status;
}

void configure_receive_buffer(nb::handle self, nb::handle max_size, nb::handle trim_interval_sec,
                              nb::handle debug_preview_bytes) {
    // All three arguments are parsed before the lock is taken and anything is stored, so one bad
    // argument raises with no setting changed.
    auto cap = pg::integer_or_none(max_size, "max_size");
    auto interval = pg::seconds_or_none(trim_interval_sec, "trim_interval_sec");
    auto preview = pg::integer_or_none(debug_preview_bytes, "debug_preview_bytes");
    pg::HeldLock held(self.attr("buffer_lock"));
    // The cap has a floor of 256 and the preview a floor of 8 (for example, max_size 100 becomes
    // 256). The interval is stored unclamped, and zero or less disables periodic trimming.
    if (cap) self.attr("max_receive_buffer_size") = std::max<std::int64_t>(*cap, 256);
    if (interval) self.attr("receive_buffer_trim_interval") = *interval;
    if (preview) self.attr("_receive_buffer_debug_preview") = std::max<std::int64_t>(*preview, 8);
}

}  // namespace

namespace shared {

void append_received(nb::handle self, nb::handle chunk) {
    pg::Logger log = shared::logger();
    if (log.enabled(pg::DEBUG)) log.debug("接收数据: " + pg::hex_dump(bytes_span(chunk)));
    {
        pg::HeldLock held(self.attr("buffer_lock"));
        nb::bytearray buffer = receive_buffer_of(self);
        // `PyBytes_Size` treats `chunk` as a bytes object. Example: with 10 bytes buffered and a
        // 4-byte chunk, the buffer grows to 14 and the copy starts at offset 10.
        if (PyByteArray_Resize(buffer.ptr(), PyByteArray_Size(buffer.ptr()) + PyBytes_Size(chunk.ptr())) != 0)
            throw nb::python_error();
        auto data = bytes_span(chunk);
        std::copy(data.begin(), data.end(),
                  PyByteArray_AsString(buffer.ptr()) + (PyByteArray_Size(buffer.ptr()) - Py_ssize_t(data.size())));
    }
    // Runs after the inner lock is released, since the pass takes `buffer_lock` itself. It
    // processes everything appended so far, including bytes other workers added in between.
    self.attr("_process_receive_buffer")();
}

}  // namespace shared

// The pass reaches the two `_locked` helpers only through the attribute names registered here, so
// the names must match those calls.
void add_reassembly_members(nb::dict& members) {
    members["_receive_buffer_periodic_resync_locked"] =
        pg::method(&periodic_resync_locked, "_receive_buffer_periodic_resync_locked");
    members["_receive_buffer_enforce_max_locked"] =
        pg::method(&enforce_max_locked, "_receive_buffer_enforce_max_locked");
    members["clear_receive_buffer"] = pg::method(&clear_receive_buffer, "clear_receive_buffer");
    members["get_buffer_status"] = pg::method(&get_buffer_status, "get_buffer_status");
    members["configure_receive_buffer"] =
        pg::method(&configure_receive_buffer, "configure_receive_buffer", pg::opt("max_size"),
                   pg::opt("trim_interval_sec"), pg::opt("debug_preview_bytes"));
    members["_process_receive_buffer"] = pg::method(&process_receive_buffer, "_process_receive_buffer");
}

}  // namespace hand::tavuhand::motor
