// tavuhand/motor/config.cpp: Motor's parameter configuration: the configuration setters and
// information reads, their two executors and payload builders, and the decoders of the
// configuration and information replies.
#include "motor.hpp"
#include "python_values.hpp"
#include "reply_data.hpp"

#include "motorbus/config.hpp"

#include <climits>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace hand::tavuhand::motor {

namespace {

namespace mb = hand::motorbus;

// A setter or read argument: None, or any real number cut toward zero.
std::optional<std::int64_t> int_arg(nb::handle value, const char* arg) {
    // A None argument becomes nullopt. For device_id that means the target device; for a setter's
    // value it means the "cannot be empty" error.
    if (value.is_none()) return std::nullopt;
    // Anything that is not a real number, such as text, is rejected with a type error naming the
    // argument and the expected int.
    if (!pg::is_real(value)) pg::raise_type(value, arg, "int");
    return pg::integer(value, arg);
}

// An integer stored in command data or a class constant, as the payload builder
// reads it. Integers beyond 64 bits become the nearest 64-bit value, which is out
// of every field's range; the identity field wants the low bits instead.
std::int64_t stored_int(nb::handle value, const char* what, bool low_bits = false) {
    // PyLong_Check also accepts int subclasses, so a bool passes as 0 or 1. A float stored in the
    // data is refused here, although int_arg would have accepted it.
    if (!PyLong_Check(value.ptr())) pg::raise_type(value, what, "int");
    int overflow = 0;
    long long result = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    // A result of -1 is a legitimate value; it counts as a failure only when a Python error is
    // also set.
    if (result == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow == 0) return result;
    // Masking keeps the value modulo 2^64, so 2**64 + 5 becomes 5. A value whose bit 63 is set
    // comes out negative after the cast.
    if (low_bits) return static_cast<std::int64_t>(PyLong_AsUnsignedLongLongMask(value.ptr()));
    return overflow > 0 ? LLONG_MAX : LLONG_MIN;
}

// ---------------------------------------------------------------------------
// Payload builders.

nb::bytes build_config_data(nb::handle self, nb::handle config_type, nb::handle data, bool read) {
    // The config type must be text and the data a mapping. find_config_kind looks the text up for
    // the given direction (read or set); an unknown type yields a default-constructed
    // ConfigPayload rather than an error.
    std::string text = pg::text(config_type, "config_type");
    nb::dict entries = pg::map(data, "data");
    const mb::ConfigKind* kind = mb::find_config_kind(text, read);
    if (!kind) return shared::to_bytes(mb::ConfigPayload{});

    // A device_id in the command data takes priority; without one, the class constant
    // TARGET_DEVICE_ID is used.
    nb::object device = entries.contains("device_id") ? nb::object(entries["device_id"])
                                                      : self.attr("TARGET_DEVICE_ID");
    std::int64_t device_id = stored_int(device, "device_id");
    // kind->constant names the class attribute that holds this configuration's index. It is copied
    // into a std::string so that one c_str() serves both the attribute lookup and the error text.
    std::string constant(kind->constant);
    std::int64_t index = stored_int(self.attr(constant.c_str()), constant.c_str());

    // Which values the payload carries depends on the kind: none, the two reboot keys, the flash
    // key, or one value from the command data.
    mb::ConfigValues values;
    switch (kind->value) {
        case mb::ConfigValue::none: break;
        case mb::ConfigValue::reboot_keys:
            values.key0 = stored_int(self.attr("REBOOT_KEY_0"), "REBOOT_KEY_0");
            values.key1 = stored_int(self.attr("REBOOT_KEY_1"), "REBOOT_KEY_1");
            break;
        case mb::ConfigValue::flash_key:
            values.key0 = stored_int(self.attr("UART_WRITE_FLASH_KEY"), "UART_WRITE_FLASH_KEY");
            break;
        // The value comes from the command data under kind->key, or is kind->fallback when that
        // key is absent. Only the identity kind keeps the low 64 bits of an oversized integer.
        default: {
            std::string key(kind->key);
            values.value = entries.contains(key.c_str())
                ? stored_int(entries[key.c_str()], key.c_str(),
                             kind->value == mb::ConfigValue::identity)
                : kind->fallback;
        }
    }
    // The builder checks each field's range. Its ConfigOverflow becomes a Python OverflowError
    // carrying the same message.
    try {
        return shared::to_bytes(mb::build_config_payload(*kind, device_id, index, values));
    } catch (const mb::ConfigOverflow& e) {
        pg::raise(PyExc_OverflowError, e.what());
    }
}

// ---------------------------------------------------------------------------
// Executors, run by the send worker's dispatcher.

struct ExecutorTexts {
    // Name of the Python-visible payload builder that the executor calls through self.
    const char* builder;
    const char* sending;
    const char* failed;
    // The set executor logs at INFO and the get executor at DEBUG, so configuration reads stay
    // quiet at default levels.
    pg::Level level;
};

constexpr ExecutorTexts kSetTexts{"_build_config_set_data", "发送配置设置命令: ",
                                  "执行配置设置命令失败: ", pg::INFO};
constexpr ExecutorTexts kGetTexts{"_build_config_get_data", "发送配置获取命令: ",
                                  "执行配置获取命令失败: ", pg::DEBUG};

// Steps run in a fixed order: build the payload through the named builder, wrap it with
// CONFIG_FUNC_ID through _build_frame, let a pending stop refuse the command, log, then send with
// _send_raw. A failure at any step is logged and rethrown to the dispatcher.
void execute_config(nb::handle self, nb::handle command, const ExecutorTexts& texts) {
    pg::Logger log = shared::logger();
    try {
        nb::object kind_text = command.attr("type").attr("value");
        nb::object payload = self.attr(texts.builder)(kind_text, command.attr("data"));
        nb::object frame = self.attr("_build_frame")(self.attr("CONFIG_FUNC_ID"), payload);
        // A stop pending refuses the command before its lines (workers.cpp).
        shared::before_line(self);
        // The frame is converted and hex-dumped only when the level is enabled, so a quiet logger
        // pays nothing for the dump.
        if (log.enabled(texts.level)) {
            log.log(texts.level, texts.sending + pg::str_of(kind_text));
            // _build_frame may return something other than bytes. It is passed through
            // builtins.bytes so that bytes_span can read it.
            nb::bytes raw = PyBytes_Check(frame.ptr())
                ? nb::borrow<nb::bytes>(frame)
                : nb::bytes(nb::module_::import_("builtins").attr("bytes")(frame));
            // The stop check is repeated between the two lines, so a stop that arrives after the
            // first line still keeps the dump out.
            shared::before_line(self);
            log.log(texts.level, "命令数据: " + pg::hex_dump(shared::bytes_span(raw)));
        }
        self.attr("_send_raw")(frame);
    } catch (const nb::python_error& e) {
        // Refused because of a stop: nothing more is logged. Failed: a stop
        // that came meanwhile goes out before the line.
        if (!shared::refused_by_stop()) {
            shared::write_stops_aside(self);
            log.info(texts.failed + pg::error_text(e));
        }
        // The error is rethrown in every case, so the dispatcher still sees the command fail after
        // the line is logged.
        throw;
    } catch (const std::exception& e) {
        // A C++ exception is logged without the stop checks and without writing pending stops
        // aside.
        log.info(texts.failed + std::string(e.what()));
        throw;
    }
}

// ---------------------------------------------------------------------------
// Reply decoders, run by the receive worker's frame demultiplexer.

struct ReplyArgs {
    nb::object device_id;
    nb::bytes payload;
    nb::bytes frame;
};

// Only an int device_id and byte strings are accepted. The id is borrowed, so the returned struct
// keeps it alive.
ReplyArgs reply_args(nb::handle device_id, nb::handle config_data, nb::handle frame_data) {
    if (!PyLong_Check(device_id.ptr())) pg::raise_type(device_id, "device_id", "int");
    nb::bytes payload = pg::byte_string(config_data, "config_data");
    nb::bytes frame = pg::byte_string(frame_data, "frame_data");
    return {nb::borrow(device_id), payload, frame};
}

// reply_kind_name maps the numeric kind to a ResponseType member name, and the response bundles
// that member, the decoded data and the raw frame.
nb::object response(int kind, nb::handle data, const nb::bytes& frame) {
    return shared::make_response(shared::module().attr("ResponseType").attr(shared::reply_kind_name(kind)), data,
                                 frame);
}

// Information reply `kind` (0 .. 5 for replies 01 .. 06), its data dict laid
// out as the receive pass lays it (reply_data.hpp).
nb::object parse_info(int kind, const ReplyArgs& a) {
    return response(kind, shared::info_reply_data(kind, nb::handle(a.device_id), shared::bytes_span(a.payload)), a.frame);
}

nb::object parse_config_response(nb::handle device_id,
                                 nb::handle config_index, nb::handle config_data,
                                 nb::handle frame_data) {
    // Both ids must be Python ints before config_reply_data decodes the payload.
    if (!PyLong_Check(device_id.ptr())) pg::raise_type(device_id, "device_id", "int");
    if (!PyLong_Check(config_index.ptr())) pg::raise_type(config_index, "config_index", "int");
    nb::bytes payload = pg::byte_string(config_data, "config_data");
    nb::bytes frame = pg::byte_string(frame_data, "frame_data");
    return response(shared::kConfigReply, shared::config_reply_data(device_id, config_index, payload), frame);
}

// ---------------------------------------------------------------------------
// Setters and information reads: check, then queue one command and return its id.

// A value check run after the None check; it raises the setter's ValueError.
using ValueCheck = std::function<void(nb::handle self, std::int64_t value)>;

void range_check(std::int64_t value, std::int64_t low, std::int64_t high, const char* message) {
    // Both bounds are inclusive. With range_of(1, 254, ...), 0 and 255 raise and 1 and 254 pass.
    if (!(low <= value) || !(value <= high)) pg::raise(PyExc_ValueError, message);
}

void mode_check(nb::handle self, std::int64_t value) {
    // The value is wrapped as a Python int and compared by equality with each of the three class
    // constants, so the constants' actual values decide validity.
    nb::int_ mode(value);
    for (const char* name : {"CONFIG_MODE_NONE", "CONFIG_MODE_SPD", "CONFIG_MODE_POS"})
        if (mode.equal(self.attr(name))) return;
    pg::raise(PyExc_ValueError, "无效的控制模式");
}

// Names the command after the method and the running counter, then queues it.
nb::str submit(nb::handle self, const char* method, const char* kind, nb::dict data,
               nb::handle callback) {
    // The method name serves as the id prefix, so ids read as the method name, an underscore and
    // the counter.
    return shared::enqueue(self, method, shared::command_type(kind), std::move(data), callback);
}

nb::object device_or_target(nb::handle self, std::optional<std::int64_t> device_id) {
    // Both None and 0 select TARGET_DEVICE_ID, so device 0 can never be addressed explicitly.
    if (device_id && *device_id != 0) return nb::int_(*device_id);
    return self.attr("TARGET_DEVICE_ID");
}

// One table row per public method. A null value gives a method taking only device_id and callback.
struct Setter {
    const char* method;
    const char* kind;   // CommandType member
    const char* value;  // argument and data key; nullptr for setters without a value
    ValueCheck check;
};

// The lambda captures the Setter by value, so each registered method keeps its own names and check
// after the table is gone.
void add_setter(nb::dict& members, Setter s) {
    if (!s.value) {
        members[s.method] = pg::method(
            [s](nb::handle self, nb::handle device_id, nb::handle callback) {
                // Arguments are parsed before the connection check, so a bad type raises even
                // while disconnected.
                auto device = int_arg(device_id, "device_id");
                shared::require_connected(self);
                nb::dict data;
                data["device_id"] = device_or_target(self, device);
                return submit(self, s.method, s.kind, data, callback);
            },
            s.method, pg::opt("device_id"), pg::opt("callback"));
        return;
    }
    members[s.method] = pg::method(
        [s](nb::handle self, nb::handle device_id, nb::handle value, nb::handle callback) {
            auto device = int_arg(device_id, "device_id");
            auto number = int_arg(value, s.value);
            shared::require_connected(self);
            // Only a missing value is refused here; the check then runs on the truncated integer.
            // For example, new_id=3.7 is stored as 3.
            if (!number) pg::raise(PyExc_ValueError, std::string(s.value) + "参数不能为空");
            if (s.check) s.check(self, *number);
            nb::dict data;
            data["device_id"] = device_or_target(self, device);
            data[s.value] = nb::int_(*number);
            return submit(self, s.method, s.kind, data, callback);
        },
        s.method, pg::opt("device_id"), pg::opt(s.value), pg::opt("callback"));
}

// The bounds and message are captured by value into the returned check.
ValueCheck range_of(std::int64_t low, std::int64_t high, const char* message) {
    return [=](nb::handle, std::int64_t value) { range_check(value, low, high, message); };
}

}  // namespace

// Registers the payload builders, the two executors, the reply decoders and every setter into the
// class members dict.
void add_config_members(nb::dict& members) {
    members["_build_config_set_data"] = pg::method(
        [](nb::handle self, nb::handle config_type, nb::handle data) {
            return build_config_data(self, config_type, data, false);
        },
        "_build_config_set_data", pg::arg("config_type"), pg::arg("data"));
    members["_build_config_get_data"] = pg::method(
        [](nb::handle self, nb::handle config_type, nb::handle data) {
            return build_config_data(self, config_type, data, true);
        },
        "_build_config_get_data", pg::arg("config_type"), pg::arg("data"));

    members["_execute_config_set_command"] = pg::method(
        [](nb::handle self, nb::handle command) { execute_config(self, command, kSetTexts); },
        "_execute_config_set_command", pg::arg("command"));
    members["_execute_config_get_command"] = pg::method(
        [](nb::handle self, nb::handle command) { execute_config(self, command, kGetTexts); },
        "_execute_config_get_command", pg::arg("command"));

    // The reply layouts are loaded once, before any decoder can be called.
    shared::load_reply_layouts();
    const char* info_decoders[] = {"_parse_config_info_01_response", "_parse_config_info_02_response",
                                   "_parse_config_info_03_response", "_parse_config_info_04_response",
                                   "_parse_config_info_05_response", "_parse_config_info_06_response"};
    // kind runs 0 to 5 and is captured by value, so each decoder is tied to its own reply number.
    for (int kind = 0; kind < 6; ++kind) {
        const char* name = info_decoders[kind];
        members[name] = pg::method(
            [kind](nb::handle, nb::handle device_id, nb::handle config_data,
                   nb::handle frame_data) {
                return parse_info(kind, reply_args(device_id, config_data, frame_data));
            },
            name, pg::arg("device_id"), pg::arg("config_data"), pg::arg("frame_data"));
    }
    members["_parse_config_response"] = pg::method(
        [](nb::handle, nb::handle device_id, nb::handle config_index, nb::handle config_data,
           nb::handle frame_data) {
            return parse_config_response(device_id, config_index, config_data, frame_data);
        },
        "_parse_config_response", pg::arg("device_id"), pg::arg("config_index"),
        pg::arg("config_data"), pg::arg("frame_data"));

    // config_reboot and the flash commands carry no value here; build_config_data supplies their
    // keys from class constants.
    const Setter setters[] = {
        {"config_reboot", "CONFIG_REBOOT", nullptr, {}},
        {"config_set_id", "CONFIG_SET_ID", "new_id",
         range_of(1, 254, "设备ID必须在1-254范围内")},
        {"config_update_fin_zero", "CONFIG_UPDATE_FIN_ZERO", nullptr, {}},
        {"config_update_enc_zero", "CONFIG_UPDATE_ENC_ZERO", nullptr, {}},
        {"config_ctrl_mode_sw", "CONFIG_CTRL_MODE_SW", "mode", &mode_check},
        {"config_set_pos_kp", "CONFIG_SET_POS_KP", "kp", {}},
        {"config_set_pos_kd", "CONFIG_SET_POS_KD", "kd", {}},
        {"config_set_spd_kp", "CONFIG_SET_SPD_KP", "kp", {}},
        {"config_set_spd_ki", "CONFIG_SET_SPD_KI", "ki", {}},
        {"config_write_flash", "CONFIG_WRITE_FLASH", nullptr, {}},
        {"config_read_flash", "CONFIG_READ_FLASH", nullptr, {}},
        {"config_baud_rate", "CONFIG_BUAD_RATE", "baud_level",
         range_of(0, 4, "波特率等级必须在0-4范围内")},
        {"config_pos_lpf_lv", "CONFIG_POS_LPF_LV", "level",
         range_of(0, 5, "位置平滑等级必须在0-5范围内")},
        {"config_max_cur", "CONFIG_MAX_CUR", "max_cur", {}},
        {"config_protect_cur_limit", "CONFIG_PROTECT_CUR_LIMIT", "limit_cur", {}},
        {"config_protect_cur_lv1", "CONFIG_PROTECT_CUR_LV1", "lv1_cur", {}},
        {"config_cur_lv1_delay", "CONFIG_CUR_LV1_DELAY", "delay", {}},
        {"config_recv_cur", "CONFIG_RECV_CUR", "recv_cur", {}},
        {"config_cur_recv_win", "CONFIG_CUR_RECV_WIN", "window", {}},
        {"config_cold_time", "CONFIG_COLD_TIME", "cold_time", {}},
        {"config_plus_time", "CONFIG_PLUS_TIME", "plus_time", {}},
        // The information reads share the shape of a setter without a value.
        {"config_get_info_01", "CONFIG_INFO_01_R", nullptr, {}},
        {"config_get_info_02", "CONFIG_INFO_02_R", nullptr, {}},
        {"config_get_info_03", "CONFIG_INFO_03_R", nullptr, {}},
        {"config_get_info_04", "CONFIG_INFO_04_R", nullptr, {}},
        {"config_get_info_05", "CONFIG_INFO_05_R", nullptr, {}},
        {"config_get_info_06", "CONFIG_INFO_06_R", nullptr, {}},
    };
    // Each row becomes one method in members; a repeated method name would overwrite the earlier
    // one.
    for (const Setter& s : setters) add_setter(members, s);
}

}  // namespace hand::tavuhand::motor
