// motorbus/commands.cpp: motor command payloads (documentation in commands.hpp).
#include "motorbus/commands.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace hand::motorbus {

namespace {

// The angle frame's fixed tail: 5000 as int16 LE, then 03 00. The motors
// expect exactly these bytes.
constexpr std::int16_t kAngleFixedValue = 5000;
// Byte 6 of the angle data follows the fixed int16 in bytes 4–5.
constexpr std::uint8_t kAngleFixedByte = 0x03;
constexpr double kFullSpeed = 32767.0;
// The all-motors enable frame uses FF in place of a motor id.
constexpr std::uint8_t kEveryDevice = 0xFF;

// Little endian, through the unsigned bits, so negatives come out in two's complement. Example:
// 1280 gives 00 05, and −1 gives FF FF.
void put_int16(std::uint8_t* out, std::int16_t value) {
    auto bits = static_cast<std::uint16_t>(value);
    out[0] = static_cast<std::uint8_t>(bits & 0xFF);
    out[1] = static_cast<std::uint8_t>(bits >> 8);
}

}  // namespace

// A long long parameter lets negative or wide ids compare unequal instead of being narrowed first.
bool is_function_id(long long can_id) {
    return std::find(kFunctionIds.begin(), kFunctionIds.end(), can_id) != kFunctionIds.end();
}

// The CAN id sits in byte 0 with bytes 1–3 zero, and the data starts at byte 4, so body[10] is
// data byte 6.
FrameBody enable_motor_body(std::uint8_t motor_id, bool enable) {
    FrameBody body{};
    body[0] = motor_id;
    body[10] = enable ? kEnableOn : kEnableOff;  // data byte 6
    return body;
}

namespace {

void append_crc(std::vector<std::uint8_t>& frame, std::uint16_t crc) {
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
}

}  // namespace

// The result is head + body + CRC (2 bytes) + two trailing zero bytes.
std::vector<std::uint8_t> assemble_frame(std::span<const std::uint8_t> head,
                                         std::span<const std::uint8_t> body, std::uint16_t crc) {
    std::vector<std::uint8_t> frame(head.begin(), head.end());
    frame.insert(frame.end(), body.begin(), body.end());
    append_crc(frame, crc);
    frame.push_back(0x00);
    frame.push_back(0x00);
    return frame;
}

Data8 enable_all_motors_data(bool enable) {
    return Data8{kEveryDevice, enable ? kEnableOn : kEnableAllOff, 0, 0, 0, 0, 0, 0};
}

// Any id outside 1..16 returns nullopt, even after earlier entries were written. An empty span
// gives 16 zero bytes. Example: motor 3 on and motor 5 off set byte 2 to 01 and byte 4 to 02.
std::optional<BroadcastPayload> enable_broadcast_payload(std::span<const EnableState> states) {
    BroadcastPayload payload{};
    for (const EnableState& state : states) {
        if (state.motor_id < 1 || state.motor_id > kBroadcastMaxMotorId) return std::nullopt;
        payload[std::size_t(state.motor_id - 1)] = state.enable ? kEnableOn : kEnableOff;
    }
    return payload;
}

// motor_count ≤ 0 skips the loop and yields an all-zero payload, meaning no motor is addressed.
std::optional<BroadcastPayload> enable_all_broadcast_payload(long long motor_count, bool enable) {
    if (motor_count > kBroadcastMaxMotorId) return std::nullopt;
    BroadcastPayload payload{};
    for (long long id = 1; id <= motor_count; ++id)
        payload[std::size_t(id - 1)] = enable ? kEnableOn : kEnableOff;
    return payload;
}

// Rounds toward zero: −1.9 gives −1 and 1.9 gives 1.
Raw truncate_raw(double value) {
    if (std::isnan(value)) return {RawFault::not_a_number, 0};
    if (std::isinf(value)) return {RawFault::infinite, 0};
    return {RawFault::ok, std::trunc(value)};
}

Raw round_raw(double value) {
    if (std::isnan(value)) return {RawFault::not_a_number, 0};
    if (std::isinf(value)) return {RawFault::infinite, 0};
    // The default rounding mode sends an exact half to the even neighbour.
    return {RawFault::ok, std::nearbyint(value)};
}

RawFault fits_int16(double value) {
    // NaN fails both comparisons, so it also reports out_of_range.
    return value >= -32768.0 && value <= 32767.0 ? RawFault::ok : RawFault::out_of_range;
}

AngleCommand angle_command(double radians, double speed_fraction) {
    AngleCommand command;
    // Same operation order as the reference conversion: (x * 180) / pi.
    double degrees = radians * 180.0 / std::numbers::pi;
    command.raw_angle = truncate_raw(degrees * 128.0);
    // The range check runs only on a finite value, so a NaN or infinity keeps its own fault.
    if (command.raw_angle.fault == RawFault::ok)
        command.raw_angle.fault = fits_int16(command.raw_angle.value);
    if (std::isnan(speed_fraction)) {
        // Clamping would turn NaN into full speed; refuse it instead.
        command.speed_is_nan = true;
        // The raw angle is already filled, and raw_speed stays 0.
        return command;
    }
    // A negative fraction becomes 0% and a fraction above 1 becomes 100%. Example: 0.5 gives
    // 16383.5, which rounds to the even 16384.
    double percent = std::max(0.0, std::min(100.0, speed_fraction * 100.0));
    command.raw_speed = static_cast<std::int16_t>(std::nearbyint(percent / 100.0 * kFullSpeed));
    return command;
}

// Expects values already checked by angle_command, because this only lays out the bytes.
Data8 angle_command_data(std::int16_t raw_angle, std::int16_t raw_speed) {
    Data8 data{};
    put_int16(&data[0], raw_angle);
    put_int16(&data[2], raw_speed);
    put_int16(&data[4], kAngleFixedValue);
    data[6] = kAngleFixedByte;
    data[7] = 0x00;
    return data;
}

Data8 jog_data(std::uint8_t motor_id, std::uint8_t direction) {
    return Data8{motor_id, 0, direction, 0, 0, 0, 0, 0};
}

Data8 info_read_data(std::uint8_t device_id, std::uint8_t index) {
    return Data8{device_id, index, 0, 0, 0, 0, 0, 0};
}

std::vector<int> status_walk(long long motor_count) {
    std::vector<int> ids;
    // Ids go by residue mod 3 (1, 4, … then 2, 5, … then 3, 6, …). Example: motor_count 5 gives 1,
    // 4, 2, 5, 3.
    for (int r = 1; r <= 3; ++r)
        for (int k = 0; k <= 4; ++k)
            if (3 * k + r <= motor_count) ids.push_back(3 * k + r);
    if (motor_count >= kBroadcastMaxMotorId) ids.push_back(kBroadcastMaxMotorId);
    return ids;
}

BroadcastPayload value_broadcast_payload(int group, std::span<const ValueSlot> values) {
    BroadcastPayload payload{};
    // Example: group 2 gives first = 9, so motor 10 lands in slot k = 1, which is bytes 2–3. A
    // later entry for the same id overwrites an earlier one.
    const int first = kSlotsPerGroup * (group - 1) + 1;
    for (const ValueSlot& slot : values) {
        int k = slot.motor_id - first;
        if (k < 0 || k >= kSlotsPerGroup) continue;
        put_int16(&payload[std::size_t(2 * k)], slot.raw);
    }
    return payload;
}

// Unlike assemble_frame, this adds no trailing 00 00 after the CRC.
std::vector<std::uint8_t> broadcast_frame(std::span<const std::uint8_t> head,
                                          const BroadcastPayload& payload, std::uint16_t crc) {
    std::vector<std::uint8_t> frame(head.begin(), head.end());
    frame.insert(frame.end(), payload.begin(), payload.end());
    append_crc(frame, crc);
    return frame;
}

}  // namespace hand::motorbus
