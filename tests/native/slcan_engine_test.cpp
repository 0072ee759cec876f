// The native engine through its C interface, against a fake adapter.
#include "slcan_engine.h"
#include "slcan_fake_adapter.hpp"
#include "slcan_test_bytes.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <ctime>
#endif

using namespace std::chrono_literals;
using slcan_test::FakeAdapter;
using slcan_test::hex;
using slcan_test::seq;
using Lines = std::vector<std::string>;

namespace {

constexpr double kReplyWait = 0.5;  // the engine's reply time-out in these tests
constexpr double kFrameWait = 2.0;  // longest wait for a received frame

struct Frame {
    int result = -2;
    std::int64_t timestamp = -1;
    std::uint32_t id = 0xDEADBEEF;
    int dlc = -1, eff = -1, rtr = -1, len = -1, fd = -1, brs = -1, esi = -1;
    std::vector<std::uint8_t> data;
};

Frame receive(void* h, double timeout = kFrameWait, int cap = 64, bool with_buffer = true) {
    Frame f;
    std::uint8_t buf[64];
    std::memset(buf, 0xEE, sizeof buf);
    f.result = slcan_receive_frame(h, timeout, &f.timestamp, &f.id, &f.dlc, &f.eff, &f.rtr,
                                   with_buffer ? buf : nullptr, cap, &f.len, &f.fd, &f.brs, &f.esi);
    if (f.result == 1 && with_buffer) f.data.assign(buf, buf + f.len);
    return f;
}

std::string last_error() { return slcan_last_error(); }

// An engine on a fresh fake adapter, connected with the given options.
class Engine {
public:
    Engine(FakeAdapter& fake, bool feedback, int data_bitrate = -1, int bitrate = 1000000,
           double timeout = kReplyWait)
        : handle(slcan_create(fake.port().c_str(), 115200, bitrate, data_bitrate, timeout, feedback ? 1 : 0)) {}
    ~Engine() { slcan_destroy(handle); }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
    void* handle;
};

std::int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A fake adapter and an engine on it; the test is skipped where no fake can be opened.
class EngineOnFake : public ::testing::Test {
protected:
    void SetUp() override { REQUIRE_FAKE(fake); }

    void create(bool feedback, int data_bitrate = -1) { engine.emplace(fake, feedback, data_bitrate); }
    // Connects the engine made by create(); done once the adapter has
    // received the first five lines of the connect.
    ::testing::AssertionResult connect() {
        if (slcan_connect(handle()) != 0) return ::testing::AssertionFailure() << "connect: " << last_error();
        if (!fake.wait_for_commands(5)) return ::testing::AssertionFailure() << "the adapter saw no connect";
        return ::testing::AssertionSuccess();
    }
    ::testing::AssertionResult connect(bool feedback, int data_bitrate = -1) {
        create(feedback, data_bitrate);
        return connect();
    }
    void* handle() const { return engine->handle; }

    FakeAdapter fake;
    std::optional<Engine> engine;
};

}  // namespace

using SlcanConnectAgain = EngineOnFake;
using SlcanSend = EngineOnFake;
using SlcanReceive = EngineOnFake;
using SlcanIdle = EngineOnFake;

// ---- connect ------------------------------------------------------------------

struct ConnectCase {
    const char* name;
    bool feedback;
    std::string version_reply;  // answer to "V"
    std::string close_reply;    // answer to the first "C" ("" none)
    int data_bitrate;
    Lines lines;
};

void PrintTo(const ConnectCase& c, std::ostream* os) { *os << c.name; }

class SlcanConnect : public ::testing::TestWithParam<ConnectCase> {};

TEST_P(SlcanConnect, WritesTheInitialisationLines) {
    const auto& c = GetParam();
    FakeAdapter fake;
    REQUIRE_FAKE(fake);
    fake.set_version_reply(c.version_reply);
    if (!c.close_reply.empty()) fake.answer("C", c.close_reply);
    // Legacy firmware with feedback on answers nothing, so every command waits out the time-out.
    Engine engine(fake, c.feedback, c.data_bitrate, 1000000, 0.2);
    ASSERT_EQ(slcan_connect(engine.handle), 0) << last_error();
    ASSERT_TRUE(fake.wait_for_commands(5));
    EXPECT_EQ(last_error(), "");
    EXPECT_EQ(slcan_is_connected(engine.handle), 1);
    ASSERT_TRUE(fake.wait_for_commands(c.lines.size()));
    EXPECT_EQ(fake.commands(), c.lines);

    slcan_disconnect(engine.handle);
    EXPECT_EQ(slcan_is_connected(engine.handle), 0);
    ASSERT_TRUE(fake.wait_for_commands(c.lines.size() + 1));
    EXPECT_EQ(fake.commands().back(), "C");
}

INSTANTIATE_TEST_SUITE_P(
    Lines, SlcanConnect,
    ::testing::Values(
        ConnectCase{"FeedbackOff", false, "+Slcan:105\r", "", -1, {"C", "V", "S8", "M0", "O"}},
        ConnectCase{"FeedbackOffDataRate", false, "+Slcan:105\r", "", 2000000, {"C", "V", "S8", "Y2", "M0", "O"}},
        ConnectCase{"FeedbackOnNewAdapter", true, "+Slcan:105\tHW: X \r", "", 2000000,
                    {"C", "V", "MF", "S8", "Y2", "ON"}},
        ConnectCase{"FeedbackOnVersion100", true, "+Slcan:100\r", "", -1, {"C", "V", "MF", "S8", "ON"}},
        ConnectCase{"FeedbackOnOldAdapter", true, "+Slcan:99\r", "", 5000000, {"C", "V", "S8", "Y5", "M0", "O"}},
        ConnectCase{"FeedbackOnVersionAck", true, "#\r", "", -1, {"C", "V", "S8", "M0", "O"}},
        ConnectCase{"FeedbackOnNoVersionField", true, "+HW:X\r", "", -1, {"C", "V", "S8", "M0", "O"}},
        // The answer to "C" comes before "V" is written and is discarded, never
        // taken for the version (it would fail the connect as a refusal).
        ConnectCase{"LateCloseAnswer", true, "+Slcan:105\r", "#3\r", -1, {"C", "V", "MF", "S8", "ON"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SlcanConnectFailure, FailuresLeaveTheEngineDisconnected) {
    // Port that cannot be opened, and a null port.
    for (const char* port : {"/nonexistent/slcan-port", static_cast<const char*>(nullptr)}) {
        void* h = slcan_create(port, 115200, 1000000, -1, kReplyWait, 1);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(slcan_connect(h), -1);
        EXPECT_EQ(last_error().rfind("Failed to connect: ", 0), 0u) << last_error();
        EXPECT_EQ(slcan_is_connected(h), 0);
        slcan_destroy(h);
    }

    FakeAdapter fake;
    REQUIRE_FAKE(fake);
    {
        Engine engine(fake, true, -1, 12345);
        EXPECT_EQ(slcan_connect(engine.handle), -1);
        EXPECT_EQ(last_error(), "Unsupported arbitration bitrate: 12345");
        EXPECT_EQ(slcan_is_connected(engine.handle), 0);
    }
    const std::vector<std::pair<std::string, std::string>> refusals{
        {"S8", "Command failed: 命令的某个参数无效"},
        {"V", "Command failed: 命令无效"},
        {"ON", "Command failed: 未知错误: #=\r"},
    };
    for (const auto& [command, text] : refusals) {
        fake.clear_answers();
        fake.answer(command, command == "S8" ? "#2\r" : command == "V" ? "#1\r" : "#=\r");
        Engine engine(fake, true);
        EXPECT_EQ(slcan_connect(engine.handle), -1);
        EXPECT_EQ(last_error(), text);
        EXPECT_EQ(slcan_is_connected(engine.handle), 0);
    }
}

TEST_F(SlcanConnectAgain, ReconnectDisconnectsFirst) {
    ASSERT_TRUE(connect(true));
    ASSERT_EQ(slcan_connect(handle()), 0) << last_error();
    ASSERT_TRUE(fake.wait_for_commands(10));
    // The disconnect's "C" may be lost here: reopening a pseudo-terminal
    // discards what the fake has not read yet (a UART would have sent it).
    Lines lines = fake.commands();
    if (lines.size() == 11 && lines[5] == "C") lines.erase(lines.begin() + 5);
    EXPECT_EQ(lines, (Lines{"C", "V", "MF", "S8", "ON", "C", "V", "MF", "S8", "ON"}));
    EXPECT_EQ(slcan_is_connected(handle()), 1);
}

// ---- sending ---------------------------------------------------------------------

TEST_F(SlcanSend, FrameLines) {
    ASSERT_TRUE(connect(true, 2000000));
    ASSERT_TRUE(fake.wait_for_commands(6));
    fake.clear_commands();

    const std::vector<std::uint8_t> two{0x11, 0x22};
    const auto twenty = seq(20);
    const auto eleven = seq(11);
    struct Case {
        std::uint32_t id;
        std::vector<std::uint8_t> data;
        int ext, remote, fd, brs;
        std::string line;
    };
    const std::vector<Case> cases{
        {0x123, two, 0, 0, 0, 0, "t12321122"},
        {0x123, two, 1, 0, 0, 0, "T0000012321122"},
        {0x123, {}, 0, 1, 0, 0, "r1230"},
        {0x7F0, twenty, 0, 0, 1, 1, "b7F0B" + hex(twenty)},
        {0x7F0, twenty, 0, 0, 1, 0, "d7F0B" + hex(twenty)},
        {0x1ABCDEF0, twenty, 1, 0, 1, 1, "B1ABCDEF0B" + hex(twenty)},
        {0x1ABCDEF0, twenty, 1, 0, 1, 0, "D1ABCDEF0B" + hex(twenty)},
        {0x100, eleven, 0, 0, 1, 0, "d1009" + hex(eleven) + "00"},  // padded up to 12, never cut
        {0x100, {}, 0, 0, 1, 0, "d1000"},
    };
    Lines expected;
    for (const auto& c : cases) {
        EXPECT_EQ(slcan_send_frame(handle(), c.id, c.data.data(), static_cast<int>(c.data.size()), c.ext,
                                   c.remote, c.fd, c.brs),
                  0)
            << last_error();
        EXPECT_EQ(last_error(), "");
        expected.push_back(c.line);
    }
    ASSERT_TRUE(fake.wait_for_commands(expected.size()));
    EXPECT_EQ(fake.commands(), expected);
}

TEST_F(SlcanSend, RefusedBeforeAnythingIsWritten) {
    create(false);
    const auto nine = seq(9);
    const auto big = seq(65);
    // Not yet connected: the adapter is not open.
    EXPECT_EQ(slcan_send_frame(handle(), 0x123, nine.data(), 2, 0, 0, 0, 0), -1);
    EXPECT_EQ(last_error(), "CAN adapter is not open");
    ASSERT_TRUE(connect());

    struct Case {
        void* handle;
        std::uint32_t id;
        const std::uint8_t* data;
        int len, ext, fd;
        std::string text;
    };
    const std::vector<Case> cases{
        {nullptr, 1, nine.data(), 1, 0, 0, "slcan_send_frame: null handle"},
        {handle(), 1, big.data(), 65, 0, 1, "slcan_send_frame: invalid data_len"},
        {handle(), 1, big.data(), -1, 0, 1, "slcan_send_frame: invalid data_len"},
        {handle(), 1, big.data(), 1 << 30, 0, 1, "slcan_send_frame: invalid data_len"},
        {handle(), 1, nullptr, 8, 0, 0, "slcan_send_frame: null data with non-zero data_len"},
        {handle(), 1, nine.data(), 9, 0, 0, "CAN frame data length cannot exceed 8 bytes"},
        {handle(), 0x800, nine.data(), 1, 0, 0, "Standard CAN id cannot exceed 0x7FF"},
        {handle(), 0x20000000, nine.data(), 1, 1, 1, "Extended CAN id cannot exceed 0x1FFFFFFF"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(slcan_send_frame(c.handle, c.id, c.data, c.len, c.ext, 0, c.fd, 0), -1) << c.text;
        EXPECT_EQ(last_error(), c.text);
    }
    // A null data pointer with length 0 is an empty payload.
    EXPECT_EQ(slcan_send_frame(handle(), 0x7FF, nullptr, 0, 0, 0, 0, 0), 0) << last_error();
    ASSERT_TRUE(fake.wait_for_commands(6));
    EXPECT_EQ(fake.commands().back(), "t7FF0");
    EXPECT_EQ(fake.commands().size(), 6u);
}

TEST_F(SlcanSend, RefusalsAreReportedAndFramesKept) {
    ASSERT_TRUE(connect(true));
    const std::uint8_t one = 0xAB;

    fake.answer("t1231AB", "#8\r");
    EXPECT_EQ(slcan_send_frame(handle(), 0x123, &one, 1, 0, 0, 0, 0), -1);
    EXPECT_EQ(last_error(), "Command failed: CAN总线已关闭(发生严重的CAN错误)");
    fake.answer("t1231AB", "#9\r");
    EXPECT_EQ(slcan_send_frame(handle(), 0x123, &one, 1, 0, 0, 0, 0), -1);
    EXPECT_EQ(last_error(), "Command failed: 在静默模式下无法发送数据包");

    // A frame that arrives while the send waits for its acknowledgement still
    // reaches the queue.
    fake.answer("t1231AB", "t3212BEEF\r#\r");
    EXPECT_EQ(slcan_send_frame(handle(), 0x123, &one, 1, 0, 0, 0, 0), 0) << last_error();
    const Frame f = receive(handle());
    ASSERT_EQ(f.result, 1);
    EXPECT_EQ(f.id, 0x321u);
    EXPECT_EQ(f.data, (std::vector<std::uint8_t>{0xBE, 0xEF}));
}

// ---- receiving -------------------------------------------------------------------

TEST_F(SlcanReceive, FrameLinesBecomeRecords) {
    ASSERT_TRUE(connect(false));

    const auto twenty = seq(20, 0x40);
    struct Case {
        std::string line;
        std::uint32_t id;
        int dlc, eff, rtr, fd, brs, esi;
        std::vector<std::uint8_t> data;
    };
    const std::vector<Case> cases{
        {"t1232AABB", 0x123, 2, 0, 0, 0, 0, 0, {0xAA, 0xBB}},
        {"T012345673AABBCC", 0x1234567, 3, 1, 0, 0, 0, 0, {0xAA, 0xBB, 0xCC}},
        {"r1232", 0x123, 2, 0, 1, 0, 0, 0, {0, 0}},
        {"b7F0B" + hex(twenty), 0x7F0, 11, 0, 0, 1, 1, 0, twenty},
        {"B000007F1B" + hex(twenty) + "S", 0x7F1, 11, 1, 0, 1, 1, 1, twenty},
        {"d1238" + hex(seq(8)) + "05", 0x123, 8, 0, 0, 1, 0, 0, seq(8)},
    };
    const auto before = wall_ms();
    // Reply and unknown lines in between are dropped; the first frame arrives
    // split across three writes.
    fake.send("t123");
    std::this_thread::sleep_for(20ms);
    fake.send("2AA");
    std::this_thread::sleep_for(20ms);
    fake.send("BB\r#\r+Slcan:1\rxyz\rt12G1AA\r");
    for (std::size_t i = 1; i < cases.size(); ++i) fake.send(cases[i].line + "\r");
    for (const auto& c : cases) {
        const Frame f = receive(handle());
        const auto after = wall_ms();
        ASSERT_EQ(f.result, 1) << c.line << " " << last_error();
        EXPECT_EQ(f.id, c.id) << c.line;
        EXPECT_EQ(f.dlc, c.dlc) << c.line;
        EXPECT_EQ(f.eff, c.eff) << c.line;
        EXPECT_EQ(f.rtr, c.rtr) << c.line;
        EXPECT_EQ(f.fd, c.fd) << c.line;
        EXPECT_EQ(f.brs, c.brs) << c.line;
        EXPECT_EQ(f.esi, c.esi) << c.line;
        EXPECT_EQ(f.len, static_cast<int>(c.data.size())) << c.line;
        EXPECT_EQ(f.data, c.data) << c.line;
        EXPECT_GE(f.timestamp, before);
        EXPECT_LE(f.timestamp, after);
    }
    EXPECT_EQ(receive(handle(), 0.0).result, 0);  // nothing came of the lines in between
}

TEST_F(SlcanReceive, OverlongLineIsDroppedUpToItsEnd) {
    ASSERT_TRUE(connect(false));
    fake.send(std::string(300, 'x') + "t1230\rt1231AA\r");
    const Frame f = receive(handle());
    ASSERT_EQ(f.result, 1);
    EXPECT_EQ(f.data, (std::vector<std::uint8_t>{0xAA}));
    EXPECT_EQ(receive(handle(), 0.0).result, 0);  // nothing came of the overlong line before it
}

TEST_F(SlcanReceive, SmallBufferLeavesTheFrameQueued) {
    ASSERT_TRUE(connect(false));
    const auto twenty = seq(20, 0x10);
    fake.send("b7F0B" + hex(twenty) + "\rt1230\r");

    Frame f = receive(handle(), kFrameWait, 8);
    EXPECT_EQ(f.result, -1);
    EXPECT_EQ(last_error(), "slcan_receive_frame: out_data too small");
    EXPECT_EQ(f.len, 20);
    EXPECT_EQ(f.dlc, 11);
    f = receive(handle(), kFrameWait, 0);  // a zero capacity is too small as well
    EXPECT_EQ(f.result, -1);
    EXPECT_EQ(f.len, 20);
    f = receive(handle(), kFrameWait, 64, false);  // no buffer: the fields only
    EXPECT_EQ(f.result, 1);
    EXPECT_EQ(last_error(), "");
    EXPECT_EQ(f.len, 20);
    f = receive(handle(), kFrameWait, 20);  // the next frame, whole
    EXPECT_EQ(f.result, 1);
    EXPECT_EQ(f.id, 0x123u);
    EXPECT_EQ(f.len, 0);

    fake.send("b7F0B" + hex(twenty) + "\r");
    f = receive(handle(), kFrameWait, 8);
    EXPECT_EQ(f.result, -1);
    f = receive(handle(), kFrameWait, 20);
    EXPECT_EQ(f.result, 1);
    EXPECT_EQ(f.data, twenty);
}

TEST_F(SlcanReceive, TimeOutsAndUntouchedOutputs) {
    create(false);
    // Not connected: no frame, at once, whatever the time-out.
    for (double t : {0.0, -1.0, std::nan("")}) {
        const Frame f = receive(handle(), t);
        EXPECT_EQ(f.result, 0);
        EXPECT_EQ(f.id, 0xDEADBEEFu);  // untouched
        EXPECT_EQ(f.len, -1);
        EXPECT_EQ(last_error(), "");
    }
    ASSERT_TRUE(connect());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(receive(handle(), 0.0).result, 0);
    EXPECT_EQ(receive(handle(), 0.1).result, 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 90ms);
    // A huge time-out is a long wait, not an overflow: a queued frame comes at once.
    fake.send("t1230\r");
    EXPECT_EQ(receive(handle(), 1e300).result, 1);
}

TEST_F(SlcanReceive, DisconnectWakesAWaitingReceiverAndKeepsTheQueue) {
    ASSERT_TRUE(connect(true));  // feedback on: a frame sent waits for the adapter's "#"

    // A receive without a limit waits for the next frame, or until the disconnect.
    Frame got;
    std::thread waiter([&] { got = receive(handle(), -1.0); });
    fake.send("t0501EE\r");
    waiter.join();
    EXPECT_EQ(got.result, 1);
    EXPECT_EQ(got.id, 0x050u);
    std::atomic<bool> started{false};
    std::atomic<int> result{-2};
    waiter = std::thread([&] {
        started = true;
        result = receive(handle(), -1.0).result;
    });
    while (!started) std::this_thread::yield();
    slcan_disconnect(handle());
    waiter.join();
    EXPECT_EQ(result.load(), 0);

    // After the disconnect the queued frames stay, oldest first. The adapter
    // acknowledges the frame sent here after the three lines before it, and
    // the engine reads its port in order: once the send returns, all are queued.
    ASSERT_TRUE(connect());
    fake.send("t1001AA\rt2001BB\rt3001CC\r");
    Frame f = receive(handle());
    EXPECT_EQ(f.id, 0x100u);
    const std::uint8_t byte = 0x11;
    ASSERT_EQ(slcan_send_frame(handle(), 0x400, &byte, 1, 0, 0, 0, 0), 0) << last_error();
    slcan_disconnect(handle());
    f = receive(handle(), -1.0);
    EXPECT_EQ(f.result, 1);
    EXPECT_EQ(f.id, 0x200u);
    f = receive(handle(), -1.0);
    EXPECT_EQ(f.result, 1);
    EXPECT_EQ(f.id, 0x300u);
    EXPECT_EQ(receive(handle(), -1.0).result, 0);
}

TEST_F(SlcanReceive, OneReceiverWaitsWhileAnotherThreadSends) {
    ASSERT_TRUE(connect(true));
    constexpr int kFrames = 50;
    // The fake echoes every frame it receives back as a received frame.
    for (int i = 0; i < kFrames; ++i) {
        char line[16];
        std::snprintf(line, sizeof line, "t%03X1%02X", i, i);
        fake.answer(line, std::string(line) + "\r#\r");
    }
    std::vector<std::uint32_t> ids;
    std::thread receiver([&] {
        while (ids.size() < kFrames) {
            const Frame f = receive(handle(), kFrameWait);
            if (f.result != 1) break;
            ids.push_back(f.id);
        }
    });
    for (int i = 0; i < kFrames; ++i) {
        const auto byte = static_cast<std::uint8_t>(i);
        ASSERT_EQ(slcan_send_frame(handle(), static_cast<std::uint32_t>(i), &byte, 1, 0, 0, 0, 0), 0)
            << last_error();
    }
    receiver.join();
    ASSERT_EQ(ids.size(), static_cast<std::size_t>(kFrames));
    for (int i = 0; i < kFrames; ++i) EXPECT_EQ(ids[i], static_cast<std::uint32_t>(i));
}

// ---- the interface's own rules -------------------------------------------------------

TEST(SlcanCInterface, NullHandles) {
    EXPECT_EQ(slcan_connect(nullptr), -1);
    EXPECT_EQ(last_error(), "slcan_connect: null handle");
    Frame f = receive(nullptr);
    EXPECT_EQ(f.result, -1);
    EXPECT_EQ(last_error(), "slcan_receive_frame: null handle");
    EXPECT_EQ(f.id, 0xDEADBEEFu);
    // These three return 0 or nothing and leave the last error as it was.
    EXPECT_EQ(slcan_is_connected(nullptr), 0);
    slcan_disconnect(nullptr);
    slcan_destroy(nullptr);
    EXPECT_EQ(last_error(), "slcan_receive_frame: null handle");
}

TEST(SlcanCInterface, LastErrorIsPerThread) {
    EXPECT_EQ(slcan_connect(nullptr), -1);
    std::string other = "unset";
    std::thread t([&] { other = slcan_last_error(); });
    t.join();
    EXPECT_EQ(other, "");
    std::thread t2([&] {
        slcan_send_frame(nullptr, 0, nullptr, 0, 0, 0, 0, 0);
        other = slcan_last_error();
    });
    t2.join();
    EXPECT_EQ(other, "slcan_send_frame: null handle");
    EXPECT_EQ(last_error(), "slcan_connect: null handle");
}

TEST(SlcanCInterface, CallsInAnyOrder) {
    void* h = slcan_create("", 0, 0, -5, -1.0, 7);
    ASSERT_NE(h, nullptr);
    slcan_disconnect(h);
    slcan_disconnect(h);
    EXPECT_EQ(receive(h, 0.0).result, 0);
    EXPECT_EQ(slcan_send_frame(h, 1, nullptr, 0, 0, 0, 0, 0), -1);
    EXPECT_EQ(last_error(), "CAN adapter is not open");
    EXPECT_EQ(slcan_connect(h), -1);
    EXPECT_EQ(slcan_is_connected(h), 0);
    slcan_destroy(h);  // never connected, still fine

    FakeAdapter fake;
    REQUIRE_FAKE(fake);
    void* live = slcan_create(fake.port().c_str(), 115200, 500000, 8000000, kReplyWait, 1);
    ASSERT_EQ(slcan_connect(live), 0) << last_error();
    slcan_destroy(live);  // destroy without disconnect closes the channel
    ASSERT_TRUE(fake.wait_for_commands(7));
    EXPECT_EQ(fake.commands(), (Lines{"C", "V", "MF", "S6", "Y8", "ON", "C"}));
}

#ifndef _WIN32
// A connected engine without traffic blocks in its receive thread; it does not spin.
TEST_F(SlcanIdle, ConnectedEngineUsesNextToNoCpu) {
    ASSERT_TRUE(connect(false));
    auto cpu_now = [] {
        timespec ts{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
    };
    const double cpu_before = cpu_now();
    std::this_thread::sleep_for(1s);
    const double cpu_used = cpu_now() - cpu_before;  // the fake's reader included
    EXPECT_LT(cpu_used, 0.05) << "CPU seconds used in one idle second";
}
#endif

#ifndef _WIN32
// ---- a link that goes down -----------------------------------------------------------

using SlcanLinkDown = EngineOnFake;

namespace {

double process_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A receive without a limit on its own thread, with its result and last error.
struct Waiter {
    explicit Waiter(void* h)
        : thread([this, h] {
              const Frame f = receive(h, -1.0);
              std::lock_guard lock(mutex);
              result = f.result;
              error = slcan_last_error();
              done = true;
              cv.notify_all();
          }) {}
    ~Waiter() { thread.join(); }
    // False when no result came within the time-out.
    bool wait() {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, 5s, [&] { return done; });
    }
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    int result = -2;
    std::string error;
    std::thread thread;
};

}  // namespace

// The adapter unplugged while a receive waits: the wait ends, the loss is told
// by every receive that finds no frame, later calls return at once or fail,
// the process idles, and the next connect opens the port again.
TEST_F(SlcanLinkDown, HangUpEndsWaitsAndConnectOpensThePortAgain) {
    ASSERT_TRUE(connect(false));
    {
        Waiter waiter(handle());
        std::this_thread::sleep_for(50ms);  // most likely waiting by now; either way it must end
        if (!fake.hang_up()) {
            slcan_disconnect(handle());  // lets the waiter go
            GTEST_SKIP() << "the pseudo-terminal refuses the hang-up here (qemu-user passes no TIOCVHANGUP)";
        }
        const bool ended = waiter.wait();
        if (!ended) slcan_disconnect(handle());  // lets the thread go before failing
        ASSERT_TRUE(ended) << "a waiting receive was not woken";
        EXPECT_EQ(waiter.result, 0);
        EXPECT_EQ(waiter.error, "Link down: end of file");
    }
    {
        Waiter later(handle());  // returns at once and tells the loss again
        const bool ended = later.wait();
        if (!ended) slcan_disconnect(handle());
        ASSERT_TRUE(ended);
        EXPECT_EQ(later.result, 0);
        EXPECT_EQ(later.error, "Link down: end of file");
    }
    const std::uint8_t byte = 1;
    EXPECT_EQ(slcan_send_frame(handle(), 0x100, &byte, 1, 0, 0, 0, 0), -1);
    EXPECT_EQ(last_error(), "Link down: end of file");

    const double cpu_before = process_cpu_seconds();
    std::this_thread::sleep_for(500ms);
    EXPECT_LT(process_cpu_seconds() - cpu_before, 0.05) << "CPU seconds used in half a second after the hang-up";

    slcan_disconnect(handle());
    fake.clear_commands();
    ASSERT_TRUE(connect());
    fake.send("t1001AA\r");
    const Frame f = receive(handle());
    EXPECT_EQ(f.result, 1);
    EXPECT_EQ(f.id, 0x100u);
    EXPECT_EQ(slcan_send_frame(handle(), 0x100, &byte, 1, 0, 0, 0, 0), 0) << last_error();
}

// Frames that arrived before the adapter went away are still handed out.
TEST_F(SlcanLinkDown, FramesQueuedBeforeTheHangUpAreKept) {
    ASSERT_TRUE(connect(true));
    fake.send("t1001AA\rt2001BB\r");
    const Frame first = receive(handle());
    ASSERT_EQ(first.result, 1);
    // Both lines are read together or the second follows at once.
    std::this_thread::sleep_for(50ms);
    if (!fake.hang_up()) GTEST_SKIP() << "the pseudo-terminal refuses the hang-up here";
    const Frame second = receive(handle(), -1.0);
    EXPECT_EQ(second.result, 1);
    EXPECT_EQ(second.id, 0x200u);
    EXPECT_EQ(receive(handle(), -1.0).result, 0);
    EXPECT_EQ(last_error(), "Link down: end of file");
}

// ---- frames that nothing acknowledges --------------------------------------------------

namespace {

// A frame's least time on the wire at 125 kbit/s (2 Mbit/s data phase), in
// bits without stuffing, counted here independently of the engine.
std::chrono::nanoseconds wire_time(int bytes, bool extended, bool fd, bool brs) {
    constexpr double nominal = 125000, data = 2000000;
    double seconds;
    if (!fd) {
        seconds = ((extended ? 67 : 47) + 8 * bytes) / nominal;
    } else {
        const double head = (extended ? 36 : 17) + 13, tail = 26 + (bytes > 16 ? 4 : 0) + 8 * bytes;
        seconds = brs ? head / nominal + tail / data : (head + tail) / nominal;
    }
    return std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9));
}

}  // namespace

using SlcanPacing = EngineOnFake;

// Without acknowledgements a frame goes out only once the bus is free of the
// frames before it: the k-th frame reaches the adapter no earlier than the
// wire time of the k frames before it after the first was sent.
TEST_F(SlcanPacing, UnacknowledgedFramesFollowTheirTimeOnTheWire) {
    engine.emplace(fake, false, 2000000, 125000);
    ASSERT_TRUE(connect());
    ASSERT_TRUE(fake.wait_for_commands(6));  // C V S4 Y2 M0 O
    fake.clear_commands();
    struct Shape {
        int bytes;
        bool extended, fd, brs;
    };
    const Shape shapes[] = {{8, false, false, false}, {0, true, false, false}, {64, false, true, true},
                            {12, true, true, false}, {3, false, false, false}};
    constexpr int kFrames = 40;
    std::vector<std::chrono::nanoseconds> times;
    const std::uint8_t payload[64] = {};
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kFrames; ++i) {
        const Shape& s = shapes[i % 5];
        ASSERT_EQ(slcan_send_frame(handle(), 0x100 + i, payload, s.bytes, s.extended, 0, s.fd, s.brs), 0)
            << last_error();
        times.push_back(wire_time(s.bytes, s.extended, s.fd, s.brs));
    }
    ASSERT_TRUE(fake.wait_for_commands(kFrames));
    const auto arrivals = fake.arrivals();
    std::chrono::nanoseconds before{0};
    for (int i = 0; i < kFrames; ++i) {
        EXPECT_GE(arrivals[i] - start, before) << "frame " << i << " came early";
        before += times[i];
    }
}
#endif
