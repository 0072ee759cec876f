// slcan_box.cpp: the SLCAN box of the CAN bus controller and the choice of
// its engine (the in-process SLCAN or the native engine's SLCANEngine).
#include "can_bridge.hpp"

#include <array>
#include <optional>

namespace hand::can_bridge {

using namespace nb::literals;

namespace {

// CAN FD DLC codes 9 to 15 and the payload lengths they stand for; codes 0 to
// 8 are the length itself.
constexpr std::array<std::size_t, 16> kFdLengths = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};
// Payload limits in bytes for classic CAN and CAN FD frames.
constexpr std::size_t kMaxClassic = 8;
constexpr std::size_t kMaxFd = 64;

// The valid CAN FD length closest to n; at equal distance the smaller one.
std::size_t nearest_fd_length(std::size_t n) {
    // Starting with length 0 at distance n and replacing only on a strictly smaller distance keeps
    // the earlier, smaller length on ties: 10 gives 8 (8 and 12 are both 2 away), 13 gives 12, 15
    // gives 16 and 0 gives 0.
    std::size_t best = kFdLengths[0];
    std::size_t best_distance = n;
    for (std::size_t length : kFdLengths) {
        std::size_t distance = length > n ? length - n : n - length;
        if (distance < best_distance) {
            best = length;
            best_distance = distance;
        }
    }
    return best;
}

// None gives PYTHON and an SLCANBackend member is returned as it is; anything else is matched by
// its str() text, so " Native " and "CPP" give NATIVE, while 1 becomes "1" and is refused.
nb::object normalize_backend(nb::handle value) {
    nb::object backends = global("SLCANBackend");
    if (value.is_none()) return backends.attr("PYTHON");
    if (nb::isinstance(value, backends)) return nb::borrow(value);
    // str.strip().lower() of the value's text form, done by the host so that
    // non-ASCII text folds as it does in Python.
    nb::object folded = nb::str(value).attr("strip")().attr("lower")();
    std::string name = pg::utf8(folded, "slcan_backend");
    if (name == "python" || name == "py") return backends.attr("PYTHON");
    if (name == "native" || name == "cpp" || name == "core" || name == "slcan_engine")
        return backends.attr("NATIVE");
    // The message shows the repr of the value as passed, not its folded text.
    std::string shown = pg::str_of(nb::repr(value));
    pg::raise(PyExc_ValueError, "slcan_backend=" + shown + " 无效，请使用 'python' 或 'native' （别名: cpp / slcan_engine）");
}

// Anything not equal to PYTHON, including the plain text "native", selects SLCANEngine; the engine
// module is imported on every call.
nb::object class_for_backend(nb::handle backend) {
    if (backend.equal(global("SLCANBackend").attr("PYTHON")))
        return pg::from_import("hand.can_utils.slcan", "SLCAN");
    return pg::from_import("hand.can_utils.slcan.slcan_engine_binding", "SLCANEngine");
}

// The engine object is created here but not connected; connect() opens it.
void box_init(nb::handle self, nb::handle channel, nb::handle tty_baudrate, nb::handle arbitration_bitrate,
              nb::handle data_bitrate, nb::handle canfd_mode, nb::handle enable_feedback, nb::handle backend) {
    // Every argument is checked before anything is stored.
    std::string port = pg::text(channel, "channel");
    nb::int_ tty(pg::integer(tty_baudrate, "tty_baudrate"));
    nb::int_ abit(pg::integer(arbitration_bitrate, "arbitration_bitrate"));
    std::optional<std::int64_t> dbit = pg::integer_or_none(data_bitrate, "data_bitrate");
    bool fd = pg::truthy(canfd_mode);
    bool feedback = pg::truthy(enable_feedback);

    // The channel object is stored as passed, after the text check above.
    self.attr("channel") = nb::borrow(channel);
    self.attr("tty_baudrate") = tty;
    self.attr("arbitration_bitrate") = abit;
    // The data bit rate is kept, and handed to the engine, only in FD mode with a rate given;
    // otherwise both get None.
    nb::object stored_dbit = fd && dbit ? nb::object(nb::int_(*dbit)) : nb::none();
    self.attr("data_bitrate") = stored_dbit;
    self.attr("canfd_mode") = fd;
    // Both helpers are looked up in the module dict, so replacements placed there are used.
    nb::object chosen = global("_normalize_slcan_backend")(backend);
    self.attr("slcan_backend") = chosen;
    nb::object engine_class = global("_slcan_class_for_backend")(chosen);
    self.attr("slcan") = engine_class("port"_a = port, "tty_baudrate"_a = tty, "arbitration_bitrate"_a = abit,
                                      "data_bitrate"_a = stored_dbit, "enable_feedback"_a = feedback);
    self.attr("is_connected") = false;
    nb::dict dlc_map;
    // Maps each DLC code to its length, for example 9 to 12 and 15 to 64.
    for (std::size_t code = 0; code < kFdLengths.size(); ++code) dlc_map[nb::int_(code)] = nb::int_(kFdLengths[code]);
    self.attr("canfd_dlc_map") = dlc_map;
}

void box_connect(nb::handle self) {
    // Reconnecting closes the engine first; close always leaves is_connected False.
    if (pg::truthy(self.attr("is_connected"))) self.attr("close")();
    self.attr("slcan").attr("connect")();
    // Set only after the engine's connect returned, so a failing connect leaves the box marked
    // disconnected.
    self.attr("is_connected") = true;
}

void box_close(nb::handle self) {
    // Its destructor runs on every way out of close, a re-raised error included.
    struct MarkClosed {
        nb::handle self;
        ~MarkClosed() {
            // Also on an interruption passing through: the box is not connected afterwards.
            nb::error_scope keep;
            // error_scope keeps any pending error across this attribute store.
            PyObject_SetAttrString(self.ptr(), "is_connected", Py_False);
        }
    } mark{self};
    // Logged after the handler: logging may give up the GIL, and a thread
    // ended there at interpreter exit must not have a caught error left to
    // destroy (its destructor would take the GIL back and end the process).
    std::optional<std::string> failure;
    try {
        nb::object engine = self.attr("slcan");
        // An engine attribute of None is tolerated and nothing is disconnected.
        if (!engine.is_none()) engine.attr("disconnect")();
    } catch (nb::python_error& e) {
        // Errors pg::ordinary rejects are re-raised; the box is still marked closed.
        if (!pg::ordinary(e)) throw;
        failure = pg::error_text(e);
    } catch (const nb::builtin_exception& e) {
        failure = e.what();
    }
    if (failure)
        pg::line_after_write("hand.can_utils.can_bridge closing line",
                             [&] { logger().warning("Error during close: " + *failure); });
}

void require_connected(nb::handle self) {
    if (!pg::truthy(self.attr("is_connected"))) raise_connection_error("CAN bus is not connected");
}

nb::object ids_or(nb::handle ids, int fallback) {
    // Uses len(), so None or an empty sequence gives [fallback], while an object without a length
    // raises TypeError.
    if (!ids.is_none() && nb::len(ids) > 0) return nb::borrow(ids);
    nb::list list;
    list.append(fallback);
    return list;
}

// Entry i of `items` while there is one, else its first entry.
nb::object entry_or_first(nb::handle items, std::int64_t i) {
    // Indexes past the end fall back to entry 0: with ids [0x10, 0x11] and three frames the ids
    // are 0x10, 0x11, 0x10; an empty sequence raises IndexError on the first frame.
    nb::object index = static_cast<std::size_t>(i) < nb::len(items) ? nb::int_(i) : nb::int_(0);
    return items[index];
}

void send_one(nb::handle self, nb::handle can_id, nb::handle payload, nb::handle ext_flag, bool brs) {
    bool fd = pg::truthy(self.attr("canfd_mode"));
    // Extended only when ext_flag equals 1 (2 gives a standard frame); remote is always False and
    // brs holds only for FD frames.
    self.attr("slcan").attr("send_frame")("can_id"_a = can_id, "data"_a = payload,
                                          "extended"_a = ext_flag.equal(nb::int_(1)), "remote"_a = false,
                                          "is_fd"_a = fd, "brs"_a = brs && fd);
}

void box_send(nb::handle self, nb::handle datas, nb::handle transmit_can_num, nb::handle ext_flag, nb::handle ids,
              nb::handle brs) {
    // ids is checked before the connection, so an id object without a length raises TypeError even
    // on a closed box.
    nb::object id_list = ids_or(ids, 1);
    require_connected(self);
    // A count of zero or below sends nothing.
    std::int64_t count = pg::integer(transmit_can_num, "transmit_can_num");
    bool switch_rate = pg::truthy(brs);
    bool fd = pg::truthy(self.attr("canfd_mode"));
    for (std::int64_t i = 0; i < count; ++i) {
        nb::object can_id = entry_or_first(id_list, i);
        nb::object payload = entry_or_first(datas, i);
        std::size_t n = nb::len(payload);
        // Frames earlier in the loop were already sent when a too-long payload raises here.
        if (!fd && n > kMaxClassic)
            pg::raise(PyExc_ValueError, "CAN mode only supports up to 8 bytes, got " + std::to_string(n) + " bytes");
        if (fd && n > kMaxFd)
            pg::raise(PyExc_ValueError, "CANFD mode only supports up to 64 bytes, got " + std::to_string(n) + " bytes");
        // FD payloads are fitted to the nearest valid length: 15 bytes are padded with one zero to
        // 16, while 10 bytes are cut to the first 8 and 13 to the first 12.
        if (fd) {
            std::size_t fitted = nearest_fd_length(n);
            if (fitted > n) {
                nb::list padded = pg::to_list(payload);
                for (std::size_t k = n; k < fitted; ++k) padded.append(0);
                payload = padded;
            } else if (fitted < n) {
                // Slicing keeps the payload's own type, so a list stays a list and bytes stay
                // bytes.
                payload = payload[nb::slice(nb::none(), nb::int_(fitted), nb::none())];
            }
        }
        send_one(self, can_id, payload, ext_flag, switch_rate);
    }
}

void box_test_send(nb::handle self, nb::handle /*datas*/, nb::handle transmit_can_num, nb::handle ext_flag,
                   nb::handle ids, nb::handle brs) {
    nb::object id_list = ids_or(ids, 0x14);
    require_connected(self);
    std::int64_t count = pg::integer(transmit_can_num, "transmit_can_num");
    bool switch_rate = pg::truthy(brs);
    bool fd = pg::truthy(self.attr("canfd_mode"));
    for (std::int64_t i = 0; i < count; ++i) {
        nb::list payload;
        // The payload is 8 bytes in classic mode and 12 in FD mode, both valid lengths, so no
        // fitting is needed.
        for (int byte : {0x01, 0x01, 0, 0, 0, 0, 0, 0}) payload.append(byte);
        if (fd)
            for (int byte : {0x11, 0x22, 0x33, 0x44}) payload.append(byte);
        send_one(self, entry_or_first(id_list, i), payload, ext_flag, switch_rate);
    }
}

nb::object box_receive(nb::handle self, nb::handle timeout) {
    refuse_nan_timeout(timeout);
    require_connected(self);
    // The engine returns at most one frame per call, or None (for example on a time-out), which is
    // passed on as None rather than as an empty list.
    nb::object frame = self.attr("slcan").attr("receive_frame")("timeout"_a = timeout);
    if (frame.is_none()) return nb::none();
    nb::list frames;
    // The engine's fields are re-wrapped, so they go through RecvCanFrame's int() conversion and
    // data becomes a list.
    frames.append(global("RecvCanFrame")(frame.attr("timestamp"), frame.attr("can_id"), frame.attr("can_dlc"),
                                         frame.attr("eff"), frame.attr("rtr"), frame.attr("data")));
    return frames;
}

}  // namespace

void add_slcan_functions(nb::module_& m) {
    m.def("_normalize_slcan_backend", &normalize_backend, pg::arg("value"), "把后端名称规范化为 SLCANBackend");
    m.def("_slcan_class_for_backend", &class_for_backend, pg::arg("backend"), "按后端取 SLCAN 引擎类");
}

void add_slcan_box(nb::module_& m) {
    nb::dict members;
    // Defaults: port COM6, 115200 serial baud, 500000 arbitration bit rate, classic mode and the
    // in-process backend.
    members["__init__"] = pg::method(
        &box_init, "__init__", pg::arg_default("channel", "COM6"), pg::arg_default("tty_baudrate", 115200),
        pg::arg_default("arbitration_bitrate", 500000), pg::opt("data_bitrate"), pg::arg_default("canfd_mode", false),
        pg::arg_default("enable_feedback", true),
        pg::arg_default("backend", m.attr("SLCANBackend").attr("PYTHON")));
    members["connect"] = pg::method(&box_connect, "connect");
    members["close"] = pg::method(&box_close, "close");
    members["send"] = pg::method(&box_send, "send", pg::arg("datas"), pg::arg_default("transmit_can_num", 1),
                                 pg::arg_default("ext_flag", 0), pg::opt("ids"), pg::arg_default("brs", true));
    members["receive"] = pg::method(&box_receive, "receive", pg::opt("timeout"));
    members["test_send"] =
        pg::method(&box_test_send, "test_send", pg::opt("datas"), pg::arg_default("transmit_can_num", 1),
                   pg::arg_default("ext_flag", 0), pg::opt("ids"), pg::arg_default("brs", true));
    pg::make_class(m, "_SLCanBox", nb::make_tuple(), members, "SLCAN 适配器底层实现");
}

}  // namespace hand::can_bridge
