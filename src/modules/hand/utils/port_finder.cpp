// hand.utils.port_finder: serial port discovery for the hand controllers on
// Windows, Linux and macOS: port lists, Linux permission checks and help, port
// open tests, default and suggested hand ports, and a detection report.
//
// Everything the module reads from the system (pyserial's port listing and
// Serial, glob, os path and status tests, the platform name, subprocess.run)
// and the module's own functions are looked up when used, so that a host or a
// test can replace them. Every text goes to the module's logger; ordinary
// errors (Exception) are logged and turned into a result, interrupts and exit
// requests pass.
#include "pyglue/pyglue.hpp"
#include "pyglue/worker.hpp"

#include <cmath>
#include <initializer_list>
#include <string>

namespace nb = nanobind;
namespace pg = hand::pyglue;
using namespace nb::literals;

namespace {

constexpr const char* kLogger = "hand.utils.port_finder";

// The character-device type in the file-type bits of st_mode.
constexpr long kFileTypeMask = 0xF000;
constexpr long kCharDevice = 0x2000;

// Seconds a diagnostic command may run before it counts as failed.
constexpr double kCommandTimeout = 5.0;

constexpr const char* kLinuxPatterns[] = {"/dev/ttyUSB*", "/dev/ttyACM*", "/dev/tty.usbserial*",
                                          "/dev/tty.usbmodem*"};

PyObject* g_module = nullptr;

nb::object mod(const char* name) { return pg::lookup(g_module, name); }

// A message joined from values, each turned into text by str(); built in
// Python so that any path the system reports (undecodable bytes included) can
// be logged.
nb::str text_of(std::initializer_list<nb::handle> values) {
    nb::list texts;
    for (nb::handle v : values) texts.append(nb::str(v));
    return nb::borrow<nb::str>(nb::str("").attr("join")(texts));
}

void log(pg::Level level, std::initializer_list<nb::handle> values) {
    pg::Logger(mod("logger")).object().attr("log")(int(level), text_of(values));
}

void log_line(pg::Level level, const char* line) { log(level, {nb::str(line)}); }

nb::str s(const char* text) { return nb::str(text); }

nb::object upper(nb::handle text) { return nb::str(text).attr("upper")(); }

std::string system_name() { return pg::str_of(mod("get_system_type")()); }

nb::object comports() { return mod("serial").attr("tools").attr("list_ports").attr("comports")(); }

// ---------------------------------------------------------------------------
// Enumeration.

nb::str get_system_type() {
    nb::object name = nb::str(mod("platform").attr("system")()).attr("lower")();
    for (const char* known : {"windows", "linux", "darwin"})
        if (name.equal(nb::str(known))) return nb::str(known);
    return nb::str("unknown");
}

nb::dict get_common_ports() {
    nb::dict table;
    nb::list windows, linux_ports, darwin;
    for (const char* p : {"COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7", "COM8"}) windows.append(p);
    for (const char* p : {"/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyUSB2", "/dev/ttyUSB3", "/dev/ttyACM0",
                          "/dev/ttyACM1", "/dev/ttyACM2", "/dev/ttyACM3"})
        linux_ports.append(p);
    for (const char* p : {"/dev/tty.usbserial-*", "/dev/tty.usbmodem*", "/dev/tty.usb*"}) darwin.append(p);
    table["windows"] = windows;
    table["linux"] = linux_ports;
    table["darwin"] = darwin;
    table["unknown"] = nb::list();
    return table;
}

bool permitted(nb::handle path) { return nb::cast<bool>(nb::bool_(mod("check_linux_port_permissions")(path))); }

nb::list get_linux_serial_ports() {
    nb::list found;
    log_line(pg::INFO, "检测USB串口设备...");
    for (const char* pattern : kLinuxPatterns) {
        try {
            nb::object paths = mod("glob").attr("glob")(pattern);
            nb::object exists = mod("os").attr("path").attr("exists");
            for (nb::handle path : nb::iter(paths)) {
                if (!nb::cast<bool>(nb::bool_(exists(path)))) continue;
                if (!permitted(path)) continue;
                found.append(path);
                log(pg::INFO, {s("找到USB串口: "), path});
            }
        } catch (nb::python_error& e) {
            if (!pg::ordinary(e)) throw;
            log(pg::DEBUG, {s("搜索模式 "), s(pattern), s(" 失败: "), e.value()});
        }
    }
    nb::list result = nb::borrow<nb::list>(nb::module_::import_("builtins").attr("sorted")(nb::set(found)));
    if (nb::len(result) > 0) {
        log(pg::INFO, {s("Linux串口检测完成，找到 "), nb::int_(nb::len(result)), s(" 个可用串口: "), result});
    } else {
        log_line(pg::WARNING, "Linux串口检测完成，未找到可用串口");
        for (const char* line : {"建议:", "1. 检查USB设备是否正确连接", "2. 运行 'lsusb' 查看USB设备",
                                 "3. 运行 'ls -la /dev/ttyUSB* /dev/ttyACM*' 查看串口设备",
                                 "4. 检查用户权限: 'groups $USER'"})
            log_line(pg::INFO, line);
    }
    return result;
}

nb::dict port_record(nb::handle port, nb::handle description, nb::handle manufacturer, nb::handle product,
                     nb::handle vid, nb::handle pid) {
    nb::dict record;
    record["port"] = port;
    record["description"] = description;
    record["manufacturer"] = manufacturer;
    record["product"] = product;
    record["vid"] = vid;
    record["pid"] = pid;
    return record;
}

// The listing's text, or "" where it is empty or None.
nb::object text_or_empty(nb::handle value) {
    return nb::cast<bool>(nb::bool_(value)) ? nb::borrow(value) : nb::object(nb::str(""));
}

nb::list get_available_ports() {
    nb::list ports;
    const std::string system = system_name();
    try {
        if (system == "linux") {
            nb::object paths = mod("get_linux_serial_ports")();
            nb::dict index;
            for (nb::handle entry : nb::iter(comports())) index[entry.attr("device")] = entry;
            for (nb::handle path : nb::iter(paths)) {
                // Rights may have changed since the search: check again.
                if (!permitted(path)) continue;
                nb::dict record = port_record(path, s(""), s(""), s(""), nb::none(), nb::none());
                if (index.contains(path)) {
                    nb::object entry = index[path];
                    record["description"] = text_or_empty(entry.attr("description"));
                    record["manufacturer"] = text_or_empty(entry.attr("manufacturer"));
                    record["product"] = text_or_empty(entry.attr("product"));
                    record["vid"] = entry.attr("vid");
                    record["pid"] = entry.attr("pid");
                }
                ports.append(record);
            }
        } else {
            for (nb::handle entry : nb::iter(comports()))
                ports.append(port_record(entry.attr("device"), entry.attr("description"),
                                         entry.attr("manufacturer"), entry.attr("product"), entry.attr("vid"),
                                         entry.attr("pid")));
        }
    } catch (nb::python_error& e) {
        if (!pg::ordinary(e)) throw;
        log(pg::ERROR, {s("获取串口列表失败: "), e.value()});
    }
    return ports;
}

nb::list quick_detect_ports() {
    try {
        nb::list result;
        nb::list names;
        if (system_name() == "linux") {
            for (nb::handle path : nb::iter(mod("get_linux_serial_ports")())) names.append(path);
        } else {
            for (nb::handle entry : nb::iter(comports())) names.append(entry.attr("device"));
        }
        log_line(pg::INFO, "检测到的串口:");
        for (nb::handle name : names) {
            log(pg::INFO, {s("  "), name});
            result.append(name);
        }
        if (nb::len(result) > 0)
            log(pg::INFO, {s("可用串口: "), result});
        else
            log_line(pg::WARNING, "未检测到任何串口");
        return result;
    } catch (nb::python_error& e) {
        if (!pg::ordinary(e)) throw;
        log(pg::ERROR, {s("串口检测失败: "), e.value()});
        return nb::list();
    }
}

// ---------------------------------------------------------------------------
// Permission check and connection test.

bool check_permissions(nb::handle port_arg) {
    pg::text(port_arg, "port");
    nb::object port = nb::borrow(port_arg);
    try {
        nb::object os = mod("os");
        if (!nb::cast<bool>(nb::bool_(os.attr("path").attr("exists")(port)))) {
            log(pg::DEBUG, {s("串口 "), port, s(" 不存在")});
            return false;
        }
        // Only a character device can be a serial port; a directory that
        // matches a device pattern is refused like a regular file.
        const long mode = nb::cast<long>(os.attr("stat")(port).attr("st_mode"));
        if ((mode & kFileTypeMask) != kCharDevice) {
            log(pg::DEBUG, {s("串口 "), port, s(" 不是字符设备")});
            return false;
        }
        if (!nb::cast<bool>(nb::bool_(os.attr("access")(port, os.attr("R_OK"))))) {
            log(pg::WARNING, {s("串口 "), port, s(" 没有读取权限")});
            log(pg::INFO, {s("  解决方法: sudo chmod 644 "), port});
            return false;
        }
        if (!nb::cast<bool>(nb::bool_(os.attr("access")(port, os.attr("W_OK"))))) {
            log(pg::WARNING, {s("串口 "), port, s(" 没有写入权限")});
            log(pg::INFO, {s("  解决方法: sudo chmod 666 "), port});
            return false;
        }
        return true;
    } catch (nb::python_error& e) {
        if (!pg::ordinary(e)) throw;
        log(pg::DEBUG, {s("检查串口 "), port, s(" 权限失败: "), e.value()});
        return false;
    }
}

// The time-out the port is opened with: `timeout` truncated toward zero to an
// integer of any size, or None (pyserial's "no limit") for an infinite one.
// NaN and minus infinity have no such meaning and raise ValueError.
nb::object connection_timeout(nb::handle timeout) {
    if (!pg::is_real(timeout)) pg::raise_type(timeout, "timeout", "a real number");
    PyObject* whole = PyNumber_Long(timeout.ptr());
    if (whole) return nb::steal(whole);
    // int() refuses NaN (ValueError) and the infinities (OverflowError) only.
    if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_OverflowError))
        throw nb::python_error();
    PyErr_Clear();
    const double value = pg::seconds(timeout, "timeout");
    if (value > 0) return nb::none();
    pg::raise(PyExc_ValueError, "timeout must not be -inf");
}

bool test_port_connection(nb::handle port_arg, nb::handle baudrate, nb::handle timeout) {
    pg::text(port_arg, "port");
    nb::object port = nb::borrow(port_arg);
    const nb::int_ baud(pg::integer(baudrate, "baudrate"));
    const nb::object time_out = connection_timeout(timeout);
    try {
        if (system_name() == "linux" && !permitted(port)) {
            log(pg::WARNING, {s("串口 "), port, s(" 权限不足，可能需要sudo权限或添加用户到dialout组")});
            return false;
        }
        nb::object serial_port = mod("serial").attr("Serial")(port, baud, "timeout"_a = time_out);
        serial_port.attr("close")();
        return true;
    } catch (nb::python_error& e) {
        if (!pg::ordinary(e)) throw;
        log(pg::WARNING, {s("串口 "), port, s(" 连接测试失败: "), e.value()});
        return false;
    }
}

// ---------------------------------------------------------------------------
// Hand port assignment.

nb::dict get_default_ports() {
    const std::string system = system_name();
    nb::object table = mod("get_common_ports")();
    nb::dict ports;
    if (system == "linux") {
        nb::object linux_ports = table["linux"];
        ports["left"] = linux_ports[1];
        ports["right"] = linux_ports[0];
    } else {
        ports["left"] = "COM5";
        ports["right"] = "COM4";
    }
    return ports;
}

// `item in container`; an error of the comparison (an element whose == raises
// or gives a value without a truth value) is raised.
bool contains(nb::handle container, nb::handle item) {
    const int found = PySequence_Contains(container.ptr(), item.ptr());
    if (found < 0) throw nb::python_error();
    return found == 1;
}

// The first port of `ports` that is not `taken` (nothing taken: the first
// port); an invalid object when every port is the taken one.
nb::object first_port_other_than(nb::handle ports, nb::handle taken) {
    for (nb::handle port : nb::iter(ports)) {
        if (taken.is_none()) return nb::borrow(port);
        const int same = PyObject_RichCompareBool(port.ptr(), taken.ptr(), Py_EQ);
        if (same < 0) throw nb::python_error();
        if (!same) return nb::borrow(port);
    }
    return nb::object();
}

bool same_port(nb::handle a, nb::handle b) {
    if (a.is_none() || b.is_none()) return false;
    const int same = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (same < 0) throw nb::python_error();
    return same == 1;
}

nb::object suggest_tavu_ports(nb::handle ports) {
    if (!PyList_Check(ports.ptr())) pg::raise_type(ports, "ports", "list");
    nb::list list = nb::borrow<nb::list>(ports);
    if (nb::len(list) == 0) return nb::none();
    nb::dict result;
    result["left"] = nb::none();
    result["right"] = nb::none();
    result["available"] = list;
    nb::object defaults = mod("get_default_ports")();
    if (nb::len(list) == 1) {
        result["right"] = list[0];
        result["left"] = list[0];
        return result;
    }
    // A listed default port is kept for its hand; a hand without one takes the
    // first port the other hand does not hold, so two ports serve two hands.
    nb::object right = defaults["right"], left = defaults["left"];
    nb::object right_port = contains(list, right) ? right : nb::object();
    nb::object left_port = contains(list, left) ? left : nb::object();
    if (!right_port.is_valid()) {
        right_port = first_port_other_than(list, left_port.is_valid() ? left_port : nb::none());
        if (!right_port.is_valid()) right_port = list[0];
    }
    if (!left_port.is_valid()) {
        left_port = first_port_other_than(list, right_port);
        if (!left_port.is_valid()) left_port = list[1];
    }
    result["right"] = right_port;
    result["left"] = left_port;
    return result;
}

nb::dict find_tavu_hand_ports() {
    nb::object records = mod("get_available_ports")();
    nb::dict result;
    nb::list available;
    result["left"] = nb::none();
    result["right"] = nb::none();
    result["available"] = available;
    nb::object system = mod("get_system_type")();
    nb::object defaults = mod("get_default_ports")();
    log(pg::INFO, {s("检测到的串口 ("), upper(system), s("):")});

    for (nb::handle record : nb::iter(records)) {
        nb::object port = record["port"];
        nb::object description = record["description"];
        nb::object manufacturer = record["manufacturer"];
        nb::object product = record["product"];
        log(pg::INFO, {s("  "), port, s(": "), description});
        if (nb::cast<bool>(nb::bool_(manufacturer))) log(pg::INFO, {s("    制造商: "), manufacturer});
        if (nb::cast<bool>(nb::bool_(product))) log(pg::INFO, {s("    产品: "), product});
        available.append(port);
        nb::object description_lower = description.attr("lower")();
        nb::object port_lower = port.attr("lower")();
        // Left first: a record sets at most one side, and the last match wins.
        if (contains(description_lower, s("left")) || contains(port_lower, s("l")))
            result["left"] = port;
        else if (contains(description_lower, s("right")) || contains(port_lower, s("r")))
            result["right"] = port;
    }

    // Defaults, then fallbacks. Neither gives a hand the port the other hand
    // holds while another listed port is free; a lone port keeps its rules.
    for (const char* side : {"left", "right"}) {
        nb::object other = result[std::string_view(side) == "left" ? "right" : "left"];
        nb::object wanted = defaults[side];
        if (!result[side].is_none() || !contains(available, wanted)) continue;
        if (same_port(wanted, other) && first_port_other_than(available, other).is_valid()) continue;
        result[side] = wanted;
    }
    if (nb::len(available) > 1) {
        if (result["left"].is_none()) {
            nb::object port = first_port_other_than(available, result["right"]);
            result["left"] = port.is_valid() ? port : nb::object(available[0]);
        }
        if (result["right"].is_none()) {
            nb::object port = first_port_other_than(available, result["left"]);
            result["right"] = port.is_valid() ? port : nb::object(available[1]);
        }
    }
    return result;
}

// ---------------------------------------------------------------------------
// Detection report, help and system information.

void log_lines(std::initializer_list<const char*> lines) {
    for (const char* line : lines) log_line(pg::INFO, line);
}

nb::object auto_detect_tavu_ports() {
    const std::string system = system_name();
    nb::str system_text(system.c_str());
    log(pg::INFO, {s("=== 自动检测 Tavu 手部控制器串口 ("), upper(system_text), s(") ===")});
    nb::object ports = mod("quick_detect_ports")();
    if (nb::len(ports) == 0) {
        log_line(pg::ERROR, "未检测到任何可用串口");
        if (system == "linux") {
            log_lines({"Linux系统诊断建议:", "1. 检查USB设备连接:", "   lsusb", "   dmesg | tail", "",
                       "2. 检查串口设备:", "   ls -la /dev/ttyUSB* /dev/ttyACM*", "   ls -la /dev/ttyS* | head -5",
                       "", "3. 检查用户权限:", "   groups $USER", "   sudo usermod -a -G dialout $USER", "",
                       "4. 临时解决权限问题:", "   sudo chmod 666 /dev/ttyUSB* /dev/ttyACM*", "",
                       "5. 运行调试脚本:", "   chmod +x tools/linux_debug && ./tools/linux_debug"});
        } else if (system == "windows") {
            log_lines({"Windows系统建议:", "1. 确保设备已连接", "2. 检查设备管理器中的串口设备", "3. 安装必要的USB驱动"});
        }
        return nb::none();
    }
    log(pg::INFO, {s("可用串口数量: "), nb::int_(nb::len(ports))});
    log(pg::INFO, {s("可用串口列表: "), ports});

    nb::list working;
    for (nb::handle port : nb::iter(ports)) {
        log(pg::INFO, {s("测试串口 "), port, s("...")});
        if (nb::cast<bool>(nb::bool_(mod("test_port_connection")(port)))) {
            working.append(port);
            log(pg::INFO, {s("串口 "), port, s(" 连接测试成功")});
        } else {
            log(pg::WARNING, {s("串口 "), port, s(" 连接测试失败")});
        }
    }
    if (nb::len(working) == 0) {
        log_line(pg::ERROR, "所有串口连接测试都失败");
        if (system == "linux")
            log_lines({"Linux系统额外建议:", "1. 检查设备是否被其他程序占用:", "   lsof | grep tty",
                       "2. 检查串口配置:", "   stty -F /dev/ttyUSB0", "3. 尝试不同的波特率"});
        return nb::none();
    }

    nb::object result = mod("suggest_tavu_ports")(working);
    nb::object left = result["left"], right = result["right"];
    log_line(pg::INFO, "检测结果:");
    log(pg::INFO, {s("  左手串口: "), left});
    log(pg::INFO, {s("  右手串口: "), right});
    log(pg::INFO, {s("  工作串口: "), working});
    log_lines({"使用示例:", "```python", "from src.core.hand import create_hand", "", "# 单手模式"});
    log(pg::INFO, {s("hand = create_hand('tavu', 'right', port='"), right, s("')")});
    log_lines({"", "# 双手模式"});
    log(pg::INFO, {s("hand = create_hand('tavu', 'double', left_port='"), left, s("', right_port='"), right,
                   s("')")});
    log_line(pg::INFO, "```");
    return result;
}

constexpr const char* kLinuxPermissionHelp =
    "\n"
    "Linux系统串口权限设置帮助:\n"
    "\n"
    "1. 临时解决方案（需要每次重启后重新设置）:\n"
    "   sudo chmod 666 /dev/ttyUSB*\n"
    "   sudo chmod 666 /dev/ttyACM*\n"
    "\n"
    "2. 永久解决方案（推荐）:\n"
    "   a) 将当前用户添加到dialout组:\n"
    "      sudo usermod -a -G dialout $USER\n"
    "   \n"
    "   b) 重新登录或重启系统\n"
    "   \n"
    "   c) 验证权限:\n"
    "      groups $USER\n"
    "      ls -la /dev/ttyUSB*\n"
    "\n"
    "3. 创建udev规则（最推荐）:\n"
    "   a) 创建规则文件:\n"
    "      sudo nano /etc/udev/rules.d/99-serial.rules\n"
    "   \n"
    "   b) 添加以下内容:\n"
    "      SUBSYSTEM==\"tty\", ATTRS{idVendor}==\"xxxx\", ATTRS{idProduct}==\"yyyy\", MODE=\"0666\"\n"
    "      (将xxxx和yyyy替换为实际的vendor和product ID)\n"
    "   \n"
    "   c) 重新加载规则:\n"
    "      sudo udevadm control --reload-rules\n"
    "      sudo udevadm trigger\n"
    "\n"
    "4. 检查设备信息:\n"
    "   lsusb\n"
    "   udevadm info -a -n /dev/ttyUSB0\n";

nb::str get_linux_permission_help() { return nb::str(kLinuxPermissionHelp); }

// Runs one command from an argument list (no shell), capturing both streams
// as text, within a time-out, and logs its standard output when it ends with
// status 0 or, with `any_status`, whenever it printed something. Any ordinary
// failure (a time-out included) is swallowed: the report goes on without it.
void log_command_output(nb::list argv, bool any_status = false) {
    try {
        // The command waits with the GIL released: a thread the runtime ends
        // there at exit parks in the call.
        nb::dict options;
        options["capture_output"] = true;
        options["text"] = true;
        options["timeout"] = kCommandTimeout;
        nb::object done = pg::call_waiting(mod("subprocess").attr("run"), nb::make_tuple(argv), options);
        nb::object out = done.attr("stdout");
        const bool printed = !out.is_none() && pg::truthy(out);
        if (nb::cast<long>(done.attr("returncode")) == 0 || (any_status && printed)) log(pg::INFO, {out});
    } catch (nb::python_error& e) {
        if (!pg::ordinary(e)) throw;
    }
}

void print_system_info() {
    const std::string system = system_name();
    log(pg::INFO, {s("操作系统: "), upper(nb::str(system.c_str()))});
    nb::object version = mod("sys").attr("version_info");
    log(pg::INFO, {s("Python版本: "), text_of({version.attr("major"), s("."), version.attr("minor"), s("."),
                                                version.attr("micro")})});
    log(pg::INFO, {s("pyserial版本: "), mod("serial").attr("VERSION")});
    if (system != "linux") return;

    log_line(pg::INFO, "Linux系统信息:");
    nb::list release;
    release.append("lsb_release");
    release.append("-a");
    log_command_output(release);

    log_line(pg::INFO, "串口设备:");
    // The device patterns are expanded here, sorted as a shell expands them; a
    // pattern without a match is passed on as it is, as a shell does. ls then
    // reports it missing and exits 2, so the listing is logged whenever ls
    // printed one, whatever its status.
    try {
        nb::list listing;
        listing.append("ls");
        listing.append("-la");
        for (const char* pattern : {"/dev/ttyUSB*", "/dev/ttyACM*"}) {
            nb::object matches = nb::module_::import_("builtins").attr("sorted")(mod("glob").attr("glob")(pattern));
            if (nb::len(matches) == 0) listing.append(pattern);
            for (nb::handle path : nb::iter(matches)) listing.append(path);
        }
        log_command_output(listing, true);
    } catch (nb::python_error& e) {
        if (!pg::ordinary(e)) throw;
    }
}

}  // namespace

NB_MODULE(port_finder, m) {
    g_module = m.ptr();
    m.attr("serial") = nb::module_::import_("serial");
    nb::module_::import_("serial.tools.list_ports");
    m.attr("logging") = nb::module_::import_("logging");
    m.attr("os") = nb::module_::import_("os");
    m.attr("sys") = nb::module_::import_("sys");
    m.attr("platform") = nb::module_::import_("platform");
    m.attr("glob") = nb::module_::import_("glob");
    m.attr("subprocess") = nb::module_::import_("subprocess");
    m.attr("logger") = m.attr("logging").attr("getLogger")(kLogger);

    // exit_safe: a host thread inside a command run or a port open that the
    // runtime ends at interpreter exit parks instead of unwinding.
    m.def("get_system_type", pg::exit_safe(&get_system_type),
          "获取当前操作系统类型: \"windows\"、\"linux\"、\"darwin\" 或 \"unknown\"");
    m.def("get_common_ports", pg::exit_safe(&get_common_ports), "获取各操作系统的常见串口名称");
    m.def("get_linux_serial_ports", pg::exit_safe(&get_linux_serial_ports), "查找Linux系统上可用的USB串口设备（已排序、去重）");
    m.def("get_available_ports", pg::exit_safe(&get_available_ports), "获取所有可用串口的信息");
    m.def("quick_detect_ports", pg::exit_safe(&quick_detect_ports), "快速检测可用串口名称，不打开串口");
    m.def("check_linux_port_permissions", pg::exit_safe(&check_permissions), pg::arg("port"),
          nb::sig("def check_linux_port_permissions(port: str) -> bool"), "检查Linux串口的读写权限");
    m.def("test_port_connection", pg::exit_safe(&test_port_connection), pg::arg("port"), pg::arg_default("baudrate", 230400),
          pg::arg_default("timeout", 2),
          nb::sig("def test_port_connection(port: str, baudrate: int = 230400, timeout: int = 2) -> bool"),
          "测试串口能否打开并关闭");
    m.def("get_default_ports", pg::exit_safe(&get_default_ports), "获取系统默认的串口配置");
    m.def("suggest_tavu_ports", pg::exit_safe(&suggest_tavu_ports), pg::arg("ports"),
          nb::sig("def suggest_tavu_ports(ports: list) -> dict | None"),
          "为 Tavu 手部控制器建议串口配置（跨平台）");
    m.def("find_tavu_hand_ports", pg::exit_safe(&find_tavu_hand_ports), "查找可能的 Tavu 手部控制器串口（跨平台）");
    m.def("auto_detect_tavu_ports", pg::exit_safe(&auto_detect_tavu_ports), nb::sig("def auto_detect_tavu_ports() -> dict | None"),
          "自动检测 Tavu 手部控制器的串口（跨平台）");
    m.def("get_linux_permission_help", pg::exit_safe(&get_linux_permission_help), "获取Linux下串口权限设置的帮助信息");
    m.def("print_system_info", pg::exit_safe(&print_system_info), "打印系统信息，用于调试");
}
