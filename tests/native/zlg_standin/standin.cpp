// standin.cpp: a stand-in for the ZLG adapter libraries, for tests only. It
// exports the VCI or the ZCAN functions that the CAN bus controller calls and
// plays one adapter in memory:
//
// * every frame transmitted on a channel comes back on that channel's receive
//   queue (loopback), with a running time stamp; opening the device empties
//   the queues;
// * ZLG_STANDIN_LOG names a file to which every call appends one line: the
//   function name and its arguments (records written out field by field);
// * ZLG_STANDIN_FAIL lists function names (comma separated) that report
//   failure: 0 for the VCI functions, the invalid handle for the ZCAN open and
//   init calls, 0 (not STATUS_OK) for the other ZCAN calls;
// * ZLG_STANDIN_RECEIVE_LIMIT caps how many frames one receive call fills.
//
// One source builds three variants (STANDIN_VCI, STANDIN_ZCAN_CLASSIC,
// STANDIN_ZCAN_FD), exporting the function sets of the classic CAN library
// off Windows, of the classic CAN library on Windows and of the CAN FD library.
// Not simulated: bus timing, errors on the bus, CAN FD frames, more than one
// device.
#include "zlg/records.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>

namespace zlg = hand::zlg;

#define STANDIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Guards both queue maps and g_clock. log_line and failing read the environment and run without
// it.
std::mutex g_lock;
// Each build variant uses only one of the two maps, hence maybe_unused. A channel's queue is
// created empty the first time operator[] names it.
[[maybe_unused]] std::map<unsigned, std::deque<zlg::VciCanObj>> g_vci_queues;       // by channel
[[maybe_unused]] std::map<unsigned, std::deque<zlg::ZcanReceiveData>> g_zcan_queues;  // by channel
// One counter shared by every channel. Each echoed frame takes the next value, so the first frame
// sent after loading is stamped 1.
std::uint32_t g_clock = 0;

// The fixed handle ZCAN_OpenDevice hands out. Channel handles are kChannelBase plus the channel
// number, which channel_of subtracts again.
[[maybe_unused]] constexpr std::uintptr_t kDevice = 0x5A000;
[[maybe_unused]] constexpr std::uintptr_t kChannelBase = 0x5B000;

// Reads ZLG_STANDIN_LOG anew on each call and opens, appends and closes the file every time. The
// log can therefore be reset between calls, and an unset or empty name, or a file that will not
// open, makes the call a no-op.
void log_line(const char* format, ...) {
    const char* path = std::getenv("ZLG_STANDIN_LOG");
    if (!path || !*path) return;
    std::FILE* file = std::fopen(path, "a");
    if (!file) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(file, format, args);
    va_end(args);
    std::fputc('\n', file);
    std::fclose(file);
}

// Wraps the list in commas and looks for ",name,", so only whole names match. With
// "VCI_StartCAN,ZCAN_InitCAN" the search runs over ",VCI_StartCAN,ZCAN_InitCAN," and a prefix such
// as "VCI_Start" matches nothing. Spaces are not trimmed.
bool failing(const char* name) {
    const char* list = std::getenv("ZLG_STANDIN_FAIL");
    if (!list) return false;
    std::string all = std::string(",") + list + ",";
    return all.find(std::string(",") + name + ",") != std::string::npos;
}

// Unset or empty means no cap beyond the caller's capacity. Text strtoul cannot read gives 0, so
// receive calls return no frames. A limit of 2 with a capacity of 10 gives 2, and a limit above
// the capacity gives the capacity.
std::size_t receive_limit(std::size_t capacity) {
    const char* text = std::getenv("ZLG_STANDIN_RECEIVE_LIMIT");
    if (!text || !*text) return capacity;
    std::size_t limit = std::strtoul(text, nullptr, 10);
    return limit < capacity ? limit : capacity;
}

// Two upper-case hex digits per byte with no separators: bytes 0A FF become "0AFF".
std::string hex(const std::uint8_t* data, std::size_t n) {
    std::string out;
    char pair[3];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(pair, sizeof pair, "%02X", data[i]);
        out += pair;
    }
    return out;
}

}  // namespace

#if defined(STANDIN_VCI)

// The call is logged before the failure check, so a refused open still shows in the log. A
// successful open empties every channel's queue.
STANDIN_EXPORT int VCI_OpenDevice(unsigned type, unsigned index, unsigned reserved) {
    log_line("VCI_OpenDevice %u %u %u", type, index, reserved);
    if (failing("VCI_OpenDevice")) return 0;
    std::lock_guard<std::mutex> hold(g_lock);
    g_vci_queues.clear();
    return 1;
}

// AccMask and the two timing bytes are logged in hex, the other fields in decimal.
STANDIN_EXPORT int VCI_InitCAN(unsigned type, unsigned index, unsigned channel, void* config) {
    auto* c = static_cast<zlg::VciInitConfig*>(config);
    log_line("VCI_InitCAN %u %u %u AccCode=%u AccMask=%X Reserved=%u Filter=%u Timing0=%02X Timing1=%02X Mode=%u",
             type, index, channel, c->AccCode, c->AccMask, c->Reserved, c->Filter, c->Timing0, c->Timing1, c->Mode);
    return failing("VCI_InitCAN") ? 0 : 1;
}

STANDIN_EXPORT int VCI_StartCAN(unsigned type, unsigned index, unsigned channel) {
    log_line("VCI_StartCAN %u %u %u", type, index, channel);
    return failing("VCI_StartCAN") ? 0 : 1;
}

// The header line gives the count, then each frame follows on its own indented line. Every frame
// is copied, given the next clock value and queued on the same channel. All frames are reported
// sent, and the fail list is not consulted.
STANDIN_EXPORT int VCI_Transmit(unsigned type, unsigned index, unsigned channel, void* frames, unsigned count) {
    log_line("VCI_Transmit %u %u %u %u", type, index, channel, count);
    auto* f = static_cast<zlg::VciCanObj*>(frames);
    std::lock_guard<std::mutex> hold(g_lock);
    for (unsigned i = 0; i < count; ++i) {
        log_line("  ID=%X SendType=%u RemoteFlag=%u ExternFlag=%u DataLen=%u Data=%s TimeFlag=%u TimeStamp=%u "
                 "Reserved=%s",
                 f[i].ID, f[i].SendType, f[i].RemoteFlag, f[i].ExternFlag, f[i].DataLen, hex(f[i].Data, 8).c_str(),
                 f[i].TimeFlag, f[i].TimeStamp, hex(f[i].Reserved, 3).c_str());
        zlg::VciCanObj echo = f[i];
        echo.TimeStamp = ++g_clock;
        g_vci_queues[channel].push_back(echo);
    }
    return static_cast<int>(count);
}

// Not logged, so a caller polling for frames leaves no trace in the log.
STANDIN_EXPORT int VCI_GetReceiveNum(unsigned, unsigned, unsigned channel) {
    std::lock_guard<std::mutex> hold(g_lock);
    return static_cast<int>(g_vci_queues[channel].size());
}

// Hands out frames oldest first, up to the smaller of the capacity and ZLG_STANDIN_RECEIVE_LIMIT,
// and removes them from the queue. The wait argument is only logged, so an empty queue returns 0
// at once.
STANDIN_EXPORT int VCI_Receive(unsigned type, unsigned index, unsigned channel, void* frames, unsigned capacity,
                               int wait) {
    log_line("VCI_Receive %u %u %u %u %d", type, index, channel, capacity, wait);
    auto* f = static_cast<zlg::VciCanObj*>(frames);
    std::lock_guard<std::mutex> hold(g_lock);
    auto& queue = g_vci_queues[channel];
    std::size_t n = 0, limit = receive_limit(capacity);
    while (n < limit && !queue.empty()) {
        f[n++] = queue.front();
        queue.pop_front();
    }
    return static_cast<int>(n);
}

// Always succeeds whatever the fail list holds, and leaves the queues as they are.
STANDIN_EXPORT int VCI_ResetCAN(unsigned type, unsigned index, unsigned channel) {
    log_line("VCI_ResetCAN %u %u %u", type, index, channel);
    return 1;
}

// Always succeeds and clears nothing; only the next open empties the queues.
STANDIN_EXPORT int VCI_CloseDevice(unsigned type, unsigned index) {
    log_line("VCI_CloseDevice %u %u", type, index);
    return 1;
}

#else  // the ZCAN interface

namespace {
// Undoes the channel handle that ZCAN_InitCAN returns: kChannelBase + 1 gives channel 1.
unsigned channel_of(void* handle) {
    return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(handle) - kChannelBase);
}
}  // namespace

// A refusal returns nullptr and leaves the queues untouched. Success empties them and returns the
// fixed device handle.
STANDIN_EXPORT void* ZCAN_OpenDevice(int type, int index, int reserved) {
    log_line("ZCAN_OpenDevice %d %d %d", type, index, reserved);
    if (failing("ZCAN_OpenDevice")) return nullptr;
    std::lock_guard<std::mutex> hold(g_lock);
    g_zcan_queues.clear();
    return reinterpret_cast<void*>(kDevice);
}

// can_type 1 logs the canfd member of the config's union, any other type the can member. On
// success the channel handle encodes the channel number for channel_of.
STANDIN_EXPORT void* ZCAN_InitCAN(void* device, unsigned long channel, void* config) {
    auto* c = static_cast<zlg::ZcanChannelInitConfig*>(config);
    if (c->can_type == 1)
        log_line("ZCAN_InitCAN %p %lu can_type=1 acc_code=%u acc_mask=%X mode=%u", device, channel,
                 c->config.canfd.acc_code, c->config.canfd.acc_mask, c->config.canfd.mode);
    else
        log_line("ZCAN_InitCAN %p %lu can_type=%u acc_code=%u acc_mask=%X filter=%u timing0=%u timing1=%u mode=%u",
                 device, channel, c->can_type, c->config.can.acc_code, c->config.can.acc_mask, c->config.can.filter,
                 c->config.can.timing0, c->config.can.timing1, c->config.can.mode);
    if (failing("ZCAN_InitCAN")) return nullptr;
    return reinterpret_cast<void*>(kChannelBase + channel);
}

// Takes the same fail-list check as the VCI start call.
STANDIN_EXPORT int ZCAN_StartCAN(void* channel) {
    log_line("ZCAN_StartCAN %p", channel);
    return failing("ZCAN_StartCAN") ? 0 : 1;
}

// Each echo starts zeroed, takes the frame and the next clock value, and joins the queue of the
// channel decoded from the handle.
STANDIN_EXPORT int ZCAN_Transmit(void* channel, void* frames, unsigned long count) {
    log_line("ZCAN_Transmit %p %lu", channel, count);
    auto* t = static_cast<zlg::ZcanTransmitData*>(frames);
    std::lock_guard<std::mutex> hold(g_lock);
    for (unsigned long i = 0; i < count; ++i) {
        const zlg::ZcanFrame& f = t[i].frame;
        log_line("  transmit_type=%u can_id=%X eff=%d rtr=%d can_dlc=%u data=%s", t[i].transmit_type, zlg::zcan_id(f),
                 zlg::zcan_eff(f), zlg::zcan_rtr(f), f.can_dlc, hex(f.data, 8).c_str());
        zlg::ZcanReceiveData echo{};
        echo.frame = f;
        echo.timestamp = ++g_clock;
        g_zcan_queues[channel_of(channel)].push_back(echo);
    }
    return static_cast<int>(count);
}

// Only type 0 counts queued frames. Any other type reports 0, since nothing else is ever queued.
STANDIN_EXPORT unsigned long ZCAN_GetReceiveNum(void* channel, unsigned long type) {
    std::lock_guard<std::mutex> hold(g_lock);
    return type == 0 ? g_zcan_queues[channel_of(channel)].size() : 0;
}

// Follows the same oldest-first, capped draining as VCI_Receive. The wait is only logged.
STANDIN_EXPORT unsigned long ZCAN_Receive(void* channel, void* frames, unsigned long capacity, long wait) {
    log_line("ZCAN_Receive %p %lu %ld", channel, capacity, wait);
    auto* r = static_cast<zlg::ZcanReceiveData*>(frames);
    std::lock_guard<std::mutex> hold(g_lock);
    auto& queue = g_zcan_queues[channel_of(channel)];
    std::size_t n = 0, limit = receive_limit(capacity);
    while (n < limit && !queue.empty()) {
        r[n++] = queue.front();
        queue.pop_front();
    }
    return n;
}

// Always succeeds and leaves the channel's queue as it is.
STANDIN_EXPORT int ZCAN_ResetCAN(void* channel) {
    log_line("ZCAN_ResetCAN %p", channel);
    return 1;
}

// Always succeeds; only the next open empties the queues.
STANDIN_EXPORT int ZCAN_CloseDevice(void* device) {
    log_line("ZCAN_CloseDevice %p", device);
    return 1;
}

#if defined(STANDIN_ZCAN_FD)

// Defines a setter that logs its device, channel and value and fails when its own name is on the
// fail list.
#define STANDIN_SETTER(name)                                                          \
    STANDIN_EXPORT int name(void* device, unsigned long channel, unsigned long value) { \
        log_line(#name " %p %lu %lu", device, channel, value);                         \
        return failing(#name) ? 0 : 1;                                                 \
    }
STANDIN_SETTER(ZCAN_SetAbitBaud)
STANDIN_SETTER(ZCAN_SetDbitBaud)
STANDIN_SETTER(ZCAN_SetCANFDStandard)

STANDIN_EXPORT int ZCAN_TransmitFD(void* channel, void*, unsigned long count) {
    // Reports no frame sent and queues nothing, so CAN FD transmits never come back.
    log_line("ZCAN_TransmitFD %p %lu", channel, count);
    return 0;
}

STANDIN_EXPORT unsigned long ZCAN_ReceiveFD(void* channel, void*, unsigned long capacity, long wait) {
    // Never fills a frame and always reports 0 received.
    log_line("ZCAN_ReceiveFD %p %lu %ld", channel, capacity, wait);
    return 0;
}

// Logs only and always succeeds; the fail list is not consulted.
STANDIN_EXPORT int ZCAN_ClearFilter(void* channel) {
    log_line("ZCAN_ClearFilter %p", channel);
    return 1;
}

// Logs only and always succeeds; the fail list is not consulted.
STANDIN_EXPORT int ZCAN_AckFilter(void* channel) {
    log_line("ZCAN_AckFilter %p", channel);
    return 1;
}

// Defines a filter call that logs its channel and value and always succeeds, whatever the fail
// list holds.
#define STANDIN_FILTER(name)                                      \
    STANDIN_EXPORT int name(void* channel, unsigned long value) { \
        log_line(#name " %p %lu", channel, value);                \
        return 1;                                                 \
    }
STANDIN_FILTER(ZCAN_SetFilterMode)
STANDIN_FILTER(ZCAN_SetFilterStartID)
STANDIN_FILTER(ZCAN_SetFilterEndID)

#else  // the classic CAN library on Windows

STANDIN_EXPORT unsigned int ZCAN_SetValue(void* device, const char* path, const void* value) {
    // The value is logged as a null-terminated string, so callers must pass text here.
    log_line("ZCAN_SetValue %p %s %s", device, path, static_cast<const char*>(value));
    return failing("ZCAN_SetValue") ? 0 : 1;
}

#endif
#endif
