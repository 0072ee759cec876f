// slcan/frames.cpp: the RecvCanFrame record, and frame lines: building one
// from send_frame's arguments and turning a received one into a record.
#include "common.hpp"

#include <algorithm>
#include <vector>

namespace hand::slcan_module {

// The record stores its arguments as given, with no checks; parse_can_frame passes eff and rtr as
// 0 or 1 and the FD flags as bools.
void frame_init(nb::handle self, nb::handle timestamp, nb::handle can_id, nb::handle can_dlc, nb::handle eff,
                nb::handle rtr, nb::handle data, nb::handle is_fd, nb::handle brs, nb::handle esi) {
    self.attr("timestamp") = timestamp;
    self.attr("can_id") = can_id;
    self.attr("can_dlc") = can_dlc;
    self.attr("eff") = eff;
    self.attr("rtr") = rtr;
    self.attr("data") = data;
    self.attr("is_fd") = is_fd;
    self.attr("brs") = brs;
    self.attr("esi") = esi;
}

// A sample of the output: "[1712345678901]: CAN, id:0x7F1, len:2, eff:0, rtr:0, data:['0x1',
// '0xff']". The id is formatted as upper-case hex, while each data byte goes through hex() and so
// comes out in lower case.
nb::str frame_str(nb::handle self) {
    nb::object builtins = import("builtins");
    nb::list items;
    for (nb::handle byte : self.attr("data")) items.append(builtins.attr("hex")(byte));
    std::string out = "[" + pg::str_of(self.attr("timestamp")) + "]: " +
                      (truthy(self.attr("is_fd")) ? "CANFD" : "CAN") + ", id:0x" +
                      pg::str_of(builtins.attr("format")(self.attr("can_id"), "X")) +
                      ", len:" + pg::str_of(self.attr("can_dlc")) + ", eff:" + pg::str_of(self.attr("eff")) +
                      ", rtr:" + pg::str_of(self.attr("rtr")) + ", data:" + pg::str_of(items);
    return text_value(out);
}

namespace {

// The data must be a list exactly, not a subclass; bool items pass the int check. An int too large
// for long long reads as -1 and is refused by the 0..255 check.
std::vector<std::uint8_t> data_bytes(nb::handle data) {
    if (!PyList_CheckExact(data.ptr())) pg::raise_type(data, "data", "list");
    std::vector<std::uint8_t> bytes;
    bytes.reserve(std::size_t(PyList_GET_SIZE(data.ptr())));
    for (nb::handle item : nb::borrow<nb::list>(data)) {
        if (!PyLong_Check(item.ptr())) pg::raise_type(item, "data item", "int");
        const long long value = int_value(item);
        if (value < 0 || value > 255) pg::raise(PyExc_ValueError, "data bytes must be between 0 and 255");
        bytes.push_back(std::uint8_t(value));
    }
    return bytes;
}

// An adapter that acknowledges nothing gives no flow control: its transmit
// queue is small and drains at the bus's pace, and what finds it full is lost
// without a word. Such a frame is written on an absolute schedule: its own
// time on the wire after the previous frame's write (at once on an idle bus),
// so a burst never outruns the bus and a late wake-up is made up, not added.
void pace_unacknowledged(nb::handle self, Link& link, const codec::FrameOut& frame) {
    // Without a data bit rate the nominal rate is used for both phases. Both rates are clamped
    // into 0..1e9 before they are narrowed to int for the codec.
    nb::object data_rate = self.attr("data_bitrate");
    const std::int64_t nominal = pg::integer(self.attr("arbitration_bitrate"), "arbitration_bitrate");
    const std::int64_t data = data_rate.is_none() ? nominal : pg::integer(data_rate, "data_bitrate");
    auto clamp = [](std::int64_t rate) { return int(std::clamp<std::int64_t>(rate, 0, 1'000'000'000)); };
    const std::int64_t wire_ns = codec::frame_wire_time_ns(frame, clamp(nominal), clamp(data));
    // A non-positive wire time skips pacing and leaves the schedule untouched.
    if (wire_ns <= 0) return;
    const auto now = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point write_at;
    {
        std::lock_guard lock(link.pace_mutex);
        // Suppose the previous frame was due at 10.0 ms and this frame takes 0.5 ms on the wire.
        // At now = 10.2 ms it is due at 10.5 ms and the thread sleeps 0.3 ms. At now = 12 ms it is
        // written at once. The slot is reserved under the lock before sleeping, so concurrent
        // senders line up behind it.
        write_at = std::max(now, link.last_paced_write + std::chrono::nanoseconds(wire_ns));
        link.last_paced_write = write_at;
    }
    // The sleep runs with the GIL released, and it is skipped once the interpreter is exiting.
    if (write_at > now && !pg::exiting()) pg::released([&] { std::this_thread::sleep_until(write_at); });
}

}  // namespace

void send_frame(nb::handle self, nb::handle can_id_arg, nb::handle data_arg, nb::handle extended_arg,
                nb::handle remote_arg, nb::handle is_fd_arg, nb::handle brs_arg, nb::handle marker_arg) {
    std::int64_t can_id = pg::integer(can_id_arg, "can_id");
    if (!PyList_CheckExact(data_arg.ptr())) pg::raise_type(data_arg, "data", "list");
    bool extended = truthy(extended_arg), remote = truthy(remote_arg), is_fd = truthy(is_fd_arg),
         brs = truthy(brs_arg);
    std::optional<std::int64_t> marker = pg::integer_or_none(marker_arg, "marker");
    // The argument types are checked before the adapter's open state, so a bad argument fails the
    // same way whether or not the adapter is open.
    if (!truthy(self.attr("is_open"))) raise_slcan("CAN adapter is not open");

    // The length limit uses the list size, before the items themselves are converted.
    const std::size_t n = std::size_t(PyList_GET_SIZE(data_arg.ptr()));
    if (is_fd && n > codec::kMaxFdPayload)
        pg::raise(PyExc_ValueError, std::string(codec::encode_error_text(codec::EncodeError::fd_too_long)));
    if (!is_fd && n > codec::kMaxClassicPayload)
        pg::raise(PyExc_ValueError, std::string(codec::encode_error_text(codec::EncodeError::classic_too_long)));
    std::vector<std::uint8_t> data = data_bytes(data_arg);
    if (can_id < 0) pg::raise(PyExc_ValueError, "CAN id cannot be negative");

    codec::FrameOut frame;
    // Ids above 32 bits saturate to 0xFFFFFFFF rather than wrapping, and encode_frame_line decides
    // whether the id fits the frame type.
    frame.can_id = can_id > 0xFFFFFFFFLL ? 0xFFFFFFFFu : std::uint32_t(can_id);
    frame.data = data;
    frame.extended = extended;
    frame.remote = remote;
    frame.is_fd = is_fd;
    frame.brs = brs;
    // The marker is clamped before it is narrowed to int, so a huge value cannot wrap around into
    // a small one.
    if (marker) frame.marker = int(std::clamp<std::int64_t>(*marker, -1, 256));
    std::string line;
    if (auto error = codec::encode_frame_line(frame, line); error != codec::EncodeError::none)
        pg::raise(PyExc_ValueError, std::string(codec::encode_error_text(error)));

    pg::Logger log = logger();
    // `sent` is only used for logging: it is the payload length n, or the padded CAN FD length.
    std::size_t sent = n;
    if (is_fd) {
        // A non-negative DLC means n is already a valid CAN FD length.
        if (codec::dlc_for_size(n) >= 0) {
            if (log.enabled(pg::DEBUG))
                log.debug("send_frame111111: 数据长度=" + std::to_string(n) +
                          " 字节, 对应 DLC=" + std::to_string(codec::dlc_for_size(n)));
        } else {
            // Padded with zero bytes up to the next valid CAN FD length; no byte is dropped.
            sent = codec::fd_size_at_least(n);
            log.warning("send_frame22222: 数据长度 " + std::to_string(n) + " 不在有效列表中，使用最接近的长度 " +
                        std::to_string(sent));
            if (log.enabled(pg::DEBUG))
                log.debug("send_frame33333: 调整后数据长度=" + std::to_string(sent) +
                          " 字节, 对应 DLC=" + std::to_string(codec::dlc_for_size(sent)));
        }
    } else if (log.enabled(pg::DEBUG)) {
        log.debug("send_frame44444: 数据长度=" + std::to_string(n) + " 字节, 对应 DLC=" + std::to_string(n));
    }
    Link& link = link_of(self);
    // Pacing applies only when replies are not awaited, meaning feedback is off or the firmware is
    // legacy. It happens before the write, so the line goes out at its scheduled time.
    if (!(truthy(self.attr("enable_feedback")) && !link.legacy.load())) pace_unacknowledged(self, link, frame);
    // The line is written through the `_send_command` attribute, so an override on the instance or
    // a subclass is used.
    self.attr("_send_command")(text_value(line));
    if (log.enabled(pg::DEBUG))
        log.debug("Sent frame: ID=0x" + upper_hex(std::uint64_t(can_id)) + ", len=" + std::to_string(sent) +
                  ", type=" + line.substr(0, 1));
}

nb::object parse_can_frame(nb::handle, nb::handle frame_str) {
    std::string line = pg::text(frame_str, "frame_str");
    // A line shorter than two characters, or one that decode_frame_line rejects, gives None
    // instead of raising.
    if (line.size() < 2) return nb::none();
    pg::Logger log = logger();
    const bool debug = log.enabled(pg::DEBUG);
    if (debug) log.debug("_parse_can_frame: 收到原始字符串: " + repr_of(text_value(line)));
    auto decoded = codec::decode_frame_line(line);
    if (!decoded) return nb::none();
    const codec::FrameIn& in = *decoded;

    // In a line that has decoded, the DLC character follows the type letter and the 3 or 8 id
    // digits, which puts it at index 4 or 9. It is read only for the debug output.
    const char dlc_char = line[in.eff ? 9 : 4];
    if (debug) {
        if (in.is_fd)
            log.debug(std::string("_parse_can_frame: CAN FD模式, DLC字符='") + dlc_char +
                      "', 数据长度=" + std::to_string(in.size) + " 字节");
        else
            log.debug(std::string("_parse_can_frame: DLC字符='") + dlc_char + "', 解析为 DLC=" + std::to_string(in.can_dlc));
    }

    nb::list data;
    for (std::size_t i = 0; i < in.size; ++i) data.append(in.data[i]);
    // The time stamp is wall-clock milliseconds since the epoch, taken when the line is parsed.
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const long long millis = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    // The record type is looked up on the module at each call, so a type that has been replaced
    // there is the one built.
    return mod().attr("RecvCanFrame")(millis, in.can_id, in.can_dlc, int(in.eff), int(in.rtr), data,
                                      nb::bool_(in.is_fd), nb::bool_(in.brs), nb::bool_(in.esi));
}

}  // namespace hand::slcan_module
