// slcan_c_api.cpp: the C interface over slcan::SLCAN (documentation in slcan_engine.h).
#include "slcan_engine.h"

#include "slcan.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <new>
#include <string>
#include <vector>

namespace {

// Each thread keeps its own last error. The calls that can fail clear it on entry and set it on
// failure, so slcan_last_error reports the calling thread's latest failure. The pointer it returns
// stays valid until that thread's next call that writes the text.
thread_local std::string g_last_error;

slcan::SLCAN* engine(void* handle) { return static_cast<slcan::SLCAN*>(handle); }

// Stores the text and returns the -1 that every int-returning call here uses for failure.
int fail(const char* text) {
    g_last_error = text;
    return -1;
}

}  // namespace

extern "C" {

SLCAN_API void* slcan_create(const char* port, int tty_baudrate, int arbitration_bitrate, int data_bitrate,
                             double timeout_s, int enable_feedback) {
    g_last_error.clear();
    try {
        std::optional<int> data_rate;
        // A negative data_bitrate means no data-phase rate (nullopt), and zero or more is passed
        // on as given.
        if (data_bitrate >= 0) data_rate = data_bitrate;
        // A null port becomes an empty name. The constructor only stores it, so a bad name fails
        // only at slcan_connect.
        return new slcan::SLCAN(port ? port : "", tty_baudrate, arbitration_bitrate, data_rate, timeout_s,
                                enable_feedback != 0);
    } catch (const std::exception& e) {
        g_last_error = e.what();
        return nullptr;
    }
}

SLCAN_API int slcan_connect(void* handle) {
    g_last_error.clear();
    if (!handle) return fail("slcan_connect: null handle");
    try {
        engine(handle)->connect();
        return 0;
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

SLCAN_API void slcan_disconnect(void* handle) {
    if (!handle) return;
    try {
        // disconnect is not meant to throw; the catch-all still keeps any exception from crossing
        // into the C caller.
        engine(handle)->disconnect();
    } catch (...) {
    }
}

// A null handle reads as not connected, and it sets no error.
SLCAN_API int slcan_is_connected(void* handle) { return handle && engine(handle)->is_connected() ? 1 : 0; }

SLCAN_API int slcan_send_frame(void* handle, uint32_t can_id, const uint8_t* data, int data_len, int extended,
                               int remote, int is_fd, int brs) {
    g_last_error.clear();
    if (!handle) return fail("slcan_send_frame: null handle");
    // The payload is bounded at 64 bytes here, before any copy, so a negative length never reaches
    // the vector constructor.
    if (data_len < 0 || data_len > 64) return fail("slcan_send_frame: invalid data_len");
    if (!data && data_len > 0) return fail("slcan_send_frame: null data with non-zero data_len");
    try {
        const std::vector<std::uint8_t> payload(data, data + data_len);
        engine(handle)->send_frame(can_id, payload, extended != 0, remote != 0, is_fd != 0, brs != 0);
        return 0;
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

// Returns 1 with a frame, 0 when none arrived in time, and -1 on failure. On 0 while the link is
// down, the last error holds the link-down text.
SLCAN_API int slcan_receive_frame(void* handle, double timeout_s, int64_t* timestamp_ms, uint32_t* can_id,
                                  int* can_dlc, int* eff, int* rtr, uint8_t* out_data, int out_cap, int* out_len,
                                  int* is_fd, int* brs, int* esi) {
    g_last_error.clear();
    if (!handle) return fail("slcan_receive_frame: null handle");
    try {
        std::optional<double> timeout;
        if (timeout_s >= 0) timeout = timeout_s;  // NaN and negative: no limit; infinite: no limit either
        // A frame that does not fit the caller's buffer stays queued for a retry.
        const std::size_t capacity = out_data ? static_cast<std::size_t>(out_cap > 0 ? out_cap : 0) : SIZE_MAX;
        bool taken = false;
        // With a null out_data the capacity is SIZE_MAX, so every frame is taken and its payload
        // dropped. With a buffer and out_cap of 0 or less, only empty payloads are taken.
        const auto frame = engine(handle)->receive_frame(timeout, capacity, taken);
        if (!frame) {
            // A link that is down says why on every receive that finds no
            // frame, as every send fails with the same text.
            if (auto report = engine(handle)->link_down_report()) g_last_error = std::move(*report);
            return 0;
        }
        if (timestamp_ms) *timestamp_ms = frame->timestamp;
        if (can_id) *can_id = frame->can_id;
        if (can_dlc) *can_dlc = frame->can_dlc;
        if (eff) *eff = frame->eff;
        if (rtr) *rtr = frame->rtr;
        if (is_fd) *is_fd = frame->is_fd ? 1 : 0;
        if (brs) *brs = frame->brs ? 1 : 0;
        if (esi) *esi = frame->esi ? 1 : 0;
        if (out_len) *out_len = static_cast<int>(frame->data.size());
        // The frame fields and out_len are written before this check, so the caller learns the
        // needed size and can retry. The frame itself is still queued.
        if (!taken) return fail("slcan_receive_frame: out_data too small");
        if (out_data && !frame->data.empty())
            std::copy(frame->data.begin(), frame->data.end(), out_data);
        return 1;
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

SLCAN_API const char* slcan_last_error(void) { return g_last_error.c_str(); }

SLCAN_API void slcan_destroy(void* handle) {
    // Deleting a null handle does nothing; the handle must not be used after this call.
    delete engine(handle);  // the destructor disconnects and never throws
}

}  // extern "C"
