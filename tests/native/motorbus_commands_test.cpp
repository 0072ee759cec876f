// tests/native/motorbus_commands_test.cpp: the motor command payload kernels,
// checked against frames built another way (frame.hpp) and known bus values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <vector>

#include "motorbus/commands.hpp"
#include "motorbus/frame.hpp"

namespace mb = hand::motorbus;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Built on first use and shared by every test in this file, so each CRC and each reference frame
// below comes from the same table.
const mb::Crc16Table& table() {
    static const mb::Crc16Table t = mb::make_crc16_table();
    return t;
}

// A CRC over the given bytes with the shared table; the kernels that take a ready CRC get it from
// here, so their output can be compared with build_frame, which works out its own.
std::uint16_t crc(std::span<const std::uint8_t> data) { return mb::crc16_ccitt_false(data, table()); }

// Little-endian signed read: the low byte at `at`, the high byte after it. For example, bytes
// 0xAE, 0xF1 give 0xF1AE, which the cast turns into -3666.
std::int16_t int16_at(const mb::Data8& data, std::size_t at) {
    return static_cast<std::int16_t>(data[at] | (data[at + 1] << 8));
}

}  // namespace

TEST(MotorCommands, EnableFrameEqualsTheBuiltFrame) {
    // The head is written out by hand as the same four bytes that motorbus_test.cpp scans for.
    // Head, body and CRC assembled this way must equal what build_frame makes for motor 3.
    const std::uint8_t head[4] = {0x55, 0xAA, 0x00, 0x14};
    for (bool enable : {true, false}) {
        mb::FrameBody body = mb::enable_motor_body(3, enable);
        Bytes assembled = mb::assemble_frame(head, body, crc(body));
        // Byte 6 carries the state: 1 enables and 2 disables. Every other data byte is zero.
        Bytes data = {0, 0, 0, 0, 0, 0, std::uint8_t(enable ? 1 : 2), 0};
        EXPECT_EQ(assembled, mb::build_frame(3, data, table()));
    }
}

TEST(MotorCommands, EnableBroadcastPayloads) {
    std::vector<mb::EnableState> states{{3, true}, {5, false}, {3, false}};
    auto payload = mb::enable_broadcast_payload(states);
    ASSERT_TRUE(payload);
    // The payload index is the motor id minus one. Motor 3 lands in index 2 and motor 5 in index
    // 4, each with the disable value 2.
    mb::BroadcastPayload expected{};
    expected[2] = 2;  // the later entry for motor 3 wins
    expected[4] = 2;
    EXPECT_EQ(*payload, expected);

    // An id outside 1 to 16 refuses the whole payload rather than skipping that entry: 17 and 0
    // each give no value.
    std::vector<mb::EnableState> beyond{{1, true}, {17, true}};
    EXPECT_FALSE(mb::enable_broadcast_payload(beyond));
    std::vector<mb::EnableState> zero{{0, true}};
    EXPECT_FALSE(mb::enable_broadcast_payload(zero));

    // With 15 motors, slots 0 to 14 get the disable value 2 and slot 15 stays zero. A count of 17
    // is refused, like motor 17 above.
    auto all = mb::enable_all_broadcast_payload(15, false);
    ASSERT_TRUE(all);
    for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ((*all)[i], i < 15 ? 2 : 0);
    EXPECT_FALSE(mb::enable_all_broadcast_payload(17, true));
}

TEST(MotorCommands, BroadcastFrameEqualsTheFrameKernel) {
    std::vector<mb::ValueSlot> values{{1, 1280}, {9, -704}, {16, 3000}, {8, -32768}};
    const std::array<std::uint8_t, 2> head{0x55, 0xAC};
    mb::BroadcastPayload payload = mb::value_broadcast_payload(2, values);
    auto reference = mb::build_broadcast_frame(head, payload, table());
    // The reference is copied into a vector so that the two frames compare byte for byte.
    Bytes built = mb::broadcast_frame(head, payload, crc(payload));
    EXPECT_EQ(built, Bytes(reference.begin(), reference.end()));
    // Group 2: slot 0 is motor 9, slot 7 motor 16; group-1 ids are not carried.
    EXPECT_EQ(payload[0], 0x40);
    // -704 is 0xFD40 in two's complement, stored low byte first as 0x40, 0xFD. 3000 is 0x0BB8,
    // stored as 0xB8, 0x0B in bytes 14 and 15.
    EXPECT_EQ(payload[1], 0xFD);
    EXPECT_EQ(payload[14], 0xB8);
    EXPECT_EQ(payload[15], 0x0B);
    // Group 1 carries motors 1 to 8: motor 1's 1280 (0x0500) gives 0x00, 0x05 and motor 8's -32768
    // (0x8000) gives 0x00, 0x80.
    mb::BroadcastPayload group1 = mb::value_broadcast_payload(1, values);
    EXPECT_EQ(group1[0], 0x00);
    EXPECT_EQ(group1[1], 0x05);
    EXPECT_EQ(group1[14], 0x00);
    EXPECT_EQ(group1[15], 0x80);
}

TEST(MotorCommands, AngleConversion) {
    // pi/2 at half speed: 90 degrees = raw 11520, 16383.5 rounds to the even 16384.
    mb::AngleCommand half = mb::angle_command(std::numbers::pi / 2, 0.5);
    EXPECT_EQ(half.raw_angle.fault, mb::RawFault::ok);
    // The angle 11520 (0x2D00) fills bytes 0 and 1 as 0x00, 0x2D. The speed 16384 (0x4000) fills
    // bytes 2 and 3 as 0x00, 0x40.
    mb::Data8 data = mb::angle_command_data(std::int16_t(half.raw_angle.value), half.raw_speed);
    EXPECT_EQ(data, (mb::Data8{0x00, 0x2D, 0x00, 0x40, 0x88, 0x13, 0x03, 0x00}));

    // Since 11520 / 90 = 128 raw per degree, -0.5 rad is about -28.648 degrees, which makes about
    // -3666.93 raw.
    EXPECT_EQ(mb::angle_command(-0.5, 0.5).raw_angle.value, -3666);  // toward zero, not -3667
    // Speed scales the fraction by 32767 and rounds: 0.25 gives 8191.75, which becomes 8192.
    // Values above 1, including infinity, clamp to 32767, negative values clamp to 0, and NaN is
    // flagged instead.
    EXPECT_EQ(mb::angle_command(0, 0.25).raw_speed, 8192);
    EXPECT_EQ(mb::angle_command(0, 1.5).raw_speed, 32767);
    EXPECT_EQ(mb::angle_command(0, -0.2).raw_speed, 0);
    EXPECT_EQ(mb::angle_command(0, std::numeric_limits<double>::infinity()).raw_speed, 32767);
    EXPECT_TRUE(mb::angle_command(0, std::nan("")).speed_is_nan);

    // At 128 per degree, 256 degrees is 32768, one past the int16 maximum, while -256 degrees is
    // -32768, which still fits.
    EXPECT_EQ(mb::angle_command(256 * std::numbers::pi / 180, 0.5).raw_angle.fault,
              mb::RawFault::out_of_range);
    EXPECT_EQ(mb::angle_command(-256 * std::numbers::pi / 180, 0.5).raw_angle.fault, mb::RawFault::ok);
    EXPECT_EQ(mb::angle_command(std::nan(""), 0.5).raw_angle.fault, mb::RawFault::not_a_number);
    EXPECT_EQ(mb::angle_command(-INFINITY, 0.5).raw_angle.fault, mb::RawFault::infinite);
    EXPECT_EQ(int16_at(mb::angle_command_data(-3666, 32767), 0), -3666);
}

// round_raw rounds half to even, so both 16383.5 and 16384.5 become 16384. truncate_raw cuts
// toward zero. fits_int16 accepts only -32768 to 32767.
TEST(MotorCommands, RawRounding) {
    EXPECT_EQ(mb::round_raw(16383.5).value, 16384);
    EXPECT_EQ(mb::round_raw(16384.5).value, 16384);
    EXPECT_EQ(mb::round_raw(-0.5).value, 0);
    EXPECT_EQ(mb::truncate_raw(-704.9).value, -704);
    EXPECT_EQ(mb::fits_int16(32767), mb::RawFault::ok);
    EXPECT_EQ(mb::fits_int16(32768), mb::RawFault::out_of_range);
    EXPECT_EQ(mb::fits_int16(-32769), mb::RawFault::out_of_range);
}

TEST(MotorCommands, StatusWalk) {
    // The walk steps by 3 from 1, then from 2, then from 3. With 10 motors: 1,4,7,10, then 2,5,8,
    // then 3,6,9. Counts above 16 stop at 16 motors, and zero or negative counts give nothing.
    EXPECT_EQ(mb::status_walk(15),
              (std::vector<int>{1, 4, 7, 10, 13, 2, 5, 8, 11, 14, 3, 6, 9, 12, 15}));
    EXPECT_EQ(mb::status_walk(10), (std::vector<int>{1, 4, 7, 10, 2, 5, 8, 3, 6, 9}));
    EXPECT_EQ(mb::status_walk(20).size(), 16u);
    EXPECT_EQ(mb::status_walk(16).back(), 16);
    EXPECT_TRUE(mb::status_walk(0).empty());
    EXPECT_TRUE(mb::status_walk(-3).empty());
}

TEST(MotorCommands, SmallPayloadsAndFunctionIds) {
    EXPECT_EQ(mb::jog_data(3, 1), (mb::Data8{3, 0, 1, 0, 0, 0, 0, 0}));
    EXPECT_EQ(mb::info_read_data(0xFF), (mb::Data8{0xFF, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(mb::enable_all_motors_data(false), (mb::Data8{0xFF, 0, 0, 0, 0, 0, 0, 0}));
    // 0x1A0 is refused although its low byte is 0xA0, so the whole value is compared, not just its
    // low byte.
    for (long long id : {0xA0, 0xB0, 0xB1, 0xF0}) EXPECT_TRUE(mb::is_function_id(id));
    for (long long id : {0, 1, 0xA1, 0xFF, 0x1A0}) EXPECT_FALSE(mb::is_function_id(id));
}
