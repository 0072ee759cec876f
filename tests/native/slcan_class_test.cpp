// The engine class itself: adapter settings and their version gate, open
// modes, report callbacks, and disconnect or destruction from a callback.
#include "serial.hpp"
#include "slcan.hpp"
#include "slcan_fake_adapter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <termios.h>
#endif

using namespace std::chrono_literals;
using slcan_test::FakeAdapter;
using Lines = std::vector<std::string>;

namespace {

// The seconds the engine waits for a reply to a command, passed as the fifth constructor argument.
constexpr double kReplyWait = 0.5;

// Only slcan::Error is caught and turned into its text. Any other exception propagates and fails
// the test, and a call that throws nothing yields "(no error)".
std::string error_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const slcan::Error& e) {
        return e.what();
    }
    return "(no error)";
}

// Waits for `done` with a time-out; false when it never came.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 3s) {
    // done() is checked before the deadline, so a condition that holds at the last poll still
    // counts. Polling runs every 5 ms on the steady clock.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

struct Setting {
    const char* name;
    std::function<void(slcan::SLCAN&)> call;
    // Several rows share a line: the empty filter and clear_filter both write "f".
    std::string line;        // written on an adapter of version 100 or more
    std::string gate_error;  // thrown on an older adapter ("" when ungated)
};

const std::vector<Setting>& settings() {
    static const std::vector<Setting> table{
        {"custom_arbitration", [](auto& e) { e.set_custom_arbitration_bitrate(-1, 0, 0, 0); }, "s-1,0,0,0",
         "Custom bitrate setting requires SLCAN version >= 100"},
        {"custom_data", [](auto& e) { e.set_custom_data_bitrate(1, 7, 2, 2); }, "y1,7,2,2",
         "Custom bitrate setting requires SLCAN version >= 100"},
        {"filter", [](auto& e) { e.set_filter({{0x7F1, 0x7FF}, {0x123, 0x1FFFFFFF}}); }, "F7F1,7FF;123,1FFFFFFF",
         "Filter setting requires SLCAN version >= 100"},
        {"empty_filter", [](auto& e) { e.set_filter({}); }, "f", "Filter setting requires SLCAN version >= 100"},
        {"clear_filter", [](auto& e) { e.clear_filter(); }, "f", "Filter clearing requires SLCAN version >= 100"},
        {"bus_load", [](auto& e) { e.enable_bus_load_report(250); }, "L2",
         "Bus load report requires SLCAN version >= 100"},
        {"bus_load_off", [](auto& e) { e.enable_bus_load_report(0); }, "L0",
         "Bus load report requires SLCAN version >= 100"},
        {"debug_on", [](auto& e) { e.enable_debug_messages(true); }, "MD",
         "Debug messages require SLCAN version >= 100"},
        {"debug_off", [](auto& e) { e.enable_debug_messages(false); }, "Md",
         "Debug messages require SLCAN version >= 100"},
        {"errors_on", [](auto& e) { e.enable_error_reporting(true); }, "ME",
         "Error reporting requires SLCAN version >= 100"},
        {"errors_off", [](auto& e) { e.enable_error_reporting(false); }, "Me",
         "Error reporting requires SLCAN version >= 100"},
        {"echo_on", [](auto& e) { e.enable_tx_echo_marker(true); }, "MM",
         "Tx echo marker requires SLCAN version >= 100"},
        {"echo_off", [](auto& e) { e.enable_tx_echo_marker(false); }, "Mm",
         "Tx echo marker requires SLCAN version >= 100"},
        {"retransmit_on", [](auto& e) { e.enable_auto_retransmission(true); }, "A1", ""},
        {"retransmit_off", [](auto& e) { e.enable_auto_retransmission(false); }, "A0", ""},
        {"bitrate", [](auto& e) { e.set_arbitration_bitrate(83333); }, "S9", ""},
        {"data_bitrate", [](auto& e) { e.set_data_bitrate(4000000); }, "Y4", ""},
        {"silent", [](auto& e) { e.open_adapter(slcan::Mode::SILENT); }, "OS", ""},
        {"internal_loopback", [](auto& e) { e.open_adapter(slcan::Mode::INTERNAL_LOOPBACK); }, "OI", ""},
        {"external_loopback", [](auto& e) { e.open_adapter(slcan::Mode::EXTERNAL_LOOPBACK); }, "OE", ""},
    };
    // The table is built once and shared by both settings tests, which walk it in this order.
    return table;
}

// A fake adapter and an engine on it; the test is skipped where no fake can be opened.
class EngineOnFake : public ::testing::Test {
protected:
    // When REQUIRE_FAKE finds that no fake adapter can be opened, the test is skipped.
    void SetUp() override { REQUIRE_FAKE(fake); }

    // The engine sits in an optional so that each test can choose its feedback flag. Being
    // declared after fake, it is also destroyed before the fake.
    slcan::SLCAN& create(bool feedback) {
        return engine.emplace(fake.port(), 115200, 1000000, std::nullopt, kReplyWait, feedback);
    }
    // Connects the engine made by create(); done once the adapter has received
    // the first five lines of the connect, which are then forgotten.
    ::testing::AssertionResult connect() {
        engine->connect();
        if (!fake.wait_for_commands(5)) return ::testing::AssertionFailure() << "the adapter saw no connect";
        fake.clear_commands();
        return ::testing::AssertionSuccess();
    }

    FakeAdapter fake;
    std::optional<slcan::SLCAN> engine;
};

}  // namespace

using SlcanSettings = EngineOnFake;
using SlcanCallbacks = EngineOnFake;

// Every setting is sent in table order to an engine whose version was read at connect, and the
// fake must see exactly the table's lines.
TEST_F(SlcanSettings, LinesOnAnExtendedAdapter) {
    auto& engine = create(true);
    ASSERT_TRUE(connect());
    Lines expected;
    for (const auto& s : settings()) {
        EXPECT_NO_THROW(s.call(engine)) << s.name;
        expected.push_back(s.line);
    }
    ASSERT_TRUE(fake.wait_for_commands(expected.size()));
    EXPECT_EQ(fake.commands(), expected);

    // Refusals of a waited-for command are reported with the adapter's text.
    for (const auto& s : settings()) {
        // The fake answers that line with "#2\r". Each call, gated or not, opening modes included,
        // then throws "Command failed: " followed by the adapter's text for that code.
        fake.answer(s.line, "#2\r");
        EXPECT_EQ(error_of([&] { s.call(engine); }), "Command failed: 命令的某个参数无效") << s.name;
    }
}

TEST_F(SlcanSettings, VersionGateOnAnOlderAdapter) {
    // Feedback off: the version reply is never read, so the version stays empty.
    auto& engine = create(false);
    for (const auto& s : settings())
        if (!s.gate_error.empty()) {
            EXPECT_EQ(error_of([&] { s.call(engine); }), s.gate_error) << s.name;
        }
    // Gated calls failed with their gate message even while unconnected, so the version gate is
    // checked before the connection. An ungated call reaches the connection check instead.
    EXPECT_EQ(error_of([&] { engine.enable_auto_retransmission(true); }), "Serial port not connected");

    ASSERT_TRUE(connect());
    for (const auto& s : settings())
        if (!s.gate_error.empty()) {
            EXPECT_EQ(error_of([&] { s.call(engine); }), s.gate_error) << s.name;
        }
    engine.enable_auto_retransmission(true);
    engine.open_adapter(slcan::Mode::SILENT);
    engine.open_adapter(slcan::Mode::EXTERNAL_LOOPBACK);
    engine.close_adapter();
    ASSERT_TRUE(fake.wait_for_commands(6));
    // On the older adapter the silent open writes "M1" then "O", and the external loopback open
    // writes "M0" then "O", rather than "OS" and "OE".
    EXPECT_EQ(fake.commands(), (Lines{"A1", "M1", "O", "M0", "O", "C"}));
    // After close_adapter a frame is refused, and its text differs from the one for an unconnected
    // port.
    EXPECT_EQ(error_of([&] { engine.send_frame(1, {}, false, false, false, false); }), "CAN adapter is not open");
}

TEST_F(SlcanSettings, BadRatesAndMarkersWriteNothing) {
    auto& engine = create(true);
    ASSERT_TRUE(connect());
    // Unsupported rates and markers outside 0 to 255 throw before anything is written, which the
    // single line checked below confirms.
    EXPECT_EQ(error_of([&] { engine.set_arbitration_bitrate(2000000); }), "Unsupported arbitration bitrate: 2000000");
    EXPECT_EQ(error_of([&] { engine.set_data_bitrate(3000000); }), "Unsupported data bitrate: 3000000");
    EXPECT_EQ(error_of([&] { engine.send_frame(1, {1}, false, false, false, false, 256); }),
              "Tx echo marker must be between 0 and 255");
    EXPECT_EQ(error_of([&] { engine.send_frame(1, {1}, false, false, false, false, -1); }),
              "Tx echo marker must be between 0 and 255");
    engine.send_frame(0x123, {0x11, 0x22}, false, false, false, false, 5);
    ASSERT_TRUE(fake.wait_for_commands(1));
    // Identifier 123, length 2 and data 1122 are followed by the marker 5 as the two hex digits
    // "05".
    EXPECT_EQ(fake.commands(), (Lines{"t1232112205"}));

    // A failed data-rate setting keeps the earlier state: a reconnect writes no "Y".
    engine.disconnect();
    // The disconnect itself writes two lines, which are cleared before the reconnect is checked.
    ASSERT_TRUE(fake.wait_for_commands(2));
    fake.clear_commands();
    engine.connect();
    ASSERT_TRUE(fake.wait_for_commands(5));
    // The reconnect replays the stored state: no "Y" appears, because the refused data rate never
    // replaced the earlier one.
    EXPECT_EQ(fake.commands(), (Lines{"C", "V", "MF", "S8", "ON"}));
    // After a disconnect the gate passes (the version survives) and the command is refused.
    engine.disconnect();
    EXPECT_EQ(error_of([&] { engine.clear_filter(); }), "Serial port not connected");
}

// Feedback is off, so the version reply is never read.
TEST_F(SlcanCallbacks, ReportLinesReachTheirCallbacks) {
    auto& engine = create(false);
    std::mutex mutex;
    std::vector<std::string> seen;
    auto note = [&](std::string s) {
        std::lock_guard lock(mutex);
        seen.push_back(std::move(s));
    };
    engine.on_frame_received = [&](const slcan::RecvCanFrame& f) { note("frame " + std::to_string(f.can_id)); };
    engine.on_error_received = [&](const slcan::ErrorReport& r) {
        note(std::string("error ") + r.bus_status + r.protocol_error + " " + std::to_string(r.firmware_flags) + " " +
             std::to_string(r.tx_errors) + " " + std::to_string(r.rx_errors));
    };
    engine.on_debug_message = [&](const std::string& text) { note("debug " + text); };
    engine.on_bus_load = [&](int load) {
        if (load == 7) throw std::runtime_error("callback failed");
        note("load " + std::to_string(load));
    };
    engine.on_tx_echo = [&](int marker) { note("echo " + std::to_string(marker)); };
    ASSERT_TRUE(connect());
    // Unreadable report lines are dropped; a throwing callback loses only its line.
    fake.send("EAB0A0203\rEAB0A02\rEAB0G0203\r>hello\rL42\rLx\rL\rM1A3\rM1A\rM1A3F\rt1010\rL7\rt1020\r");
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard lock(mutex);
        // Six notes are expected in all, one per readable line except L7, whose callback threw.
        return seen.size() >= 6;
    }));
    engine.disconnect();
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen, (Lines{"error AB 10 2 3", "debug hello", "load 42", "echo 419", "frame 257", "frame 258"}));
}

TEST_F(SlcanCallbacks, DisconnectFromACallbackEndsTheThread) {
    auto& engine = create(false);
    std::atomic<int> frames{0};
    engine.on_frame_received = [&](const slcan::RecvCanFrame&) {
        ++frames;
        // Disconnecting from inside the receive callback is what this test checks.
        engine.disconnect();
    };
    ASSERT_TRUE(connect());
    fake.send("t1010\rt1020\rt1030\r");
    ASSERT_TRUE(wait_until([&] { return !engine.is_connected(); }));
    // The thread checks its run flag before the next line, and the callback
    // cleared it: the line that disconnected was the last one it took.
    EXPECT_EQ(frames.load(), 1);
    // After the disconnect a received frame is still queued, and a zero wait returns it.
    EXPECT_TRUE(engine.receive_frame(0.0).has_value());
    // The engine connects again normally afterwards.
    engine.on_frame_received = nullptr;
    engine.connect();
    EXPECT_TRUE(engine.is_connected());
    fake.send("t1040\r");
    const auto f = engine.receive_frame(2.0);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->can_id, 0x104u);
}

TEST_F(SlcanCallbacks, DestructionFromACallback) {
    // The engine is made with new because the callback deletes it, which an optional member could
    // not allow.
    auto* engine = new slcan::SLCAN(fake.port(), 115200, 1000000, std::nullopt, kReplyWait, false);
    std::atomic<bool> destroyed{false};
    // The pointer is captured by value, so the callback still has it while the engine is being
    // deleted.
    engine->on_frame_received = [&, engine](const slcan::RecvCanFrame&) {
        delete engine;
        destroyed = true;
    };
    engine->connect();
    ASSERT_TRUE(fake.wait_for_commands(5));
    fake.send("t1010\rt1020\r");
    ASSERT_TRUE(wait_until([&] { return destroyed.load(); }));
    // The sixth line is the one written while the engine is destroyed.
    ASSERT_TRUE(fake.wait_for_commands(6));
    EXPECT_EQ(fake.commands().back(), "C");  // the channel was closed on the way
    std::this_thread::sleep_for(100ms);       // the let-go thread leaves without touching the engine
}

// ---- the serial port ------------------------------------------------------------

TEST(SlcanSerialPort, ClosedPortAndOpenFailure) {
    slcan::SerialPort port;
    std::uint8_t byte = 0;
    // A default-constructed port is closed: reads return 0, nothing is available, and a second
    // close is harmless.
    EXPECT_FALSE(port.is_open());
    EXPECT_EQ(port.read_bytes(&byte, 1, 10), 0u);
    EXPECT_EQ(port.bytes_available(), 0u);
    port.close();
    port.close();
    try {
        // Even a zero-byte write throws on a closed port.
        port.write_bytes(&byte, 0);
        ADD_FAILURE() << "write on a closed port";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Serial not open");
    }
#ifdef _WIN32
    // A name that cannot be opened on each platform, with the message its open failure carries.
    const std::string missing = "COM250", message = "Serial CreateFile failed: COM250";
#else
    const std::string missing = "/nonexistent/tty", message = "open failed: /nonexistent/tty";
#endif
    try {
        port.open(missing, 115200, 0.1, 0.1);
        ADD_FAILURE() << "opened " << missing;
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), message);
    }
    // A failed open leaves the port closed.
    EXPECT_FALSE(port.is_open());
}

TEST(SlcanSerialPort, ReadsWritesAndLineSpeeds) {
    FakeAdapter fake;
    REQUIRE_FAKE(fake);
    slcan::SerialPort port;
    port.open(fake.port(), 115200, 0.1, 0.1);
    ASSERT_TRUE(port.is_open());
    std::uint8_t buf[16];
    EXPECT_EQ(port.read_bytes(buf, sizeof buf, -5), 0u);  // a negative wait only looks
    port.write_bytes(buf, 0);  // only drains
    const std::string line = "A1\r";
    port.write_bytes(reinterpret_cast<const std::uint8_t*>(line.data()), line.size());
    ASSERT_TRUE(fake.wait_for_commands(1));
    EXPECT_EQ(fake.commands(), (Lines{"A1"}));
    fake.send("xyz");
    ASSERT_TRUE(wait_until([&] { return port.bytes_available() == 3; }));
    EXPECT_EQ(port.read_bytes(buf, 2, 100), 2u);
    // The first read took "xy", so only 'z' is left for read_available, which reports its count in
    // a field.
    EXPECT_EQ(port.read_available(buf, sizeof buf, 100).count, 1u);
    EXPECT_EQ(buf[0], 'z');
#ifndef _WIN32
    // Speeds outside the terminal's table run at 115200 without an error.
    for (auto [baud, speed] : std::vector<std::pair<int, unsigned>>{
             {250000, B115200}, {3000000, B3000000}, {0, B115200}, {-9600, B115200}, {921600, B921600}}) {
        // Speeds the fake cannot keep are skipped instead of failing.
        if (!fake.keeps_speed(speed)) continue;
        // The port is reopened while it is still open, once for each speed.
        port.open(fake.port(), baud, 0.1, 0.1);
        EXPECT_EQ(fake.line_speed(), speed) << baud;
    }
#endif
    port.close();
    EXPECT_FALSE(port.is_open());
}
