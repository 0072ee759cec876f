// slcan/settings.cpp: opening and closing the CAN channel, bit rates, filters
// and the report switches; the newer commands are refused before anything is
// written when the adapter's version is below 100.
#include "common.hpp"

#include <algorithm>
#include <climits>
#include <vector>

namespace hand::slcan_module {

using namespace nb::literals;

namespace {

// Raises the given message through raise_slcan when version_gate refuses, so each gated command
// below fails before anything is sent to the adapter.
void require_version(nb::handle self, const char* message) {
    if (!version_gate(self)) raise_slcan(message);
}

// A table rate as the kernel's int; a value outside int is in no table.
std::optional<std::string> rate_command(std::int64_t bitrate, bool data_phase) {
    // The range is checked before the cast to int, so a huge value such as 5000000000 cannot wrap
    // into a rate that a table happens to hold.
    if (bitrate < INT_MIN || bitrate > INT_MAX) return std::nullopt;
    return data_phase ? codec::data_bitrate_command(int(bitrate)) : codec::bitrate_command(int(bitrate));
}

void set_bitrate(nb::handle self, nb::handle bitrate_arg, bool data_phase) {
    std::int64_t bitrate = pg::integer(bitrate_arg, "bitrate");
    auto command = rate_command(bitrate, data_phase);
    // An unsupported rate raises before _send_command, so neither the adapter nor the stored
    // bitrate attribute changes.
    if (!command)
        raise_slcan(std::string(data_phase ? "Unsupported data bitrate: " : "Unsupported arbitration bitrate: ") +
                    std::to_string(bitrate));
    self.attr("_send_command")(text_value(*command));
    // The rate is stored only after _send_command returns; if sending raises, the attribute keeps
    // its previous value.
    self.attr(data_phase ? "data_bitrate" : "arbitration_bitrate") = nb::int_(bitrate);
    logger().info(std::string(data_phase ? "Set data bitrate to " : "Set arbitration bitrate to ") +
                  std::to_string(bitrate) + " baud (" + *command + ")");
}

// Refuses values outside int with ValueError instead of letting the cast truncate them.
int timing_value(nb::handle value, const char* arg) {
    std::int64_t v = pg::integer(value, arg);
    if (v < INT_MIN || v > INT_MAX) pg::raise(PyExc_ValueError, std::string(arg) + " is out of range");
    return int(v);
}

void set_custom_bitrate(nb::handle self, nb::handle prescaler_arg, nb::handle seg1_arg, nb::handle seg2_arg,
                        nb::handle sjw_arg, bool data_phase) {
    // All four timing values are converted and range-checked before the version check, so a bad
    // argument is reported ahead of a version refusal.
    int prescaler = timing_value(prescaler_arg, "prescaler");
    int seg1 = timing_value(seg1_arg, "seg1");
    int seg2 = timing_value(seg2_arg, "seg2");
    int sjw = timing_value(sjw_arg, "sjw");
    require_version(self, "Custom bitrate setting requires SLCAN version >= 100");
    self.attr("_send_command")(
        text_value(codec::custom_bitrate_command(data_phase ? 'y' : 's', prescaler, seg1, seg2, sjw)));
    logger().info(std::string(data_phase ? "Set custom data bitrate: " : "Set custom arbitration bitrate: ") +
                  "prescaler=" + std::to_string(prescaler) + ", seg1=" + std::to_string(seg1) +
                  ", seg2=" + std::to_string(seg2) + ", sjw=" + std::to_string(sjw));
}

std::uint32_t filter_value(nb::handle value, const char* arg) {
    // PyLong_Check also accepts int subclasses such as bool; floats and strings are refused with a
    // type error.
    if (!PyLong_Check(value.ptr())) pg::raise_type(value, arg, "int");
    const long long v = int_value(value);
    // For example, -1 and 0x100000000 are both refused, while 0 and 0xFFFFFFFF pass.
    if (v < 0 || v > 0xFFFFFFFFLL) pg::raise(PyExc_ValueError, std::string("filter ") + arg + " must be between 0 and 0xFFFFFFFF");
    return std::uint32_t(v);
}

void switch_command(nb::handle self, nb::handle enable, const char* gate, const char* on, const char* off) {
    // The flag's truthiness is evaluated before the version check, so an error raised while
    // converting `enable` comes first.
    bool value = truthy(enable);
    // A null gate means the switch is sent without any version check.
    if (gate) require_version(self, gate);
    self.attr("_send_command")(value ? on : off);
}

}  // namespace

void open_adapter(nb::handle self, nb::handle mode) {
    nb::object modes = mod().attr("SLCANMode");
    codec::OpenMode open_mode = codec::OpenMode::normal;
    // Any mode that matches none of the three members, including NORMAL, opens in normal mode.
    if (mode.equal(modes.attr("SILENT")))
        open_mode = codec::OpenMode::silent;
    else if (mode.equal(modes.attr("INTERNAL_LOOPBACK")))
        open_mode = codec::OpenMode::internal_loopback;
    else if (mode.equal(modes.attr("EXTERNAL_LOOPBACK")))
        open_mode = codec::OpenMode::external_loopback;
    // Gated adapters take one open command that carries the mode; older ones need the mode command
    // first and then "O", in that order.
    if (version_gate(self)) {
        self.attr("_send_command")(text_value(codec::open_command(open_mode)));
    } else {
        self.attr("_send_command")(text_value(codec::legacy_mode_command(open_mode)));
        self.attr("_send_command")("O");
    }
    // is_open is set only after every command has returned, so a failed open leaves it unchanged.
    self.attr("is_open") = true;
    logger().info("CAN adapter opened in " + pg::str_of(pg::attr_or(mode, "value", mode)) + " mode");
}

void close_adapter(nb::handle self) {
    // Closing does not wait for the adapter's feedback.
    self.attr("_send_command")("C", "wait_feedback"_a = false);
    self.attr("is_open") = false;
    pg::line_after_write("hand.can_utils.slcan.slcan closing line", [] { logger().info("CAN adapter closed"); });
}

void set_filter(nb::handle self, nb::handle filters) {
    // Only an exact list is accepted; subclasses and tuples are refused before the version check.
    if (!PyList_CheckExact(filters.ptr())) pg::raise_type(filters, "filters", "list");
    require_version(self, "Filter setting requires SLCAN version >= 100");
    std::vector<codec::FilterPair> pairs;
    for (nb::handle element : nb::borrow<nb::list>(filters)) {
        // The unpacking errors use the same messages as Python's own two-value unpacking, so
        // callers see the same exceptions.
        if (!pg::has_attr(element, "__iter__") && !PySequence_Check(element.ptr()))
            pg::raise(PyExc_TypeError, "cannot unpack non-iterable " + pg::type_name(element) + " object");
        nb::list items = pg::to_list(element);
        if (nb::len(items) > 2) pg::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
        if (nb::len(items) < 2)
            pg::raise(PyExc_ValueError,
                  "not enough values to unpack (expected 2, got " + std::to_string(nb::len(items)) + ")");
        // Every pair is validated before anything is sent, so one bad pair in the list sends no
        // filters at all.
        pairs.emplace_back(filter_value(items[0], "id"), filter_value(items[1], "mask"));
    }
    // An empty list still sends the filter command, built from no pairs, but nothing is logged.
    self.attr("_send_command")(text_value(codec::filter_command(pairs)));
    if (!pairs.empty()) logger().info("Set " + std::to_string(pairs.size()) + " filter(s)");
}

void clear_filter(nb::handle self) {
    require_version(self, "Filter clearing requires SLCAN version >= 100");
    self.attr("_send_command")("f");
    logger().info("Filters cleared");
}

void enable_bus_load_report(nb::handle self, nb::handle interval_arg) {
    std::int64_t interval = pg::integer(interval_arg, "interval_ms");
    require_version(self, "Bus load report requires SLCAN version >= 100");
    // The kernel clamps to 1..100 tenths of a second; values beyond int clamp the same way.
    int clamped = interval == 0 ? 0 : int(std::clamp<std::int64_t>(interval, -1, 1000000));
    self.attr("_send_command")(text_value(codec::bus_load_command(clamped)));
}

nb::dict get_version_info(nb::handle self) { return pg::copy_dict(self.attr("version_info")); }

void set_arbitration_bitrate(nb::handle self, nb::handle bitrate) { set_bitrate(self, bitrate, false); }
void set_data_bitrate(nb::handle self, nb::handle bitrate) { set_bitrate(self, bitrate, true); }
void set_custom_arbitration_bitrate(nb::handle self, nb::handle p, nb::handle s1, nb::handle s2, nb::handle j) {
    set_custom_bitrate(self, p, s1, s2, j, false);
}
void set_custom_data_bitrate(nb::handle self, nb::handle p, nb::handle s1, nb::handle s2, nb::handle j) {
    set_custom_bitrate(self, p, s1, s2, j, true);
}
// Auto retransmission is the only switch here with no version gate.
void enable_auto_retransmission(nb::handle self, nb::handle enable) {
    switch_command(self, enable, nullptr, "A1", "A0");
}
void enable_debug_messages(nb::handle self, nb::handle enable) {
    switch_command(self, enable, "Debug messages require SLCAN version >= 100", "MD", "Md");
}
void enable_error_reporting(nb::handle self, nb::handle enable) {
    switch_command(self, enable, "Error reporting requires SLCAN version >= 100", "ME", "Me");
}
void enable_tx_echo_marker(nb::handle self, nb::handle enable) {
    switch_command(self, enable, "Tx echo marker requires SLCAN version >= 100", "MM", "Mm");
}

}  // namespace hand::slcan_module
