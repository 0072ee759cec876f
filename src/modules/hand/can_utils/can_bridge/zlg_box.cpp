// zlg_box.cpp: the ZLG box of the CAN bus controller: set-up, frame transfer
// and closing of ZLG USB-CAN and USB-CAN FD boxes through the adapter library
// held in the module's canDLL (VCI interface for classic CAN off Windows, the
// ZCAN interface otherwise). Classic CAN frames only, in both modes.
#include "zlg_library.hpp"
#include "pyglue/worker.hpp"

#include "zlg/records.hpp"

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace hand::can_bridge {

using namespace nb::literals;
namespace fn = zlg::fn;

namespace {

// Library arguments wrap like C conversions do: the library decides what a
// value means.
unsigned int c_uint(nb::handle value, const char* arg) {
    // The 64-bit integer is cast to unsigned int, wrapping as C does: -1 becomes 4294967295.
    return static_cast<unsigned int>(pg::integer(value, arg));
}

// None gives a null pointer. PyLong_AsVoidPtr returns null both for 0 and on failure, so the
// pending-error check tells them apart.
void* c_pointer(nb::handle value) {
    if (value.is_none()) return nullptr;
    void* address = PyLong_AsVoidPtr(value.ptr());
    if (!address && PyErr_Occurred()) throw nb::python_error();
    return address;
}

// The pointer travels as an unsigned Python int, null giving 0, so it can be compared with the
// module's INVALID_*_HANDLE constants.
nb::object handle_value(void* address) {
    return nb::steal(PyLong_FromUnsignedLongLong(reinterpret_cast<std::uintptr_t>(address)));
}

bool is_vci(nb::handle self) { return pg::truthy(self.attr("use_vci_api")); }
bool is_canfd(nb::handle self) { return self.attr("mode").equal(nb::str("CANFD")); }
bool is_status_ok(nb::handle result) { return nb::handle(result).equal(global("STATUS_OK")); }

// The channel as the failure texts count it: CAN1 for channel 0.
std::string channel_number(nb::handle self) { return pg::str_of(self.attr("channel") + nb::int_(1)); }

// ---- construction --------------------------------------------------------

void box_init(nb::handle self, nb::handle dev_type, nb::handle channel, nb::handle arbitration_bitrate,
              nb::handle data_bitrate, nb::handle canfd_mode, nb::handle mode) {
    // All arguments are checked before anything is stored.
    nb::int_ type(pg::integer(dev_type, "dev_type"));
    nb::int_ ch(pg::integer(channel, "channel"));
    nb::int_ abit(pg::integer(arbitration_bitrate, "arbitration_bitrate"));
    nb::int_ dbit(pg::integer(data_bitrate, "data_bitrate"));
    nb::int_ fd(pg::integer(canfd_mode, "canfd_mode"));
    nb::object upper = nb::str(pg::text(mode, "mode").c_str()).attr("upper")();

    self.attr("mode") = upper;
    // Only "CAN" counts as classic and is_canfd needs exactly "CANFD"; any other mode text takes
    // the ZCAN interface with the classic channel set-up.
    bool classic = upper.equal(nb::str("CAN"));
    // The VCI interface is used only for classic CAN on a non-Windows host; CAN FD always uses
    // ZCAN.
    bool vci = classic && !host_is_windows();
    self.attr("use_vci_api") = vci;
    if (vci) {
        self.attr("dev_type") = type;
        // VCI calls take device index 0; with ZCAN the index stays None and open passes 0 itself.
        self.attr("dev_idx") = 0;
    } else {
        // The ZCAN interface numbers the USBCAN-II as 4.
        bool substitute = classic && type.equal(global("VCI_USBCAN2"));
        self.attr("dev_type") = substitute ? nb::int_(4) : type;
        self.attr("dev_idx") = nb::none();
    }
    self.attr("channel") = ch;
    self.attr("arbitration_bitrate") = abit;
    self.attr("data_bitrate") = dbit;
    self.attr("canfd_mode") = fd;
    // Loads the process-wide library for this mode into the module's canDLL; a failure here
    // propagates out of __init__ after the other attributes have been stored.
    global("_load_can_dll")(upper);
    // Both handles None means not connected; connect fills them in order.
    self.attr("m_dev") = nb::none();
    self.attr("dev_ch") = nb::none();
}

// ---- set-up steps --------------------------------------------------------

void set_dev(nb::handle self) {
    // keep is handed to each library_function lookup and lives until the method returns, across
    // the calls made with the GIL released.
    nb::object keep;
    if (is_vci(self)) {
        auto open = library_function<fn::VCI_OpenDevice>(keep, "VCI_OpenDevice");
        unsigned type = c_uint(self.attr("dev_type"), "dev_type"), index = c_uint(self.attr("dev_idx"), "dev_idx");
        // The open runs with the GIL released; VCI reports failure as 0.
        int result = pg::released([&] { return open(type, index, 0); });
        if (result == 0) raise_connection_error("Open Device failed!");
        // VCI returns no handle, so 1 only marks the device as open.
        self.attr("m_dev") = 1;
        return;
    }
    auto open = library_function<fn::ZCAN_OpenDevice>(keep, "ZCAN_OpenDevice");
    int type = static_cast<int>(pg::integer(self.attr("dev_type"), "dev_type"));
    nb::object device = handle_value(pg::released([&] { return open(type, 0, 0); }));
    // The ZCAN handle is stored before it is compared with INVALID_DEVICE_HANDLE.
    self.attr("m_dev") = device;
    if (device.equal(global("INVALID_DEVICE_HANDLE"))) raise_connection_error("Open Device failed!");
}

void set_bitrate(nb::handle self) {
    nb::object keep;
    nb::object abit = self.attr("arbitration_bitrate");
    // FD: the arbitration rate, then the data rate, each with its own call; a failure reads, for
    // example, "Set CAN1 abit:1000000 failed!".
    if (is_canfd(self)) {
        void* device = c_pointer(self.attr("m_dev"));
        unsigned long channel = c_uint(self.attr("channel"), "channel");
        auto set_abit = library_function<fn::ZCAN_SetBaud>(keep, "ZCAN_SetAbitBaud");
        unsigned long abit_value = c_uint(abit, "arbitration_bitrate");
        if (!is_status_ok(nb::int_(pg::released([&] { return set_abit(device, channel, abit_value); }))))
            raise_connection_error("Set CAN" + channel_number(self) + " abit:" + pg::str_of(abit) + " failed!");
        nb::object dbit = self.attr("data_bitrate");
        auto set_dbit = library_function<fn::ZCAN_SetBaud>(keep, "ZCAN_SetDbitBaud");
        unsigned long dbit_value = c_uint(dbit, "data_bitrate");
        if (!is_status_ok(nb::int_(pg::released([&] { return set_dbit(device, channel, dbit_value); }))))
            raise_connection_error("Set CAN" + channel_number(self) + " dbit:" + pg::str_of(dbit) + " failed!");
        return;
    }
    // With VCI nothing is sent here; the rate reaches the device as timing bytes in
    // init_vci_channel.
    if (is_vci(self)) {
        logger().info("Linux VCI API: baudrate " + pg::str_of(abit) + " will be set in InitCAN");
        return;
    }
    auto set_value = library_function<fn::ZCAN_SetValue>(keep, "ZCAN_SetValue");
    void* device = c_pointer(self.attr("m_dev"));
    // Channel 0 and 1000000 give the path "0/baud_rate" and the value "1000000".
    std::string path = pg::str_of(self.attr("channel")) + "/baud_rate";
    std::string value = pg::str_of(abit);
    unsigned int result = pg::released([&] { return set_value(device, path.c_str(), value.c_str()); });
    if (!is_status_ok(nb::int_(result)))
        raise_connection_error("Set CAN" + channel_number(self) + " baud_rate:" + pg::str_of(abit) + " failed!");
}

void set_fdmode(nb::handle self) {
    if (!is_canfd(self)) return;
    nb::object keep;
    auto set_standard = library_function<fn::ZCAN_SetBaud>(keep, "ZCAN_SetCANFDStandard");
    void* device = c_pointer(self.attr("m_dev"));
    unsigned long channel = c_uint(self.attr("channel"), "channel");
    // 0 selects the ISO CAN FD standard.
    if (!is_status_ok(nb::int_(pg::released([&] { return set_standard(device, channel, 0); }))))
        raise_connection_error("Set CAN" + channel_number(self) + " ISO mode failed!");
}

// FD only; it uses dev_ch, so it runs only after init_zcan_channel stored the channel handle, and
// before the channel is started.
void set_filter(nb::handle self, nb::handle start_id, nb::handle end_id) {
    if (!is_canfd(self)) return;
    nb::object keep;
    auto clear = library_function<fn::ZCAN_Channel>(keep, "ZCAN_ClearFilter");
    auto mode = library_function<fn::ZCAN_ChannelValue>(keep, "ZCAN_SetFilterMode");
    auto start = library_function<fn::ZCAN_ChannelValue>(keep, "ZCAN_SetFilterStartID");
    auto end = library_function<fn::ZCAN_ChannelValue>(keep, "ZCAN_SetFilterEndID");
    auto ack = library_function<fn::ZCAN_Channel>(keep, "ZCAN_AckFilter");
    void* channel = c_pointer(self.attr("dev_ch"));
    unsigned long first = c_uint(start_id, "start_id"), last = c_uint(end_id, "end_id");
    // Clear, mode 0, start id, end id, then acknowledge, all in one stretch without the GIL; by
    // default the range is 0 to 0xFFFF.
    pg::released([&] {
        clear(channel);
        mode(channel, 0);
        start(channel, first);
        end(channel, last);
        return ack(channel);
    });
}

void init_vci_channel(nb::handle self) {
    nb::object keep;
    auto init = library_function<fn::VCI_InitCAN>(keep, "VCI_InitCAN");
    auto start = library_function<fn::VCI_StartCAN>(keep, "VCI_StartCAN");
    // The module's _baudrate_to_timing gives a tuple whose first two entries are the Timing0 and
    // Timing1 bytes for the arbitration rate.
    nb::tuple timing = nb::borrow<nb::tuple>(global("_baudrate_to_timing")(self.attr("arbitration_bitrate")));
    zlg::VciInitConfig config{};
    config.AccCode = 0;
    config.AccMask = 0xFFFFFFFF;
    config.Reserved = 0;
    config.Filter = 1;
    // The casts keep the low 8 bits of each timing value.
    config.Timing0 = static_cast<std::uint8_t>(pg::integer(timing[0], "Timing0"));
    config.Timing1 = static_cast<std::uint8_t>(pg::integer(timing[1], "Timing1"));
    config.Mode = 0;
    unsigned type = c_uint(self.attr("dev_type"), "dev_type"), index = c_uint(self.attr("dev_idx"), "dev_idx");
    unsigned channel = c_uint(self.attr("channel"), "channel");
    if (pg::released([&] { return init(type, index, channel, &config); }) == 0)
        raise_connection_error("Init CAN" + channel_number(self) + " failed!");
    // dev_ch is marked before the start call, so when start fails close still resets the channel.
    self.attr("dev_ch") = 1;
    if (pg::released([&] { return start(type, index, channel); }) == 0)
        raise_connection_error("Start CAN" + channel_number(self) + " failed!");
}

void init_zcan_channel(nb::handle self) {
    nb::object keep;
    auto init = library_function<fn::ZCAN_InitCAN>(keep, "ZCAN_InitCAN");
    zlg::ZcanChannelInitConfig config{};
    // FD sets only the FD mode and acceptance fields; classic zeroes its timing bytes because the
    // bit rate was already set through ZCAN_SetValue.
    if (is_canfd(self)) {
        config.can_type = c_uint(global("TYPE_CANFD"), "TYPE_CANFD");
        // canfd_mode is cut to its low 8 bits.
        config.config.canfd.mode = static_cast<std::uint8_t>(pg::integer(self.attr("canfd_mode"), "canfd_mode"));
        config.config.canfd.acc_code = 0;
        config.config.canfd.acc_mask = 0xFFFFFFFF;
    } else {
        config.can_type = c_uint(global("TYPE_CAN"), "TYPE_CAN");
        config.config.can.mode = 0;
        config.config.can.acc_code = 0;
        config.config.can.acc_mask = 0xFFFFFFFF;
        config.config.can.filter = 0;
        config.config.can.timing0 = 0;
        config.config.can.timing1 = 0;
    }
    void* device = c_pointer(self.attr("m_dev"));
    unsigned long channel = c_uint(self.attr("channel"), "channel");
    nb::object handle = handle_value(pg::released([&] { return init(device, channel, &config); }));
    if (handle.equal(global("INVALID_CHANNEL_HANDLE")))
        raise_connection_error("Init CAN" + channel_number(self) + " failed!");
    self.attr("dev_ch") = handle;
    // Called through the attribute, so a replaced _set_filter is used.
    if (is_canfd(self)) self.attr("_set_filter")();
    auto start = library_function<fn::ZCAN_StartCAN>(keep, "ZCAN_StartCAN");
    void* ch = c_pointer(self.attr("dev_ch"));
    if (!is_status_ok(nb::int_(pg::released([&] { return start(ch); }))))
        raise_connection_error("Start CAN" + channel_number(self) + " failed!");
}

void box_connect(nb::handle self) {
    // A connected box is closed first; both handles are then cleared so the steps start from
    // nothing.
    if (!self.attr("dev_ch").is_none()) self.attr("close")();
    self.attr("dev_ch") = nb::none();
    self.attr("m_dev") = nb::none();
    // Order: open device, set bit rate, FD standard (FD only), then set up and start the channel;
    // each failing step raises CANConnectionError, leaving the handles set so far.
    self.attr("_set_dev")();
    self.attr("_set_bitrate")();
    if (is_canfd(self)) self.attr("_set_fdmode")();
    if (is_vci(self))
        init_vci_channel(self);
    else
        init_zcan_channel(self);
}

void box_close(nb::handle self) {
    // Its destructor clears both handles on every way out, even when a library call raises.
    struct Forget {
        nb::handle self;
        ~Forget() {
            nb::error_scope keep;  // an error passing through stays set
            PyObject_SetAttrString(self.ptr(), "dev_ch", Py_None);
            PyObject_SetAttrString(self.ptr(), "m_dev", Py_None);
        }
    } forget{self};
    try {
        nb::object keep;
        // The channel is reset before the device is closed, each only when its handle is set, and
        // each handle is cleared right after its call.
        if (is_vci(self)) {
            unsigned type = c_uint(self.attr("dev_type"), "dev_type");
            unsigned index = c_uint(self.attr("dev_idx"), "dev_idx");
            if (!self.attr("dev_ch").is_none()) {
                auto reset = library_function<fn::VCI_ResetCAN>(keep, "VCI_ResetCAN");
                unsigned channel = c_uint(self.attr("channel"), "channel");
                pg::released([&] { return reset(type, index, channel); });
                self.attr("dev_ch") = nb::none();
            }
            if (!self.attr("m_dev").is_none()) {
                auto close = library_function<fn::VCI_CloseDevice>(keep, "VCI_CloseDevice");
                pg::released([&] { return close(type, index); });
                self.attr("m_dev") = nb::none();
            }
        } else {
            if (!self.attr("dev_ch").is_none()) {
                auto reset = library_function<fn::ZCAN_ResetCAN>(keep, "ZCAN_ResetCAN");
                void* channel = c_pointer(self.attr("dev_ch"));
                pg::released([&] { return reset(channel); });
                self.attr("dev_ch") = nb::none();
            }
            if (!self.attr("m_dev").is_none()) {
                auto close = library_function<fn::ZCAN_CloseDevice>(keep, "ZCAN_CloseDevice");
                void* device = c_pointer(self.attr("m_dev"));
                pg::released([&] { return close(device); });
                self.attr("m_dev") = nb::none();
            }
        }
    } catch (nb::python_error& e) {
        // Errors pg::ordinary rejects are re-raised; the handles are still cleared.
        if (!pg::ordinary(e)) throw;
        logger().warning("Error during close: " + pg::error_text(e));
    } catch (const nb::builtin_exception& e) {
        logger().warning(std::string("Error during close: ") + e.what());
    }
}

// ---- frame transfer ------------------------------------------------------

std::uint8_t data_byte(nb::handle value) {
    // Each byte must lie in 0 to 255: 256 and -1 raise ValueError.
    std::int64_t byte = pg::integer(value, "datas");
    if (byte < 0 || byte > 255) pg::raise(PyExc_ValueError, "byte must be in range(0, 256)");
    return static_cast<std::uint8_t>(byte);
}

// VCI frames allow ids up to 0x1FFFFFFF whatever ext_flag says; ZCAN frames use kZcanIdMask as the
// limit, shown in hex in the message.
std::uint32_t frame_id(nb::handle value, std::uint32_t max) {
    std::int64_t id = pg::integer(value, "ids");
    if (id < 0 || id > static_cast<std::int64_t>(max)) {
        char limit[16];
        std::snprintf(limit, sizeof limit, "0x%X", max);
        pg::raise(PyExc_ValueError, "CAN id " + std::to_string(id) + " out of range (0 to " + limit + ")");
    }
    return static_cast<std::uint32_t>(id);
}

std::size_t frame_count(nb::handle transmit_can_num) {
    std::int64_t count = pg::integer(transmit_can_num, "transmit_can_num");
    // Zero is accepted: no frames are built and the library is called with a count of 0.
    if (count < 0) pg::raise(PyExc_ValueError, "transmit_can_num must not be negative");
    return static_cast<std::size_t>(count);
}

nb::object ids_or(nb::handle ids, int fallback) {
    // Truthiness decides here, so None, [] and () all give [fallback].
    if (!ids.is_none() && pg::truthy(ids)) return nb::borrow(ids);
    nb::list list;
    list.append(fallback);
    return list;
}

// `payload` null: the fixed test frame 01 01 00 00 00 00 00 00.
void transmit(nb::handle self, nb::handle datas, std::size_t count, nb::handle ext_flag, nb::handle ids,
              bool test_frame) {
    // VCI keeps ext_flag's low 8 bits as ExternFlag; ZCAN uses only bit 0, so 2 gives a standard
    // frame and 3 an extended one.
    std::int64_t ext = pg::integer(ext_flag, "ext_flag");
    nb::object keep;
    if (is_vci(self)) {
        // All frames are built and checked before the single library call, so a bad id or byte
        // sends none of them; the vector zero-fills every field not set.
        std::vector<zlg::VciCanObj> frames(count);
        for (std::size_t i = 0; i < count; ++i) {
            zlg::VciCanObj& f = frames[i];
            // ids are indexed without wrapping, so fewer ids than frames raises IndexError: the
            // default [1] with transmit_can_num 2 fails on the second frame.
            f.ID = frame_id(ids[nb::int_(i)], 0x1FFFFFFF);
            f.SendType = 0;
            f.RemoteFlag = 0;
            f.ExternFlag = static_cast<std::uint8_t>(ext);
            if (test_frame) {
                f.DataLen = 8;
                f.Data[0] = f.Data[1] = 1;
            } else {
                // A missing datas entry gives an 8-byte all-zero frame.
                bool has_entry = i < nb::len(datas);
                nb::object entry = has_entry ? nb::object(datas[nb::int_(i)]) : nb::none();
                std::size_t length = has_entry ? nb::len(entry) : 8;
                // DataLen keeps the entry's length cut to 8 bits while at most 8 bytes are copied;
                // a 3-byte entry gives DataLen 3, with bytes 3 to 7 left at 0.
                f.DataLen = static_cast<std::uint8_t>(length);
                for (std::size_t j = 0; j < std::min<std::size_t>(f.DataLen, 8); ++j)
                    f.Data[j] = has_entry && j < length ? data_byte(entry[nb::int_(j)]) : 0;
            }
            f.TimeFlag = 0;
            f.TimeStamp = 0;
        }
        auto send = library_function<fn::VCI_Transmit>(keep, "VCI_Transmit");
        unsigned type = c_uint(self.attr("dev_type"), "dev_type"), index = c_uint(self.attr("dev_idx"), "dev_idx");
        unsigned channel = c_uint(self.attr("channel"), "channel");
        pg::released([&] { return send(type, index, channel, frames.data(), static_cast<unsigned>(count)); });
        return;
    }
    std::vector<zlg::ZcanTransmitData> frames(count);
    for (std::size_t i = 0; i < count; ++i) {
        zlg::ZcanTransmitData& t = frames[i];
        t.transmit_type = 0;
        std::uint32_t id = frame_id(ids[nb::int_(i)], zlg::kZcanIdMask);
        t.frame.id_word = zlg::zcan_id_word(id, (ext & 1) != 0, false);
        // ZCAN frames always carry 8 bytes.
        t.frame.can_dlc = 8;
        if (test_frame) {
            t.frame.data[0] = t.frame.data[1] = 1;
        } else {
            nb::object entry = datas[nb::int_(i)];
            std::size_t length = nb::len(entry);
            // Each datas entry must hold exactly 8 bytes, and datas needs at least as many entries
            // as frames.
            if (length != 8)
                pg::raise(PyExc_ValueError, "frame data must hold exactly 8 bytes, got " + std::to_string(length));
            for (std::size_t j = 0; j < 8; ++j) t.frame.data[j] = data_byte(entry[nb::int_(j)]);
        }
    }
    auto send = library_function<fn::ZCAN_Transmit>(keep, "ZCAN_Transmit");
    void* channel = c_pointer(self.attr("dev_ch"));
    pg::released([&] { return send(channel, frames.data(), static_cast<unsigned long>(count)); });
}

void box_send(nb::handle self, nb::handle datas, nb::handle transmit_can_num, nb::handle ext_flag, nb::handle ids) {
    nb::object id_list = ids_or(ids, 1);
    transmit(self, datas, frame_count(transmit_can_num), ext_flag, id_list, false);
}

void box_test_send(nb::handle self, nb::handle /*datas*/, nb::handle transmit_can_num, nb::handle ext_flag,
                   nb::handle ids) {
    nb::object id_list = ids_or(ids, 0x14);
    transmit(self, nb::none(), frame_count(transmit_can_num), ext_flag, id_list, true);
}

// Asks for the waiting count back to back until it is positive. The host's
// signals are checked between queries, so an interrupt still ends the wait;
// at interpreter exit it ends with 0 (no frames).
template <typename Count>
std::int64_t wait_for_frames(Count&& count) {
    // Polls the count with the GIL released, back to back; zero or a negative count keeps waiting.
    for (;;) {
        std::int64_t waiting = pg::released(count);
        if (waiting > 0) return waiting;
        // A pending signal, such as a KeyboardInterrupt, leaves the wait with its error.
        if (PyErr_CheckSignals() != 0) throw nb::python_error();
        if (pg::exiting()) return 0;
    }
}

nb::object make_frame(std::uint64_t timestamp, std::uint32_t id, unsigned dlc, int eff, int rtr,
                      const std::uint8_t* data, std::size_t length) {
    // The data becomes a bytes object of at most 8 bytes, while dlc is passed on as the library
    // reported it.
    nb::bytes payload(reinterpret_cast<const char*>(data), std::min<std::size_t>(length, 8));
    return global("RecvCanFrame")(nb::int_(timestamp), nb::int_(id), nb::int_(dlc), nb::int_(eff), nb::int_(rtr),
                                  payload);
}

// The time-out is ignored; the call blocks until at least one frame is waiting.
nb::list box_receive(nb::handle self, nb::handle /*timeout*/) {
    nb::object keep;
    nb::list frames;
    if (is_vci(self)) {
        auto count = library_function<fn::VCI_GetReceiveNum>(keep, "VCI_GetReceiveNum");
        auto receive = library_function<fn::VCI_Receive>(keep, "VCI_Receive");
        unsigned type = c_uint(self.attr("dev_type"), "dev_type"), index = c_uint(self.attr("dev_idx"), "dev_idx");
        unsigned channel = c_uint(self.attr("channel"), "channel");
        auto waiting = static_cast<std::size_t>(wait_for_frames([&] { return count(type, index, channel); }));
        if (waiting == 0) return frames;
        std::vector<zlg::VciCanObj> records(waiting);
        // The wait time -1 goes to the library as it is.
        int filled = pg::released(
            [&] { return receive(type, index, channel, records.data(), static_cast<unsigned>(waiting), -1); });
        // Never read past the array, whatever count the library reports.
        std::size_t n = filled > 0 ? std::min<std::size_t>(static_cast<std::size_t>(filled), waiting) : 0;
        for (std::size_t i = 0; i < n; ++i) {
            const zlg::VciCanObj& r = records[i];
            // DataLen serves as both the reported dlc and the byte count.
            frames.append(make_frame(r.TimeStamp, r.ID, r.DataLen, r.ExternFlag, r.RemoteFlag, r.Data, r.DataLen));
        }
        return frames;
    }
    auto count = library_function<fn::ZCAN_GetReceiveNum>(keep, "ZCAN_GetReceiveNum");
    auto receive = library_function<fn::ZCAN_Receive>(keep, "ZCAN_Receive");
    void* channel = c_pointer(self.attr("dev_ch"));
    // TYPE_CAN is passed to the count query, so only classic frames are counted.
    unsigned long type = c_uint(global("TYPE_CAN"), "TYPE_CAN");
    auto waiting = static_cast<std::size_t>(
        wait_for_frames([&] { return static_cast<std::int64_t>(count(channel, type)); }));
    if (waiting == 0) return frames;
    std::vector<zlg::ZcanReceiveData> records(waiting);
    unsigned long filled = pg::released([&] { return receive(channel, records.data(), waiting, -1); });
    // filled is unsigned, so the min alone bounds it by the array size.
    std::size_t n = std::min<std::size_t>(filled, waiting);
    for (std::size_t i = 0; i < n; ++i) {
        const zlg::ZcanReceiveData& r = records[i];
        frames.append(make_frame(r.timestamp, zlg::zcan_id(r.frame), r.frame.can_dlc, zlg::zcan_eff(r.frame),
                                 zlg::zcan_rtr(r.frame), r.frame.data, r.frame.can_dlc));
    }
    return frames;
}

}  // namespace

void add_zlg_box(nb::module_& m) {
    nb::dict members;
    // Defaults: VCI_USBCAN2, channel 0, 1000000 for both rates, and mode "CANFD".
    members["__init__"] = pg::method(&box_init, "__init__", pg::arg_default("dev_type", m.attr("VCI_USBCAN2")),
                                     pg::arg_default("channel", 0), pg::arg_default("arbitration_bitrate", 1000000),
                                     pg::arg_default("data_bitrate", 1000000), pg::arg_default("canfd_mode", 0),
                                     pg::arg_default("mode", "CANFD"));
    members["connect"] = pg::method(&box_connect, "connect");
    members["close"] = pg::method(&box_close, "close");
    members["_set_dev"] = pg::method(&set_dev, "_set_dev");
    members["_set_bitrate"] = pg::method(&set_bitrate, "_set_bitrate");
    members["_set_fdmode"] = pg::method(&set_fdmode, "_set_fdmode");
    // The filter defaults to accepting ids 0 through 0xFFFF.
    members["_set_filter"] = pg::method(&set_filter, "_set_filter", pg::arg_default("start_id", 0),
                                        pg::arg_default("end_id", 0xFFFF));
    members["send"] = pg::method(&box_send, "send", pg::arg("datas"), pg::arg_default("transmit_can_num", 1),
                                 pg::arg_default("ext_flag", 0), pg::opt("ids"));
    members["receive"] = pg::method(&box_receive, "receive", pg::opt("timeout"),
                                    "接收 CAN 帧。timeout 对硬件设备无效（阻塞等待），仅为接口兼容保留");
    members["test_send"] = pg::method(&box_test_send, "test_send", pg::opt("datas"),
                                      pg::arg_default("transmit_can_num", 1), pg::arg_default("ext_flag", 0),
                                      pg::opt("ids"));
    pg::make_class(m, "_ZLGCanBox", nb::make_tuple(), members, "KVDX USBCAN-FD 或 ZLG USBCAN-II 硬件设备底层实现");
}

}  // namespace hand::can_bridge
