// hand.can_utils.can_bridge_probe: the command-line check of the CAN bus
// controller on an SLCAN channel. It opens the adapter through CANBridge,
// sends a few fixed frames, collects what comes back and reports each step on
// standard output (through Python's print).
//
// The controller class, its failure type and the run functions are looked up
// in the module's dict when they are used, so a host or a test that rebinds
// them is served.
#include "pyglue/pyglue.hpp"
#include "pyglue/worker.hpp"


#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

namespace nb = nanobind;
namespace pg = hand::pyglue;
using namespace nb::literals;

namespace {

PyObject* g_module = nullptr;

constexpr const char* kLogFormat = "%(asctime)s - %(name)s - %(levelname)s - %(message)s";
constexpr const char* kBridgeLogger = "hand.can_utils.can_bridge";
constexpr const char* kSlcanLogger = "hand.can_utils.slcan.slcan";

// Classic run: one 8-byte frame with an 11-bit identifier.
constexpr std::uint32_t kClassicId = 0x123;
constexpr std::array<std::uint8_t, 8> kClassicData = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

// CAN FD run: two motor bus frames to the hand's bus id 0x7F0, given as bytes
// (the probe computes nothing in them).
constexpr std::uint32_t kMotorBusId = 0x7F0;
// Enable broadcast for motors 1 to 16, CRC 0x7F5D of bytes 2..17 at the end.
constexpr std::array<std::uint8_t, 20> kEnableBroadcast = {
    0x55, 0xB1, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x5D, 0x7F};
// Read of information block 1 of motor 1 (CAN id 0xA0), CRC 0xBF4A of bytes 4..15.
constexpr std::array<std::uint8_t, 20> kInfoRead = {
    0x55, 0xAA, 0x00, 0x14, 0xA0, 0x00, 0x00, 0x00, 0x01, 0x01,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x4A, 0xBF, 0x00, 0x00};

const std::string kRule(60, '=');

nb::handle mod() { return nb::handle(g_module); }

nb::object global(const char* name) { return pg::lookup(mod(), name); }

nb::object import(const char* name) { return nb::module_::import_(name); }

void say(const std::string& line) { import("builtins").attr("print")(nb::str(line.data(), line.size())); }


using hand::pyglue::truthy;

template <std::size_t N>
nb::list byte_list(const std::array<std::uint8_t, N>& bytes) {
    nb::list out;
    for (std::uint8_t b : bytes) out.append(nb::int_(b));
    return out;
}

nb::list one_item(nb::handle item) {
    nb::list out;
    out.append(item);
    return out;
}

// A run's guarded block: a CANConnectionError is reported before it leaves;
// the clean-up runs on every way out, as a Python finally would.
template <typename Body, typename Cleanup>
void guarded(Body&& body, Cleanup&& cleanup) {
    try {
        body();
    } catch (nb::python_error& e) {
        if (e.matches(global("CANConnectionError"))) say("✗ 连接失败: " + pg::error_text(e));
        cleanup();
        throw;
    } catch (...) {
        cleanup();
        throw;
    }
    cleanup();
}

void close_if_connected(nb::handle controller) {
    if (truthy(controller.attr("is_connected"))) controller.attr("close")();
}

void banner(const char* title) {
    say("\n" + kRule);
    say(title);
    say(kRule);
}

// ---------------------------------------------------------------------------
// Command line and controller.

// The value of --receive-after-send: a finite, non-negative number of seconds;
// anything else is a usage error of the parser.
nb::object seconds_option(nb::handle text) {
    nb::object value = import("builtins").attr("float")(text);
    const double seconds = nb::cast<double>(value);
    if (!std::isfinite(seconds) || seconds < 0) {
        nb::object error = import("argparse").attr("ArgumentTypeError")(
            nb::str(("须为非负的有限秒数: " + pg::str_of(text)).c_str()));
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
        throw nb::python_error();
    }
    return value;
}

nb::object parse_args() {
    nb::object parser = import("argparse").attr("ArgumentParser")("description"_a = "SLCAN / CANBridge 测试");
    nb::object add = parser.attr("add_argument");
    nb::object integer = import("builtins").attr("int");
    add("--channel", "default"_a = "COM6", "help"_a = "串口名，如 COM6 或 /dev/ttyUSB0");
    add("--tty-baudrate", "type"_a = integer, "default"_a = 921600, "help"_a = "串口波特率");
    add("--arbitration-bitrate", "type"_a = integer, "default"_a = 1000000, "help"_a = "CAN 仲裁段波特率");
    add("--data-bitrate", "type"_a = integer, "default"_a = 2000000, "help"_a = "CANFD 数据段波特率");
    add("--mode", "choices"_a = nb::make_tuple("can", "canfd"), "default"_a = "canfd",
        "help"_a = "can=经典 CAN 8 字节；canfd=CANFD + 收发双线程示例");
    add("--receive-after-send", "type"_a = nb::cpp_function(&seconds_option, nb::name("float")), "default"_a = 1.0,
        "help"_a = "canfd 模式下发送结束后继续接收的秒数");
    add("--no-feedback", "action"_a = "store_true",
        "help"_a = "SLCAN enable_feedback=False，避免等待设备回显导致超时");
    add("--slcan-backend", "choices"_a = nb::make_tuple("python", "native"), "default"_a = "native",
        "help"_a = "SLCAN：python=进程内 SLCAN 引擎（slcan 模块）；"
                   "native=原生 SLCAN 引擎库（运行时加载，须先编译）");
    add("-v", "--verbose", "action"_a = "store_true", "help"_a = "DEBUG 日志");
    return parser.attr("parse_args")();
}

nb::object make_controller(nb::handle args, nb::handle canfd) {
    bool feedback = !truthy(args.attr("no_feedback"));
    return global("CANBridge")("box_type"_a = global("CAN_BOX_TYPE").attr("SLCAN"),
                               "channel"_a = args.attr("channel"), "tty_baudrate"_a = args.attr("tty_baudrate"),
                               "arbitration_bitrate"_a = args.attr("arbitration_bitrate"),
                               "data_bitrate"_a = args.attr("data_bitrate"), "canfd_mode"_a = canfd,
                               "enable_feedback"_a = feedback, "slcan_backend"_a = args.attr("slcan_backend"));
}

// ---------------------------------------------------------------------------
// Classic CAN run.

void run_slcan_can(nb::handle args) {
    banner("SLCAN — 经典 CAN（8 字节）");
    nb::object controller = global("_make_controller")(args, "canfd"_a = false);
    guarded(
        [&] {
            say("\n[1] 连接 …");
            controller.attr("connect")();
            say("✓ 已连接");

            say("\n[2] 发送标准帧 …");
            nb::list test_data = one_item(byte_list(kClassicData));
            nb::list test_ids = one_item(nb::int_(kClassicId));
            controller.attr("send")("datas"_a = test_data, "transmit_can_num"_a = 1, "ext_flag"_a = 0,
                                    "ids"_a = test_ids);
            char id_text[16];
            std::snprintf(id_text, sizeof id_text, "%X", static_cast<unsigned>(kClassicId));
            nb::list shown;
            for (std::uint8_t b : kClassicData) {
                char hex[8];
                std::snprintf(hex, sizeof hex, "0x%x", static_cast<unsigned>(b));
                shown.append(nb::str(hex));
            }
            say(std::string("✓ 已发: ID=0x") + id_text + ", data=" + pg::str_of(shown));

            say("\n[3] 接收（1s 超时）…");
            nb::object frames = controller.attr("receive")("timeout"_a = 1.0);
            if (!frames.is_none() && truthy(frames)) {
                for (nb::handle frame : frames) say("✓ 收到: " + pg::str_of(frame));
            } else {
                say("⚠ 未收到帧（总线上无其它节点时可忽略）");
            }

            controller.attr("close")();
            say("\n[4] ✓ 已关闭");
        },
        [&] { close_if_connected(controller); });
}

// ---------------------------------------------------------------------------
// Threaded CAN FD run.


// What the run shares with its receive and send threads.
struct CanFdRun {
    nb::object controller;
    nb::list received_frames;
    nb::object receive_lock;
    nb::object stop_receive;
    nb::list receive_error;  // one slot: None, or the error that ended the receive thread
    nb::object send_error;   // None, or the error that ended the send thread
};

// The tail of receiving after the sends: a finite, non-negative number of seconds.
double receive_tail(nb::handle value) {
    const double seconds = pg::real(value, "receive_after_send");
    if (!std::isfinite(seconds) || seconds < 0) {
        pg::raise(PyExc_ValueError, "receive_after_send must be a finite non-negative number of seconds");
    }
    return seconds;
}

void receive_loop(const CanFdRun& run) {
    try {
        while (!truthy(run.stop_receive.attr("is_set")())) {
            nb::object frames = run.controller.attr("receive")("timeout"_a = 0.2);
            if (frames.is_none() || !truthy(frames)) continue;
            pg::HeldLock hold(run.receive_lock);
            run.received_frames.attr("extend")(frames);
        }
    } catch (nb::python_error& e) {
        if (!pg::ordinary(e)) throw;
        // Once the controller is closed a failing receive is the normal end.
        if (truthy(run.controller.attr("is_connected"))) run.receive_error[0] = e.value();
    }
}

// The send thread's body. An ordinary error ends the sends and is kept for the
// run, which reports it after the summary and raises it again at its end.
void send_frames(CanFdRun& run) {
    try {
        say("\n[3] 发送线程：CANFD 数据帧 …");
        bool first = true;
        for (const auto* frame : {&kEnableBroadcast, &kInfoRead}) {
            if (!first) pg::sleep_released(1.0);
            first = false;
            run.controller.attr("send")("datas"_a = one_item(byte_list(*frame)), "transmit_can_num"_a = 1,
                                        "ext_flag"_a = 0, "ids"_a = one_item(nb::int_(kMotorBusId)),
                                        "brs"_a = true);
            say("✓ 已发: ID=0x7F0, len=" + std::to_string(frame->size()));
        }
    } catch (nb::python_error& e) {
        if (!pg::ordinary(e)) throw;
        run.send_error = nb::borrow(e.value());
    }
}

void run_slcan_canfd_threaded(nb::handle args) {
    banner("SLCAN — CANFD（收发双线程）");
    if (!truthy(args.attr("no_feedback"))) say("提示: 若出现发送超时，可重试并加参数 --no-feedback\n");

    auto run = std::make_shared<CanFdRun>();
    run->controller = global("_make_controller")(args, "canfd"_a = true);
    nb::object threading = import("threading");
    run->receive_lock = threading.attr("Lock")();
    run->stop_receive = threading.attr("Event")();
    run->receive_error.append(nb::none());
    run->send_error = nb::none();

    guarded(
        [&] {
            say("\n[1] 连接 CANFD …");
            run->controller.attr("connect")();
            say("✓ 已连接");

            say("\n[2] 启动接收线程 …");
            nb::object receive_fn = nb::cpp_function([run] { pg::park_on_exit([&] { receive_loop(*run); }); },
                                                     nb::name("receive_thread_fn"));
            nb::object recv_thread = threading.attr("Thread")("target"_a = receive_fn, "daemon"_a = true);
            recv_thread.attr("start")();
            say("✓ 接收线程已启动");

            nb::object send_fn = nb::cpp_function([run] { pg::park_on_exit([&] { send_frames(*run); }); },
                                                  nb::name("send_thread_fn"));
            nb::object send_thread = threading.attr("Thread")("target"_a = send_fn, "daemon"_a = false);
            send_thread.attr("start")();
            send_thread.attr("join")();

            nb::object tail = args.attr("receive_after_send");
            say("\n[4] 发送结束，继续接收 " + pg::str_of(tail) + "s …");
            pg::sleep_released(receive_tail(tail));
            run->stop_receive.attr("set")();
            recv_thread.attr("join")("timeout"_a = 1.0);

            say("\n[5] 接收汇总:");
            {
                pg::HeldLock hold(run->receive_lock);
                if (nb::len(run->received_frames) > 0) {
                    std::size_t position = 0;
                    for (nb::handle frame : run->received_frames)
                        say("✓ [" + std::to_string(++position) + "] " + pg::str_of(frame));
                } else {
                    say("⚠ 未收到帧（无对端或未接总线时可忽略）");
                }
            }

            nb::object error = run->receive_error[0];
            if (!error.is_none()) say("⚠ 接收线程异常: " + pg::str_of(error));
            if (!run->send_error.is_none()) say("✗ 发送线程异常: " + pg::str_of(run->send_error));

            run->controller.attr("close")();
            say("\n[6] ✓ 已关闭");
        },
        [&] {
            run->stop_receive.attr("set")();
            close_if_connected(run->controller);
        });
    // A failed send fails the run, after the summary and the clean-up.
    if (!run->send_error.is_none()) {
        nb::object error = run->send_error;
        run->send_error = nb::none();
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
        throw nb::python_error();
    }
}

// ---------------------------------------------------------------------------
// The program.

void main_program() {
    nb::object args = global("_parse_args")();
    bool verbose = truthy(args.attr("verbose"));
    nb::object logging = import("logging");
    logging.attr("basicConfig")("level"_a = int(verbose ? pg::DEBUG : pg::INFO), "format"_a = kLogFormat);
    if (verbose) {
        logging.attr("getLogger")(kBridgeLogger).attr("setLevel")(int(pg::DEBUG));
        logging.attr("getLogger")(kSlcanLogger).attr("setLevel")(int(pg::DEBUG));
    }
    if (args.attr("mode").equal(nb::str("can")))
        global("run_slcan_can")(args);
    else
        global("run_slcan_canfd_threaded")(args);
    say("\n测试流程结束。");
}

// ---------------------------------------------------------------------------
// Module load.

constexpr std::array<const char*, 3> kBridgeNames = {"CANBridge", "CANConnectionError", "CAN_BOX_TYPE"};

// `from .can_bridge import ...`; when the module was loaded without its
// package (from its file), the folder holding the package root goes on the
// search path and the names come from hand.can_utils.can_bridge.
void import_bridge(nb::module_& m) {
    nb::list fromlist;
    for (const char* name : kBridgeNames) fromlist.append(nb::str(name));
    nb::dict globals = nb::borrow<nb::dict>(m.attr("__dict__"));
    PyObject* found = PyImport_ImportModuleLevel("can_bridge", globals.ptr(), nullptr, fromlist.ptr(), 1);
    std::string source;
    if (found) {
        source = nb::cast<std::string>(nb::steal(found).attr("__name__"));
    } else {
        if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw nb::python_error();
        PyErr_Clear();
        nb::object here = import("pathlib").attr("Path")(m.attr("__file__")).attr("resolve")();
        nb::str root = nb::str(here.attr("parents")[2]);
        m.attr("_root") = root;
        nb::object path = import("sys").attr("path");
        if (!truthy(path.attr("__contains__")(root))) path.attr("insert")(0, root);
        source = "hand.can_utils.can_bridge";
    }
    for (const char* name : kBridgeNames) m.attr(name) = pg::from_import(source.c_str(), name);
}

constexpr const char* kModuleDoc =
    "CANBridge 在 SLCAN 通道上的实测工具：连接 SLCAN 适配器，发送固定帧，汇报收到的帧。\n"
    "\n"
    "示例（在 SDK 根目录，已安装本包）:\n"
    "    hand-can-bridge-probe\n"
    "    hand-can-bridge-probe --mode canfd\n"
    "    hand-can-bridge-probe --channel COM13 --receive-after-send 3\n"
    "    hand-can-bridge-probe --mode can\n"
    "或直接调用本模块的 main():\n"
    "    python -c \"from hand.can_utils import can_bridge_probe; can_bridge_probe.main()\" --mode can\n";

}  // namespace

NB_MODULE(can_bridge_probe, m) {
    g_module = m.ptr();
    m.doc() = kModuleDoc;
    for (const char* name : {"argparse", "logging", "threading", "time"}) import(name);
    import_bridge(m);

    // Every function is wrapped by exit_safe: a host thread inside a run's waits
    // that the runtime ends at interpreter exit parks instead of unwinding.
    m.def("_parse_args", pg::exit_safe(&parse_args), "Parses the process's command line into the options record.");
    m.def("_make_controller", pg::exit_safe(&make_controller), pg::arg("args"), nb::kw_only(), pg::arg("canfd"),
          nb::sig("def _make_controller(args, *, canfd)"),
          "A new, unconnected CANBridge on an SLCAN box built from the options; CAN FD when canfd is true.");
    m.def("run_slcan_can", pg::exit_safe(&run_slcan_can), pg::arg("args"), nb::sig("def run_slcan_can(args) -> None"),
          "经典 CAN：单帧发送 + 短超时接收。");
    m.def("run_slcan_canfd_threaded", pg::exit_safe(&run_slcan_canfd_threaded), pg::arg("args"),
          nb::sig("def run_slcan_canfd_threaded(args) -> None"),
          "CANFD：独立接收线程 + 主线程发送（与 TavuHand 长帧类似）。\n"
          "建议加 --no-feedback，避免与接收线程争抢导致 Response timeout。");
    m.def("main", pg::exit_safe(&main_program),
          "Reads the command line, sets up logging, runs the check the mode selects and prints the closing line.");
}
