// tavuhand/motor/reply_data.hpp: the data dicts of the information and
// configuration replies. One layout per reply kind (its keys, in order, and
// which decoded field goes under each) serves both Motor's reply decoders
// (config.cpp) and the receive pass that builds reply records directly
// (pass_decoder.hpp), so the two always make the same dict. Inline, so that
// the receive pass builds each dict without a call per frame.
#pragma once

#include "motor.hpp"
#include "python_values.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "motorbus/config.hpp"

namespace hand::tavuhand::motor::shared {

// Reply kinds by index: information replies 01 .. 06 are 0 .. 5, then the
// configuration reply.
constexpr int kConfigReply = 6;
constexpr int kReplyKinds = 7;

namespace reply_detail {

namespace mb = hand::motorbus;

// The data dict of each reply kind: its ResponseType member and its keys, in
// the order they are stored.
struct ReplyLayout {
    const char* kind;
    std::vector<const char*> fields;
    std::vector<PyObject*> keys;  // the fields, interned at load
    PyObject* blank = nullptr;    // the fields, all None: make_data copies it
};

inline ReplyLayout g_layouts[kReplyKinds] = {
    {"CONFIG_INFO_01_RESPONSE",
     {"device_id", "fsm_state", "error_code", "soft_version", "temp", "angle", "bus_voltage"}, {}},
    {"CONFIG_INFO_02_RESPONSE",
     {"device_id", "d_cur_raw", "q_cur_raw", "d_current_a", "q_current_a", "angle_fb", "speed_raw", "speed_rpm",
      "d_current", "q_current", "speed", "position"},
     {}},
    {"CONFIG_INFO_03_RESPONSE", {"device_id", "pos_kp", "pos_kd", "spd_kp", "spd_ki"}, {}},
    {"CONFIG_INFO_04_RESPONSE",
     {"device_id", "pos_lpf_level", "baud_rate_level", "param_ver", "reserved", "max_current", "protect_limit_cur",
      "max_current_a", "protect_limit_cur_a"},
     {}},
    {"CONFIG_INFO_05_RESPONSE",
     {"device_id", "protect_cur_lv1", "protect_delay_lv1", "recv_cur", "recover_delay", "protect_cur_lv1_a",
      "recv_cur_a"},
     {}},
    {"CONFIG_INFO_06_RESPONSE",
     {"device_id", "cold_dt", "plus_t", "cold_dt_ms", "plus_t_ms", "protect_blast_dt", "protect_cmd_plus",
      "reserved1", "reserved2", "reserved3"},
     {}},
    {"CONFIG_RESPONSE", {"device_id", "config_index", "result", "raw_data"}, {}},
};

// New references to the values of a data dict.
inline PyObject* new_value(int value) { return PyLong_FromLong(value); }
inline PyObject* new_value(double value) { return PyFloat_FromDouble(value); }
inline PyObject* new_value(nb::handle value) { return nb::borrow(value).release().ptr(); }

// Stores a new reference (nullptr when making it failed) under `key`.
inline bool store(PyObject* dict, PyObject* key, PyObject* value) {
    if (!value) return false;
    int result = PyDict_SetItem(dict, key, value);
    Py_DECREF(value);
    return result == 0;
}

// The data dict of `layout` holding `values` under its keys, in order.
template <typename... Values>
nb::object make_data(const ReplyLayout& layout, const Values&... values) {
    // A copy of the blank dict has its size and key order already; storing
    // each value then replaces an entry instead of growing the table, which
    // beats filling a new dict for all but the smallest layouts.
    nb::object data = nb::steal(PyDict_Copy(layout.blank));
    if (!data.is_valid()) throw nb::python_error();
    std::size_t i = 0;
    bool stored = true;
    ((stored = stored && store(data.ptr(), layout.keys[i++], new_value(values))), ...);
    if (!stored) throw nb::python_error();
    return data;
}

// The version text of information reply 01 as a str. A motor reports the
// same version in every reply, so the str made for a version byte is kept and
// handed out again while the text for that byte stays the same (str is
// immutable: sharing one is invisible, as with small ints).
inline nb::object version_text(std::uint8_t byte, const std::string& text) {
    static PyObject* made[256] = {};
    PyObject*& slot = made[byte];
    if (slot) {
        Py_ssize_t size = 0;
        const char* kept = PyUnicode_AsUTF8AndSize(slot, &size);
        if (kept && std::string_view(kept, std::size_t(size)) == text) return nb::borrow(slot);
        PyErr_Clear();
    }
    nb::object fresh = nb::str(text.data(), text.size());
    PyObject* old = slot;
    slot = nb::object(fresh).release().ptr();
    Py_XDECREF(old);
    return fresh;
}

[[noreturn]] inline void short_payload(std::size_t size) {
    pg::raise(PyExc_IndexError, "config_data holds " + std::to_string(size) + " bytes, 8 are needed");
}

template <typename Info>
Info decoded(std::optional<Info>&& info, std::span<const std::uint8_t> payload) {
    if (!info) short_payload(payload.size());
    return std::move(*info);
}

}  // namespace reply_detail

// Interns the layouts' keys; run at module load (a second call does nothing).
inline void load_reply_layouts() {
    using namespace reply_detail;
    if (g_layouts[0].blank) return;  // loaded already
    for (ReplyLayout& layout : g_layouts) {
        for (const char* field : layout.fields) {
            PyObject* key = PyUnicode_InternFromString(field);
            if (!key) throw nb::python_error();
            layout.keys.push_back(key);
        }
        PyObject* blank = PyDict_New();
        if (!blank) throw nb::python_error();
        for (PyObject* key : layout.keys)
            if (PyDict_SetItem(blank, key, Py_None) != 0) throw nb::python_error();
        layout.blank = blank;
    }
}

// The ResponseType member name of reply kind `index`.
inline const char* reply_kind_name(int index) { return reply_detail::g_layouts[index].kind; }

// The data dict of information reply `index` (0 .. 5) decoded from `p`, with
// `device_id` (an int, or a Python object stored as given) under its key.
// IndexError when the payload is short.
template <typename Device>
nb::object info_reply_data(int index, const Device& device_id, std::span<const std::uint8_t> p) {
    using namespace reply_detail;
    const ReplyLayout& l = g_layouts[index];
    switch (index) {
    case 0: {
        auto i = decoded(mb::decode_config_info_01(p), p);
        return make_data(l, device_id, i.fsm_state, i.error_code, version_text(p[2], i.soft_version), i.temp,
                         i.angle, i.bus_voltage);
    }
    case 1: {
        auto i = decoded(mb::decode_config_info_02(p), p);
        return make_data(l, device_id, i.d_cur_raw, i.q_cur_raw, i.d_current_a, i.q_current_a, i.angle_fb,
                         i.speed_raw, i.speed_rpm, i.d_cur_raw, i.q_cur_raw, i.speed_raw, i.angle_fb);
    }
    case 2: {
        auto i = decoded(mb::decode_config_info_03(p), p);
        return make_data(l, device_id, i.pos_kp, i.pos_kd, i.spd_kp, i.spd_ki);
    }
    case 3: {
        auto i = decoded(mb::decode_config_info_04(p), p);
        return make_data(l, device_id, i.pos_lpf_level, i.baud_rate_level, i.param_ver, i.reserved, i.max_current,
                         i.protect_limit_cur, i.max_current_a, i.protect_limit_cur_a);
    }
    case 4: {
        auto i = decoded(mb::decode_config_info_05(p), p);
        return make_data(l, device_id, i.protect_cur_lv1, i.protect_delay_lv1, i.recv_cur, i.recover_delay,
                         i.protect_cur_lv1_a, i.recv_cur_a);
    }
    case 5: {
        auto i = decoded(mb::decode_config_info_06(p), p);
        return make_data(l, device_id, i.cold_dt, i.plus_t, i.cold_dt_ms, i.plus_t_ms, i.cold_dt, i.plus_t,
                         i.reserved1, i.reserved2, i.reserved3);
    }
    default:
        pg::raise(PyExc_ValueError, "not an information reply kind");
    }
}

// The data dict of the configuration reply; `payload` is a bytes object.
template <typename Device, typename Index>
nb::object config_reply_data(const Device& device_id, const Index& config_index, nb::handle payload) {
    using namespace reply_detail;
    return make_data(g_layouts[kConfigReply], device_id, config_index, mb::decode_config_result(bytes_span(payload)),
                     payload);
}

}  // namespace hand::tavuhand::motor::shared
