// hand.can_utils.can_bridge: the CAN bus controller CANBridge, its box types,
// its failure type and its received-frame record.
#include "can_bridge.hpp"

namespace cb = hand::can_bridge;
namespace nb = nanobind;
namespace pg = hand::pyglue;
using namespace nb::literals;

namespace {

// Holds a strong reference to the module object, taken once at import and never released; module()
// wraps it without adding a reference, and global() looks names up in its dict at every call, so a
// name replaced later by tests or other code is the one used.
PyObject* g_module = nullptr;

// `from hand.can_utils.utils import *`: the names of __all__, else every
// name without a leading underscore.
void import_utils(nb::module_& m) {
    // Each imported name is copied once into this module's attributes, so rebinding a name in
    // hand.can_utils.utils afterwards does not change it here; a name listed in __all__ that utils
    // lacks makes the import fail with AttributeError.
    nb::object utils = nb::module_::import_("hand.can_utils.utils");
    nb::object names = pg::attr_or(utils, "__all__", nb::none());
    if (names.is_none()) {
        nb::list pub;
        // With no __all__, modules and other names that utils itself imported are copied too; only
        // a leading underscore excludes a name.
        for (nb::handle key : nb::borrow<nb::dict>(utils.attr("__dict__")).keys())
            if (!nb::cast<std::string>(key).starts_with("_")) pub.append(key);
        names = pub;
    }
    // Runs before the assignments in the module initialiser, so os, platform, logging, logger,
    // canDLL and the later classes override any utils name they share.
    for (nb::handle name : names) m.attr(name) = utils.attr(name);
}

// ---- RecvCanFrame --------------------------------------------------------

// None gives 0, an int is kept as it is, anything else goes through int().
nb::object int_field(nb::handle value) {
    // bool passes the int check, so True is stored as True rather than 1; a float such as 3.9
    // becomes 3 and the text "12" becomes 12, while text int() cannot parse raises its ValueError.
    if (value.is_none()) return nb::int_(0);
    if (PyLong_Check(value.ptr())) return nb::borrow(value);
    PyObject* converted = PyNumber_Long(value.ptr());
    if (!converted) throw nb::python_error();
    return nb::steal(converted);
}

// All five numbers and the data list are converted before any attribute is set, so a bad argument
// raises with the instance left without any fields; data None stores an empty list.
void frame_init(nb::handle self, nb::handle timestamp, nb::handle can_id, nb::handle can_dlc, nb::handle eff,
                nb::handle rtr, nb::handle data) {
    nb::handle args[5] = {timestamp, can_id, can_dlc, eff, rtr};
    nb::object values[5];
    for (int i = 0; i < 5; ++i) values[i] = int_field(args[i]);
    nb::list bytes = data.is_none() ? nb::list() : pg::to_list(data);
    const char* names[5] = {"timestamp", "can_id", "can_dlc", "eff", "rtr"};
    for (int i = 0; i < 5; ++i) self.attr(names[i]) = values[i];
    self.attr("data") = bytes;
}

// Converts again at display time, so a field reassigned after construction to something int()
// rejects makes str() raise.
std::string int_text(nb::handle value) {
    PyObject* converted = PyNumber_Long(value.ptr());
    if (!converted) throw nb::python_error();
    return pg::str_of(nb::steal(converted));
}

// The timestamp appears twice; timestamp 5, can_id 20, dlc 2, eff 0, rtr 0 and data [1, 2] give
// "[5]:ts:5, id:20, len:2, eff:0, rtr:0, data:1 2 ", each data item being followed by one space.
std::string frame_str(nb::handle self) {
    std::string ts = int_text(self.attr("timestamp"));
    std::string text = "[" + ts + "]:ts:" + ts + ", id:" + int_text(self.attr("can_id")) +
                       ", len:" + int_text(self.attr("can_dlc")) + ", eff:" + int_text(self.attr("eff")) +
                       ", rtr:" + int_text(self.attr("rtr")) + ", data:";
    for (nb::handle byte : self.attr("data")) text += pg::str_of(byte) + " ";
    return text;
}

// ---- CANBridge -----------------------------------------------------------

bool is_slcan(nb::handle self) { return self.attr("_box_type").equal(cb::global("CAN_BOX_TYPE").attr("SLCAN")); }

// Every scalar argument is checked before a box type is chosen or a box is built, so a bad
// argument raises before any device or port is touched.
void bridge_init(nb::handle self, nb::handle box_type, nb::handle dev_type, nb::handle dev_index, nb::handle channel,
                 nb::handle arbitration_bitrate, nb::handle data_bitrate, nb::handle canfd_mode, nb::handle mode,
                 nb::handle tty_baudrate, nb::handle slcan_backend, nb::kwargs options) {
    nb::int_ dev(pg::integer(dev_type, "dev_type"));
    pg::integer(dev_index, "dev_index");  // checked, then not used
    nb::int_ abit(pg::integer(arbitration_bitrate, "arbitration_bitrate"));
    nb::int_ dbit(pg::integer(data_bitrate, "data_bitrate"));
    pg::text(mode, "mode");
    nb::int_ tty(pg::integer(tty_baudrate, "tty_baudrate"));
    // A further keyword `timeout` is not used, but a NaN one is refused as
    // every time-out of the controller is.
    if (options.contains("timeout")) cb::refuse_nan_timeout(options["timeout"]);

    // Choice order: an explicit box_type wins (CAN_BOX_TYPE(box_type), so an unknown value raises
    // ValueError); otherwise a text channel means SLCAN; otherwise mode "canfd" in any case gives
    // KVDX_FD and any other mode ZLG_CANII.
    nb::object types = cb::global("CAN_BOX_TYPE");
    nb::object chosen;
    bool channel_is_text = PyUnicode_Check(channel.ptr());
    if (!box_type.is_none()) {
        chosen = types(box_type);
    } else if (channel_is_text) {
        chosen = types.attr("SLCAN");
    } else {
        bool fd = nb::borrow(mode).attr("upper")().equal(nb::str("CANFD"));
        chosen = types.attr(fd ? "KVDX_FD" : "ZLG_CANII");
    }

    nb::object box;
    // Only SLCAN builds _SLCanBox; every other member, KVDX, ZLG_CANI and WIFI2CAN included,
    // builds _ZLGCanBox.
    if (chosen.equal(types.attr("SLCAN"))) {
        // An integer channel 6 becomes the port text "COM6".
        nb::object port = channel_is_text ? nb::borrow(channel) : nb::object(nb::str("COM") + nb::str(channel));
        bool fd = pg::truthy(canfd_mode);
        // enable_feedback comes only from the extra keywords and defaults to True.
        nb::object feedback = options.contains("enable_feedback") ? nb::borrow(options["enable_feedback"])
                                                                  : nb::object(nb::bool_(true));
        // data_bitrate reaches the SLCAN box only when canfd_mode is truthy; otherwise it gets
        // None.
        box = cb::global("_SLCanBox")("channel"_a = port, "tty_baudrate"_a = tty, "arbitration_bitrate"_a = abit,
                                      "data_bitrate"_a = fd ? nb::object(dbit) : nb::none(),
                                      "canfd_mode"_a = fd, "enable_feedback"_a = feedback,
                                      "backend"_a = slcan_backend);
    } else {
        // A text channel paired with an explicit non-SLCAN box_type, or any other non-int channel,
        // becomes channel 0.
        nb::object zlg_channel = PyLong_Check(channel.ptr()) ? nb::borrow(channel) : nb::object(nb::int_(0));
        // canfd_mode goes through int(), so True becomes 1 and a value int() rejects raises here.
        PyObject* fd = PyNumber_Long(canfd_mode.ptr());
        if (!fd) throw nb::python_error();
        box = cb::global("_ZLGCanBox")("dev_type"_a = dev, "channel"_a = zlg_channel, "arbitration_bitrate"_a = abit,
                                       "data_bitrate"_a = dbit, "canfd_mode"_a = nb::steal(fd),
                                       "mode"_a = chosen.equal(types.attr("KVDX_FD")) ? "CANFD" : "CAN");
    }
    // Stored only after the box was built, so a failing box constructor leaves the controller
    // without _box_type and _impl.
    self.attr("_box_type") = chosen;
    self.attr("_impl") = box;
}

nb::object bridge_box_type(nb::handle self) { return self.attr("_box_type"); }

nb::object bridge_is_connected(nb::handle self) {
    nb::object box = self.attr("_impl");
    if (is_slcan(self)) return box.attr("is_connected");
    // Both handles must be set; a set-up that opened the device but failed before its channel was
    // stored reports False.
    return nb::bool_(!box.attr("dev_ch").is_none() && !box.attr("m_dev").is_none());
}

void bridge_connect(nb::handle self) {
    nb::object box = self.attr("_impl");
    try {
        box.attr("connect")();
    } catch (nb::python_error& e) {
        // Errors that pg::ordinary rejects pass through unchanged, without closing the box or
        // logging.
        if (!pg::ordinary(e)) throw;
        std::string text = pg::error_text(e);
        cb::logger().error("Connection failed: " + text);
        // The box is closed before the new error is raised so a partly opened device or port is
        // released; both box types log ordinary errors in close instead of raising them.
        box.attr("close")();
        // The original error becomes the __cause__ of CANConnectionError, which carries the same
        // text.
        nb::raise_from(e, cb::global("CANConnectionError"), "%s", text.c_str());
    }
}

void bridge_close(nb::handle self) { self.attr("_impl").attr("close")(); }

// Only an exact list passes; a tuple or a list subclass is refused through pg::raise_type.
nb::object checked_list_or_none(nb::handle value, const char* arg) {
    if (value.is_none()) return nb::none();
    if (!PyList_CheckExact(value.ptr())) pg::raise_type(value, arg, "list");
    return nb::borrow(value);
}

void route_send(nb::handle self, const char* method, nb::handle datas, nb::handle transmit_can_num,
                nb::handle ext_flag, nb::handle ids, nb::handle brs, int default_id) {
    nb::int_ count(pg::integer(transmit_can_num, "transmit_can_num"));
    nb::int_ ext(pg::integer(ext_flag, "ext_flag"));
    nb::object id_list = checked_list_or_none(ids, "ids");
    bool switch_rate = pg::truthy(brs);
    // None or an empty list becomes one-entry [default_id]: 1 for send, 0x14 (20) for test_send.
    if (id_list.is_none() || nb::len(id_list) == 0) {
        nb::list fallback;
        fallback.append(default_id);
        id_list = fallback;
    }
    nb::object box = self.attr("_impl");
    // Only the SLCAN box's send and test_send take brs; the _ZLGCanBox methods accept four
    // arguments.
    if (is_slcan(self))
        box.attr(method)(datas, count, ext, id_list, nb::bool_(switch_rate));
    else
        box.attr(method)(datas, count, ext, id_list);
}

void bridge_send(nb::handle self, nb::handle datas, nb::handle transmit_can_num, nb::handle ext_flag, nb::handle ids,
                 nb::handle brs) {
    // Only send demands an exact list for datas; test_send forwards whatever it gets, since both
    // boxes ignore it there.
    if (!PyList_CheckExact(datas.ptr())) pg::raise_type(datas, "datas", "list");
    route_send(self, "send", datas, transmit_can_num, ext_flag, ids, brs, 1);
}

void bridge_test_send(nb::handle self, nb::handle datas, nb::handle transmit_can_num, nb::handle ext_flag,
                      nb::handle ids, nb::handle brs) {
    route_send(self, "test_send", datas, transmit_can_num, ext_flag, ids, brs, 0x14);
}

nb::object bridge_receive(nb::handle self, nb::handle timeout) {
    // Checked here as well as in the SLCAN box, because the _ZLGCanBox receive ignores its
    // time-out.
    cb::refuse_nan_timeout(timeout);
    return self.attr("_impl").attr("receive")(timeout);
}

// Wraps a getter in builtins.property, giving a read-only attribute on the class built from the
// members dict.
nb::object property(nb::object getter) { return nb::module_::import_("builtins").attr("property")(getter); }

}  // namespace

namespace hand::can_bridge {

nb::handle module() { return nb::handle(g_module); }

nb::object global(const char* name) { return pg::lookup(module(), name); }

pg::Logger logger() { return pg::Logger(global("logger")); }

// Builds an instance of whatever CANConnectionError is in the module dict now, sets it as the
// pending error of its own type, and throws python_error, which carries that pending error back to
// Python.
void raise_connection_error(const std::string& text) {
    nb::object error = global("CANConnectionError")(text);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw nb::python_error();
}

void refuse_nan_timeout(nb::handle timeout) {
    // None and values pg::is_real does not accept are let through unchecked; real ones go through
    // pg::seconds, which refuses NaN.
    if (!timeout.is_none() && pg::is_real(timeout)) pg::seconds(timeout, "timeout");
}

bool host_is_windows() {
    // platform is read from the module dict on each call, so replacing module.platform changes the
    // answer.
    return global("platform").attr("system")().equal(nb::str("Windows"));
}

}  // namespace hand::can_bridge

NB_MODULE(can_bridge, m) {
    // The extra reference keeps the module alive for the rest of the process, backing module() and
    // global().
    g_module = m.inc_ref().ptr();

    // 1. Imports: the outside module's ZLG constants, then the host's facilities.
    import_utils(m);
    m.attr("os") = nb::module_::import_("os");
    m.attr("platform") = nb::module_::import_("platform");
    m.attr("logging") = nb::module_::import_("logging");
    // 2. The host's standard logger, not the log hub's.
    m.attr("logger") = m.attr("logging").attr("getLogger")("hand.can_utils.can_bridge");
    // 3. The process-wide ZLG adapter library and the mode it was loaded for.
    m.attr("canDLL") = nb::none();
    // Both stay None until the adapter library is loaded.
    m.attr("can_mode_type") = nb::none();

    // 4. Box types and SLCAN backends.
    pg::make_enum(m, "CAN_BOX_TYPE",
                  {{"KVDX", nb::int_(0)}, {"KVDX_FD", nb::int_(1)}, {"ZLG_CANI", nb::int_(2)},
                   {"ZLG_CANII", nb::int_(3)}, {"ZLG_CAN_EU", nb::int_(4)}, {"ZLG_CAN_2EU", nb::int_(5)},
                   {"WIFI2CAN", nb::int_(6)}, {"SLCAN", nb::int_(7)}},
                  "IntEnum", "CAN 盒类型");
    // The members are strings, so "python" compares equal to SLCANBackend.PYTHON.
    pg::make_enum(m, "SLCANBackend", {{"PYTHON", nb::str("python")}, {"NATIVE", nb::str("native")}}, "StrEnum",
                  "SLCAN 后端选择：python（进程内实现）或 native（原生引擎）");

    // 5. Module functions.
    cb::add_slcan_functions(m);
    // The module functions must exist before any box is built, because the box initialisers call
    // them through the module dict.
    cb::add_zlg_functions(m);

    // 6. The failure type and the received-frame record.
    pg::make_class(m, "CANConnectionError", nb::make_tuple(nb::handle(PyExc_Exception)), nb::dict(),
                   "CAN 连接错误");
    nb::dict frame;
    frame["__init__"] = pg::method(&frame_init, "__init__", pg::arg("timestamp"), pg::arg("can_id"),
                                   pg::arg("can_dlc"), pg::arg("eff"), pg::arg("rtr"), pg::arg("data"));
    frame["__str__"] = pg::method(&frame_str, "__str__");
    // A plain class without bases; its fields are set only by __init__.
    pg::make_class(m, "RecvCanFrame", nb::make_tuple(), frame, "接收到的 CAN 帧");

    // 7. The boxes.
    cb::add_zlg_box(m);
    // The boxes are created before the controller, whose __init__ looks them up by name at each
    // call.
    cb::add_slcan_box(m);

    // 8. The controller.
    nb::dict members;
    // Defaults are evaluated once here; VCI_USBCAN2 comes from the utils import, which is why
    // import_utils runs first.
    members["__init__"] = pg::method(
        &bridge_init, "__init__", pg::opt("box_type"), pg::arg_default("dev_type", m.attr("VCI_USBCAN2")),
        pg::arg_default("dev_index", 0), pg::arg_default("channel", 0),
        pg::arg_default("arbitration_bitrate", 1000000), pg::arg_default("data_bitrate", 5000000),
        pg::arg_default("canfd_mode", 0), pg::arg_default("mode", "CANFD"), pg::arg_default("tty_baudrate", 115200),
        pg::arg_default("slcan_backend", m.attr("SLCANBackend").attr("PYTHON")), nb::arg("options"));
    members["box_type"] = property(pg::method(&bridge_box_type, "box_type"));
    members["is_connected"] = property(pg::method(&bridge_is_connected, "is_connected"));
    members["connect"] = pg::method(&bridge_connect, "connect");
    members["close"] = pg::method(&bridge_close, "close");
    members["send"] = pg::method(&bridge_send, "send", pg::arg("datas"), pg::arg_default("transmit_can_num", 1),
                                 pg::arg_default("ext_flag", 0), pg::opt("ids"), pg::arg_default("brs", true));
    members["receive"] = pg::method(&bridge_receive, "receive", pg::opt("timeout"));
    members["test_send"] =
        pg::method(&bridge_test_send, "test_send", pg::opt("datas"), pg::arg_default("transmit_can_num", 1),
                   pg::arg_default("ext_flag", 0), pg::opt("ids"), pg::arg_default("brs", true));
    nb::object bridge = pg::make_class(m, "CANBridge", nb::make_tuple(), members, "CAN 总线控制器");
    // SingleCANBridge is the same class object, not a subclass.
    m.attr("SingleCANBridge") = bridge;
}
