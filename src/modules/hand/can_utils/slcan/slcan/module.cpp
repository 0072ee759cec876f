// hand.can_utils.slcan.slcan: the in-process SLCAN engine. The class SLCAN
// drives a USB serial CAN FD adapter through pyserial: commands and frame lines
// are written from the caller's thread, and one daemon receive thread per
// connection turns the adapter's lines into RecvCanFrame records and report
// callbacks. Line building and parsing are the hand::slcan kernel's.
//
// This file holds the module's face: the enumerations, the records and the
// class with its members; the method bodies live in one source per concern.
#include "common.hpp"

#include <initializer_list>
#include <utility>
#include <vector>

namespace hand::slcan_module {
namespace {

nb::object make_engine_class(nb::module_& m) {
    nb::dict members;

    // Class tables. The codes come from the line codec; each rate table runs in
    // the order of its command codes (S0 to S9, Y0 to Y8), so 83333 comes last.
    nb::dict baud_rate_map;
    for (int rate : {10000, 20000, 50000, 100000, 125000, 250000, 500000, 800000, 1000000, 83333})
        baud_rate_map[nb::int_(rate)] = text_value(codec::bitrate_command(rate)->substr(1));
    nb::dict data_rate_map;
    for (int rate : {500000, 1000000, 2000000, 4000000, 5000000, 8000000})
        data_rate_map[nb::int_(rate)] = text_value(codec::data_bitrate_command(rate)->substr(1));
    nb::dict dlc_map, bytes_to_dlc, bytes_to_char, char_to_bytes;
    static constexpr char kCodeChars[] = "0123456789ABCDEF";
    // The table maps each of the 16 DLC codes to the payload size the codec assigns it.
    for (int code = 0; code < 16; ++code) dlc_map[nb::int_(code)] = nb::int_(codec::size_for_dlc(code));
    // Dict iteration follows insertion order, so codes are visited 0 to 15 and the contains check
    // lets the lowest code keep a size that a later code shares. Reversing the map therefore
    // always picks the smallest code for a byte count.
    for (auto [code, size] : dlc_map)
        if (!bytes_to_dlc.contains(size)) bytes_to_dlc[size] = code;
    // Only codes 8 to 15 get a one-character form, indexed into the hex digits, so code 10 becomes
    // 'A'. The two maps translate between that character and the size in both directions.
    for (int code = 8; code < 16; ++code) {
        nb::int_ size(codec::size_for_dlc(code));
        bytes_to_char[size] = text_value(std::string(1, kCodeChars[code]));
        char_to_bytes[text_value(std::string(1, kCodeChars[code]))] = size;
    }
    members["BAUD_RATE_MAP"] = baud_rate_map;
    members["CANFD_DATA_RATE_MAP"] = data_rate_map;
    members["CANFD_DLC_MAP"] = dlc_map;
    members["BYTES_TO_DLC"] = bytes_to_dlc;
    members["CANFD_BYTES_TO_PROTOCOL_CHAR"] = bytes_to_char;
    members["CANFD_PROTOCOL_CHAR_TO_BYTES"] = char_to_bytes;

    members["__init__"] = pg::method(
        &engine_init, "__init__", pg::arg("port"), pg::arg_default("tty_baudrate", 115200),
        pg::arg_default("arbitration_bitrate", 500000), pg::opt("data_bitrate"), pg::arg_default("timeout", 1.0),
        pg::arg_default("enable_feedback", true),
        "初始化 SLCAN 协议对象\n\n"
        "port: 串口路径（Windows: 'COM3', Linux: '/dev/ttyUSB0'）\n"
        "tty_baudrate: 串口波特率（默认 115200）\n"
        "arbitration_bitrate: CAN 仲裁段波特率（默认 500000）\n"
        "data_bitrate: CAN FD 数据段波特率（None 表示标准 CAN 模式）\n"
        "timeout: 命令超时时间（秒）\n"
        "enable_feedback: 是否启用反馈模式");
    members["connect"] = pg::method(connect, "connect", "连接到串口设备");
    members["disconnect"] = pg::method(disconnect, "disconnect", "断开串口连接");
    members["_initialize"] = pg::method(initialize, "_initialize", "初始化 SLCAN 适配器（按照文档 3.6 章节的步骤）");
    members["_parse_version_info"] =
        pg::method(parse_version_info, "_parse_version_info", pg::arg("version_str"), "解析版本信息字符串");
    members["_send_command"] =
        pg::method(send_command, "_send_command", pg::arg("command"), pg::opt("wait_feedback"));
    members["_read_response"] = pg::method(read_response, "_read_response", pg::opt("timeout"));
    members["_get_error_message"] = pg::method(get_error_message, "_get_error_message", pg::arg("error_code"));
    members["_start_receive_thread"] = pg::method(start_receive_thread, "_start_receive_thread");
    members["_stop_receive_thread"] = pg::method(stop_receive_thread, "_stop_receive_thread");
    members["_receive_worker"] = pg::method(receive_worker, "_receive_worker");
    members["_process_response"] = pg::method(process_response, "_process_response", pg::arg("response"));
    members["_parse_can_frame"] = pg::method(parse_can_frame, "_parse_can_frame", pg::arg("frame_str"));
    // Both function objects are released, so they stay alive for the process. The receive thread
    // compares an instance's bound methods against them, and only takes its direct decoding path
    // while neither method has been overridden by a subclass or the instance.
    g_own_process_response = nb::object(members["_process_response"]).release().ptr();
    g_own_parse_can_frame = nb::object(members["_parse_can_frame"]).release().ptr();
    members["_parse_error_report"] = pg::method(parse_error_report, "_parse_error_report", pg::arg("error_str"));
    members["_parse_bus_load"] = pg::method(parse_bus_load, "_parse_bus_load", pg::arg("load_str"));
    members["_parse_tx_echo_marker"] =
        pg::method(parse_tx_echo_marker, "_parse_tx_echo_marker", pg::arg("marker_str"));
    // The default mode is read from the SLCANMode enum at build time, so the enums must exist on
    // the module before make_engine_class runs.
    members["open_adapter"] =
        pg::method(open_adapter, "open_adapter", pg::arg_default("mode", m.attr("SLCANMode").attr("NORMAL")));
    members["close_adapter"] = pg::method(close_adapter, "close_adapter");
    members["set_arbitration_bitrate"] =
        pg::method(set_arbitration_bitrate, "set_arbitration_bitrate", pg::arg("bitrate"));
    members["set_custom_arbitration_bitrate"] = pg::method(
        set_custom_arbitration_bitrate, "set_custom_arbitration_bitrate", pg::arg("prescaler"), pg::arg("seg1"), pg::arg("seg2"), pg::arg("sjw"));
    members["set_data_bitrate"] = pg::method(set_data_bitrate, "set_data_bitrate", pg::arg("bitrate"));
    members["set_custom_data_bitrate"] = pg::method(
        set_custom_data_bitrate, "set_custom_data_bitrate", pg::arg("prescaler"), pg::arg("seg1"), pg::arg("seg2"), pg::arg("sjw"));
    members["set_filter"] = pg::method(set_filter, "set_filter", pg::arg("filters"));
    members["clear_filter"] = pg::method(clear_filter, "clear_filter");
    members["send_frame"] = pg::method(send_frame, "send_frame", pg::arg("can_id"), pg::arg("data"),
                                       pg::arg_default("extended", false), pg::arg_default("remote", false),
                                       pg::arg_default("is_fd", false), pg::arg_default("brs", false),
                                       pg::opt("marker"));
    members["receive_frame"] = pg::method(receive_frame, "receive_frame", pg::opt("timeout"));
    // The getter is wrapped in a property with no setter or deleter, so receive_queue can be read
    // as an attribute but never assigned.
    members["receive_queue"] = import("builtins").attr("property")(
        pg::method(&receive_queue, "receive_queue"), nb::none(), nb::none(),
        "The queued received frames, oldest first (a new list; the queue itself is the engine's).");
    members["get_version_info"] = pg::method(get_version_info, "get_version_info");
    members["enable_auto_retransmission"] = pg::method(enable_auto_retransmission, "enable_auto_retransmission", pg::arg_default("enable", true));
    members["enable_bus_load_report"] =
        pg::method(enable_bus_load_report, "enable_bus_load_report", pg::arg_default("interval_ms", 0));
    members["enable_debug_messages"] = pg::method(enable_debug_messages, "enable_debug_messages", pg::arg_default("enable", true));
    members["enable_error_reporting"] = pg::method(enable_error_reporting, "enable_error_reporting", pg::arg_default("enable", true));
    members["enable_tx_echo_marker"] = pg::method(enable_tx_echo_marker, "enable_tx_echo_marker", pg::arg_default("enable", true));

    // An empty bases tuple is passed, so SLCAN gets no base classes of its own.
    return pg::make_class(m, "SLCAN", nb::make_tuple(), members,
                          "SLCAN 协议实现类\n"
                          "支持标准 CAN 和 CAN FD 通信，通过 USB CDC 接口（串口）与 CANable 2.5 适配器通信。");
}

}  // namespace
}  // namespace hand::slcan_module

using namespace hand::slcan_module;

// The steps run in dependency order: the imports, the error class, the enums, the record type, the
// engine class (whose defaults need the enums), and finally the exit hook.
NB_MODULE(slcan, m) {
    // Kept for the life of the process: workers and helpers reach the module through it.
    g_module = m.inc_ref().ptr();

    // These modules are stored as attributes of the module. The engine code reaches them through
    // the module, for example when comparing a port's type with serial.Serial to choose the
    // descriptor read.
    m.attr("serial") = nb::module_::import_("serial");
    m.attr("time") = nb::module_::import_("time");
    m.attr("threading") = nb::module_::import_("threading");
    m.attr("get_logger") = pg::import_attr("hand.log_hub", "get_logger");
    m.attr("logger") = pg::module_logger("hand.can_utils.slcan.slcan");

    // SLCANError derives from Exception and has no members of its own.
    nb::dict error_members;
    pg::make_class(m, "SLCANError", nb::make_tuple(nb::handle(PyExc_Exception)), error_members, "SLCAN 协议错误");

    // The helper turns name/value C-string pairs into the name and str pairs that make_enum takes,
    // so every enum member below has a one-character string as its value.
    auto members = [](std::initializer_list<std::pair<const char*, const char*>> items) {
        std::vector<std::pair<std::string, nb::object>> out;
        for (auto [name, value] : items) out.emplace_back(name, nb::str(value));
        return out;
    };
    pg::make_enum(m, "SLCANMode",
                  members({{"NORMAL", "N"}, {"SILENT", "S"}, {"INTERNAL_LOOPBACK", "I"}, {"EXTERNAL_LOOPBACK", "E"}}),
                  "Enum", "SLCAN 打开模式");
    // The values are the characters an E report carries at its second position. parse_error_report
    // calls SLCANStatus with that character, so a report starting with "E3" gives BUS_OFF.
    pg::make_enum(m, "SLCANStatus",
                  members({{"BUS_ACTIVE", "0"}, {"WARNING_LEVEL", "1"}, {"BUS_PASSIVE", "2"}, {"BUS_OFF", "3"}}),
                  "Enum", "CAN 总线状态");
    // These values match the report's third character, which parse_error_report passes to this
    // enum. A character outside 0 to 6 makes the enum call raise ValueError, and the report is
    // then logged and dropped.
    pg::make_enum(m, "SLCANProtocolError",
                  members({{"NONE", "0"},
                           {"BIT_STUFFING", "1"},
                           {"FRAME_FORMAT", "2"},
                           {"NO_ACK", "3"},
                           {"RECESSIVE_BIT", "4"},
                           {"DOMINANT_BIT", "5"},
                           {"CRC", "6"}}),
                  "Enum", "协议错误类型");

    nb::dict frame_members;
    frame_members["__init__"] =
        pg::method(&frame_init, "__init__", pg::arg("timestamp"), pg::arg("can_id"), pg::arg("can_dlc"),
                   pg::arg("eff"), pg::arg("rtr"), pg::arg("data"), pg::arg_default("is_fd", false),
                   pg::arg_default("brs", false), pg::arg_default("esi", false));
    frame_members["__str__"] = pg::method(&frame_str, "__str__");
    // A reference to the record type is kept for the process. The receive thread builds records
    // through that type's own tp_new, and decodes frames directly only while the module's
    // RecvCanFrame is still this same object.
    g_record_type = pg::make_class(m, "RecvCanFrame", nb::make_tuple(), frame_members, "接收到的 CAN 帧").release().ptr();

    make_engine_class(m);

    // The WeakSet holds engines whose receive thread was started without keeping them alive. At
    // exit, on_interpreter_exit wakes every link and then joins each listed engine's
    // receive_thread, waiting 0.5 per join.
    g_live_engines = import("weakref").attr("WeakSet")().release().ptr();
    pg::on_exit(nb::cpp_function(&on_interpreter_exit));
}
