// motorbus/commands.hpp: data bytes and payloads of the motor commands (enable,
// angle, jog, status pull, value broadcasts) and the order of the status walk.
//
// Single-motor frames carry eight data bytes (see frame.hpp); broadcast frames
// are a two-byte head, 16 payload bytes and the CRC of the payload alone:
//   enable broadcast, motor 3 on, motor 5 off:
//     55 B1 | 00 00 01 00 02 00 00 00 00 00 00 00 00 00 00 00 | 81 17
//   angle broadcast group 1, motor 1 at raw 1280:
//     55 AB | 00 05 00 00 00 00 00 00 00 00 00 00 00 00 00 00 | 44 5F
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace hand::motorbus {

using Data8 = std::array<std::uint8_t, 8>;
using BroadcastPayload = std::array<std::uint8_t, 16>;

// Broadcast frames have a state byte (enable) or a slot (values) for motor ids
// 1 to 16 only; value broadcasts split them into group 1 (1-8) and 2 (9-16).
inline constexpr int kBroadcastMaxMotorId = 16;
inline constexpr int kSlotsPerGroup = 8;

// CAN ids of the function frames (configuration and status pull, single
// enable, enable all, jog): an angle command to one of these would be read
// by the motors as that function, so they are no motor ids.
inline constexpr std::array<std::uint32_t, 4> kFunctionIds{0xA0, 0xB0, 0xB1, 0xF0};
bool is_function_id(long long can_id);

// Status and angle requests are information reads of index 1.
inline constexpr std::uint8_t kInfo01Index = 1;

// Enable codes: the single-motor frame and the broadcast use 1 on / 2 off
// (broadcast 0 = motor not addressed); the all-motors frame uses 1 on / 0 off.
inline constexpr std::uint8_t kEnableOn = 1;
inline constexpr std::uint8_t kEnableOff = 2;
inline constexpr std::uint8_t kEnableAllOff = 0;

// CAN id and data of the single-motor enable frame (frame bytes 4..15, the
// span its CRC covers): the motor id as CAN id, data byte 6 the enable code.
using FrameBody = std::array<std::uint8_t, 12>;
FrameBody enable_motor_body(std::uint8_t motor_id, bool enable);

// A frame from its head, its CAN id and data, and the CRC of those: head,
// body, CRC low byte first, 00 00.
std::vector<std::uint8_t> assemble_frame(std::span<const std::uint8_t> head,
                                         std::span<const std::uint8_t> body, std::uint16_t crc);

// Data of the all-motors enable frame: FF, 01 (on) or 00 (off), six 00.
Data8 enable_all_motors_data(bool enable);

struct EnableState {
    int motor_id;
    bool enable;
};

// Enable broadcast payload: byte (id - 1) is 01 or 02 per entry, 00 elsewhere;
// later entries overwrite earlier ones. nullopt when an id lies outside 1..16.
std::optional<BroadcastPayload> enable_broadcast_payload(std::span<const EnableState> states);

// Enable broadcast payload with motors 1..motor_count all on or all off;
// nullopt when motor_count exceeds 16 (no byte for the extra motors).
std::optional<BroadcastPayload> enable_all_broadcast_payload(long long motor_count, bool enable);

// How a double becomes a raw signed 16-bit bus value.
enum class RawFault { ok, not_a_number, infinite, out_of_range };
struct Raw {
    RawFault fault = RawFault::ok;
    double value = 0;  // the integral value (valid unless not_a_number/infinite)
};

// Truncation toward zero (angles: degrees x 128); NaN and infinities fail.
Raw truncate_raw(double value);
// Nearest integer, an exact half to the even neighbour (speeds); as above.
Raw round_raw(double value);
// out_of_range unless -32768 <= value <= 32767 (value integral).
RawFault fits_int16(double value);

// The angle command: raw angle = trunc(degrees x 128) with degrees =
// radians x 180 / pi; speed percent = clamp(fraction x 100, 0, 100), raw speed
// = round-half-even(percent / 100 x 32767). A NaN speed is refused, not clamped.
struct AngleCommand {
    Raw raw_angle;
    bool speed_is_nan = false;
    std::int16_t raw_speed = 0;
};
AngleCommand angle_command(double radians, double speed_fraction);
// Data bytes: raw angle, raw speed, 5000 (int16 LE each), 03, 00.
Data8 angle_command_data(std::int16_t raw_angle, std::int16_t raw_speed);

// Jog data: motor id, 00, direction code (0 stop, 1 cw, 2 ccw), five 00.
Data8 jog_data(std::uint8_t motor_id, std::uint8_t direction);

// Information read data: device id, index, six 00 (index 1 = status pull).
Data8 info_read_data(std::uint8_t device_id, std::uint8_t index = kInfo01Index);

// Device ids of the all-motor walk: 1, 4, 7, 10, 13, 2, 5, ..., 15 (ids above
// motor_count skipped), then 16 when motor_count >= 16; never above 16.
std::vector<int> status_walk(long long motor_count);

struct ValueSlot {
    int motor_id;
    std::int16_t raw;
};

// Value broadcast payload of `group` (1 or 2): slot k holds the raw value of
// motor id 8 x (group - 1) + k + 1 as int16 LE, 00 00 when absent. Entries of
// other groups are ignored.
BroadcastPayload value_broadcast_payload(int group, std::span<const ValueSlot> values);

// A broadcast frame: the head (two bytes), the payload, then the CRC of the
// payload alone, low byte first.
std::vector<std::uint8_t> broadcast_frame(std::span<const std::uint8_t> head,
                                          const BroadcastPayload& payload, std::uint16_t crc);

}  // namespace hand::motorbus
