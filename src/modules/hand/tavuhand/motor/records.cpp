// tavuhand/motor/records.cpp: the motor module's vocabulary: command and reply
// kinds, the Command and Response records, and Motor's class constants.
#include "motor.hpp"

#include <array>
#include <string>
#include <utility>
#include <vector>

namespace hand::tavuhand::motor {

namespace {

// Command kinds, in the order CommandType lists its members; each value is the
// lower-case name, except for the misspelt CONFIG_BUAD_RATE, whose value is
// spelt correctly.
constexpr std::array<const char*, 42> kCommandKinds{
    "ENABLE_MOTOR", "ENABLE_ALL_MOTORS", "ENABLE_MOTORS_BROADCAST", "ENABLE_ALL_MOTORS_BROADCAST",
    "SET_MOTOR_ANGLE", "GET_MOTOR_ANGLE", "JOG_MOTOR", "EMERGENCY_STOP", "GET_MOTOR_STATUS",
    "GET_ALL_MOTOR_STATUS", "GET_ALL_MOTOR_ANGLE", "SET_MOTOR_ANGLES_BROADCAST",
    "SET_MOTOR_SPEEDS_BROADCAST", "SET_MOTOR_CURRENTS_BROADCAST",
    // configuration set
    "CONFIG_REBOOT", "CONFIG_SET_ID", "CONFIG_UPDATE_FIN_ZERO", "CONFIG_UPDATE_ENC_ZERO",
    "CONFIG_COMM_SILENT", "CONFIG_CTRL_MODE_SW", "CONFIG_SET_POS_KP", "CONFIG_SET_POS_KD",
    "CONFIG_SET_SPD_KP", "CONFIG_SET_SPD_KI", "CONFIG_WRITE_FLASH", "CONFIG_READ_FLASH",
    "CONFIG_BUAD_RATE", "CONFIG_POS_LPF_LV", "CONFIG_MAX_CUR", "CONFIG_PROTECT_CUR_LIMIT",
    "CONFIG_PROTECT_CUR_LV1", "CONFIG_CUR_LV1_DELAY", "CONFIG_RECV_CUR", "CONFIG_CUR_RECV_WIN",
    "CONFIG_COLD_TIME", "CONFIG_PLUS_TIME",
    // configuration read
    "CONFIG_INFO_01_R", "CONFIG_INFO_02_R", "CONFIG_INFO_03_R", "CONFIG_INFO_04_R",
    "CONFIG_INFO_05_R", "CONFIG_INFO_06_R"};

constexpr std::array<const char*, 13> kResponseKinds{
    "STATUS_RESPONSE", "ANGLE_BROADCAST", "SPEED_BROADCAST", "CURRENT_BROADCAST",
    "ENABLE_BROADCAST", "ERROR_RESPONSE", "CONFIG_RESPONSE", "CONFIG_INFO_01_RESPONSE",
    "CONFIG_INFO_02_RESPONSE", "CONFIG_INFO_03_RESPONSE", "CONFIG_INFO_04_RESPONSE",
    "CONFIG_INFO_05_RESPONSE", "CONFIG_INFO_06_RESPONSE"};

// Configuration indexes of the motor protocol, by the name of the kind that uses them.
constexpr std::array<std::pair<const char*, int>, 28> kConfigIndexes{{
    {"CONFIG_REBOOT", 0}, {"CONFIG_INFO_01_R", 1}, {"CONFIG_INFO_02_R", 2},
    {"CONFIG_UPDATE_FIN_ZERO", 3}, {"CONFIG_SET_ID", 4}, {"CONFIG_UPDATE_ENC_ZERO", 5},
    {"CONFIG_COMM_SILENT", 6}, {"CONFIG_CTRL_MODE_SW", 7}, {"CONFIG_SET_POS_KP", 8},
    {"CONFIG_SET_POS_KD", 9}, {"CONFIG_SET_SPD_KP", 10}, {"CONFIG_SET_SPD_KI", 11},
    {"CONFIG_INFO_03_R", 12}, {"CONFIG_WRITE_FLASH", 13}, {"CONFIG_READ_FLASH", 14},
    {"CONFIG_BUAD_RATE", 15}, {"CONFIG_POS_LPF_LV", 16}, {"CONFIG_INFO_04_R", 17},
    {"CONFIG_MAX_CUR", 18}, {"CONFIG_PROTECT_CUR_LIMIT", 19}, {"CONFIG_PROTECT_CUR_LV1", 20},
    {"CONFIG_CUR_LV1_DELAY", 21}, {"CONFIG_RECV_CUR", 22}, {"CONFIG_CUR_RECV_WIN", 23},
    {"CONFIG_INFO_05_R", 24}, {"CONFIG_INFO_06_R", 25}, {"CONFIG_COLD_TIME", 26},
    {"CONFIG_PLUS_TIME", 27}}};

std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return text;
}

nb::bytes two(std::uint8_t a, std::uint8_t b) {
    const char bytes[2] = {char(a), char(b)};
    return nb::bytes(bytes, 2);
}

// The Response class, kept for make_response (the module lives for the whole
// process, so the reference is never released).
PyObject* g_response_class = nullptr;

}  // namespace

void add_records(nb::module_& m) {
    std::vector<std::pair<std::string, nb::object>> commands;
    for (const char* name : kCommandKinds) {
        std::string value = std::string(name) == "CONFIG_BUAD_RATE" ? "config_baud_rate" : lower(name);
        commands.emplace_back(name, nb::str(value.c_str()));
    }
    pg::make_enum(m, "CommandType", commands, "Enum", "命令类型枚举");

    std::vector<std::pair<std::string, nb::object>> responses;
    for (const char* name : kResponseKinds) responses.emplace_back(name, nb::str(lower(name).c_str()));
    pg::make_enum(m, "ResponseType", responses, "Enum", "响应类型枚举");

    pg::make_record(m, "Command",
                    {{"id"}, {"type"}, {"data"}, {"timestamp"},
                     {"callback", nb::none()}, {"timeout", nb::float_(5.0)}},
                    false, {}, "命令数据结构");
    nb::object response =
        pg::make_record(m, "Response", {{"type"}, {"data"}, {"timestamp"}, {"raw_data"}}, false, {},
                        "响应数据结构");
    g_response_class = response.release().ptr();
}

void add_class_constants(nb::dict& members) {
    const char head[4] = {char(0x55), char(0xAA), 0x00, 0x14};
    members["FRAME_HEAD"] = nb::bytes(head, 4);
    members["STD_FRAME_LEN"] = 20;
    members["ANGLE_BROADCAST_HEAD1"] = two(0x55, 0xAB);
    members["ANGLE_BROADCAST_HEAD2"] = two(0x55, 0xAC);
    members["SPEED_BROADCAST_HEAD1"] = two(0x55, 0xAD);
    members["SPEED_BROADCAST_HEAD2"] = two(0x55, 0xAE);
    members["CURRENT_BROADCAST_HEAD1"] = two(0x55, 0xAF);
    members["CURRENT_BROADCAST_HEAD2"] = two(0x55, 0xB0);
    members["ENABLE_BROADCAST_HEAD"] = two(0x55, 0xB1);
    members["ENABLE_BROADCAST_HEAD1"] = two(0x55, 0xB1);
    members["ENABLE_BROADCAST_HEAD2"] = two(0x55, 0xB2);

    members["TARGET_DEVICE_ID"] = 1;
    members["DEVICE_BOARDCASE_ID"] = 0xFF;
    members["JOG_ID"] = 0xF0;
    members["STATUS_PULL_ID"] = 0xA0;
    members["CONFIG_FUNC_ID"] = 0xA0;
    members["ENABLE_MOTOR_ID"] = 0xB0;
    members["ENABLE_ALL_MOTORS_ID"] = 0xB1;
    members["SLCAN_TX_ID"] = 0x7F0;
    members["SLCAN_RX_ID"] = 0x7F1;

    for (const auto& [name, index] : kConfigIndexes) members[name] = index;

    members["CONFIG_MODE_NONE"] = 0;
    members["CONFIG_MODE_SPD"] = 1;
    members["CONFIG_MODE_POS"] = 2;

    // Placeholders: the motor firmware's own guard values are not known here.
    // A host sets them on Motor (or a subclass) before rebooting a motor or
    // writing its flash.
    members["REBOOT_KEY_0"] = 0x00;
    members["REBOOT_KEY_1"] = 0x00;
    members["UART_WRITE_FLASH_KEY"] = 0x00;
}

namespace shared {

nb::object make_response(nb::handle type, nb::handle data, nb::handle raw_data) {
    // Response(type, data, timestamp, raw_data): the record's own constructor,
    // called without building an argument tuple where the runtime allows.
    nb::object timestamp = nb::float_(wall_clock());
    PyObject* args[4] = {type.ptr(), data.ptr(), timestamp.ptr(), raw_data.ptr()};
    PyObject* record = PyObject_Vectorcall(g_response_class, args, 4, nullptr);
    if (!record) throw nb::python_error();
    return nb::steal(record);
}

}  // namespace shared

}  // namespace hand::tavuhand::motor
