// motorbus/config.hpp: configuration payloads and the decoding of configuration replies.
//
// A configuration frame goes to CAN id 0xA0; its eight data bytes (the payload) are
//   0     device id (255 addresses every motor)
//   1     configuration index, 0..27
//   2..7  value bytes of the kind, 00 where the kind writes none
// Examples:
//   config_set_id {device 1, new_id 5}     01 04 00 00 80 02 00 00
//   config_set_pos_kp {device 1, kp 300}   01 08 00 00 2C 01 00 00
//   config_info_02_r {device 1}            01 02 00 00 00 00 00 00
//
// Replies carry their index in CAN id bits 16..23 and the device id in bits 8..15;
// their eight payload bytes are decoded by the decode_config_* functions below.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace hand::motorbus {

using ConfigPayload = std::array<std::uint8_t, 8>;

// How a configuration kind fills payload bytes 2..7.
enum class ConfigValue {
    none,         // nothing
    byte,         // byte 4: the value, 0..255
    unsigned16,   // bytes 4-5: the value, 0..65535, little-endian (currents, delays, windows)
    gain16,       // bytes 4-5: the value, -32768..65535, low 16 bits little-endian
    identity,     // bytes 4-5: the value times 128 (bit 0 in byte 4's top bit), never fails
    reboot_keys,  // bytes 2 and 3: the two reboot guard bytes
    flash_key,    // byte 4: the flash-write guard byte
};

// One of the 28 configuration kinds: its kind text (the CommandType value), the
// name of the class constant holding its index, whether it is an information
// read, its value layout, and the data key and default of its value.
struct ConfigKind {
    std::string_view text;
    std::string_view constant;
    bool read;
    ConfigValue value;
    std::string_view key;
    std::int64_t fallback;
};

// All 28 kinds, in index order 0..27.
std::span<const ConfigKind> config_kinds();

// The kind whose text is `text` and whose group is `read`; nullptr for any other
// text (a read text asked for as a set kind included).
const ConfigKind* find_config_kind(std::string_view text, bool read);

// A value that does not fit its payload field. The text names the field as a C
// type: "value too large to convert to unsigned char", "can't convert negative
// value to unsigned char", the same for "unsigned short", and "value too small
// to convert to short" for a gain below -32768.
class ConfigOverflow : public std::overflow_error {
public:
    using std::overflow_error::overflow_error;
};

// The value bytes a kind reads: `value` for byte/16-bit/identity kinds, the
// guard bytes for the reboot and flash kinds. Values of other kinds are ignored.
struct ConfigValues {
    std::int64_t value = 0;
    std::int64_t key0 = 0;  // REBOOT_KEY_0 or UART_WRITE_FLASH_KEY
    std::int64_t key1 = 0;  // REBOOT_KEY_1
};

// The payload of `kind`: byte 0 `device_id`, byte 1 `index`, then the value bytes
// in ascending position. Throws ConfigOverflow at the first field that does not
// fit (device id, index and one-byte values 0..255; 16-bit fields as above), so
// no half-built payload is ever returned. An identity value is masked, never refused.
ConfigPayload build_config_payload(const ConfigKind& kind, std::int64_t device_id,
                                   std::int64_t index, const ConfigValues& values);

// Q15 current count to amperes: 32767 counts are 5.625 A.
inline constexpr double kAmperesPerCount = 5.625 / 32767;
// Bus angles and voltages: 1/128 per count.
inline constexpr double kDegreesPerCount = 0.0078125;
// Speed count to rpm: count * (50000 / 32767) / kSpeedDivisor.
inline constexpr double kRpmPerCount = 50000.0 / 32767;
inline constexpr double kSpeedDivisor = 568.81;
// Burst and cooling times: 25 ms per count.
inline constexpr int kMillisecondsPerTimeCount = 25;

// Information reply 01 (state and health). Payload 03 00 7B 4B 00 2D 00 0C gives
// fsm_state 3, error_code 0, soft_version "v1.2.3", temp 25, angle 90.0, bus_voltage 24.0.
struct ConfigInfo01 {
    int fsm_state, error_code;
    std::string soft_version;
    int temp;
    double angle, bus_voltage;
};

// Information reply 02 (currents and motion). Currents are unsigned counts.
// Payload 00 80 FF 7F 30 F8 00 2D gives d_cur_raw 32768, q_cur_raw 32767,
// speed_raw -2000 (speed_rpm -5.365325763611257), angle_fb 90.0.
struct ConfigInfo02 {
    int d_cur_raw, q_cur_raw;
    double d_current_a, q_current_a, angle_fb;
    int speed_raw;
    double speed_rpm;
};

// Information reply 03 (control gains), all signed 16-bit: FF FF gives -1.
struct ConfigInfo03 {
    int pos_kp, pos_kd, spd_kp, spd_ki;
};

// Information reply 04 (levels, version, current limits; currents unsigned).
struct ConfigInfo04 {
    int pos_lpf_level, baud_rate_level, param_ver, reserved;
    int max_current, protect_limit_cur;
    double max_current_a, protect_limit_cur_a;
};

// Information reply 05 (current protection), all unsigned 16-bit.
struct ConfigInfo05 {
    int protect_cur_lv1, protect_delay_lv1, recv_cur, recover_delay;
    double protect_cur_lv1_a, recv_cur_a;
};

// Information reply 06 (burst timing). Payload 28 FF 00 00 FF FF 01 00 gives
// cold_dt 40 (1000 ms), plus_t 255 (6375 ms), reserved 0, -1, 1.
struct ConfigInfo06 {
    int cold_dt, plus_t, cold_dt_ms, plus_t_ms;
    int reserved1, reserved2, reserved3;
};

// Each decoder reads the first eight payload bytes; nullopt when fewer are given.
std::optional<ConfigInfo01> decode_config_info_01(std::span<const std::uint8_t> payload);
std::optional<ConfigInfo02> decode_config_info_02(std::span<const std::uint8_t> payload);
std::optional<ConfigInfo03> decode_config_info_03(std::span<const std::uint8_t> payload);
std::optional<ConfigInfo04> decode_config_info_04(std::span<const std::uint8_t> payload);
std::optional<ConfigInfo05> decode_config_info_05(std::span<const std::uint8_t> payload);
std::optional<ConfigInfo06> decode_config_info_06(std::span<const std::uint8_t> payload);

// The result byte of a generic configuration reply: payload byte 0, 0 when empty.
int decode_config_result(std::span<const std::uint8_t> payload);

}  // namespace hand::motorbus
