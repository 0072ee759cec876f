/* slcan_engine.h: C interface of the native SLCAN engine.
 *
 * Every function takes the opaque handle from slcan_create first and accepts a
 * null handle. Results: 0 success, -1 failure (slcan_receive_frame: 1 frame,
 * 0 none, -1 failure). slcan_create, slcan_connect, slcan_send_frame and
 * slcan_receive_frame empty the calling thread's last-error text on entry and
 * set it on failure; read it with slcan_last_error on the same thread, before
 * that thread's next call. No C++ exception leaves these functions.
 */
#ifndef SLCAN_ENGINE_H
#define SLCAN_ENGINE_H

#include <stdint.h>

#if defined(_WIN32)
#  if defined(SLCAN_ENGINE_BUILD)
#    define SLCAN_API __declspec(dllexport)
#  else
#    define SLCAN_API __declspec(dllimport)
#  endif
#else
#  define SLCAN_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Creates an engine; opens nothing. data_bitrate < 0: no CAN FD data rate. A
 * null port is an empty name (connect then fails). timeout_s: reply wait and
 * port time-outs. Returns null (last error set) only when memory runs out. */
SLCAN_API void* slcan_create(const char* port, int tty_baudrate, int arbitration_bitrate, int data_bitrate,
                             double timeout_s, int enable_feedback);

/* Opens the port, initialises the adapter, starts the receive thread; a
 * connected engine is disconnected first. 0, or -1 with "slcan_connect: null
 * handle", "Failed to connect: ..." or the adapter's refusal "Command failed: ...". */
SLCAN_API int slcan_connect(void* handle);

/* Stops the receive thread and closes the adapter and the port. Never fails;
 * null is ignored. A receiver waiting in slcan_receive_frame returns. */
SLCAN_API void slcan_disconnect(void* handle);

/* 1 while connected, else 0 (also for null). */
SLCAN_API int slcan_is_connected(void* handle);

/* Sends one frame (data_len bytes from data; CAN FD sizes that are not valid
 * are zero-padded up to the next valid size). Without acknowledgements
 * (enable_feedback 0, or an adapter without feedback mode) a frame waits until
 * the bus is free of the frames sent before it, counted at the configured bit
 * rates, so that a burst does not overrun the adapter's transmit queue. 0, or -1 with "slcan_send_frame:
 * null handle", "slcan_send_frame: invalid data_len" (outside 0..64),
 * "slcan_send_frame: null data with non-zero data_len", or the engine's message
 * ("CAN adapter is not open", a length or identifier message, "Command failed: ...",
 * "Link down: ..."). */
SLCAN_API int slcan_send_frame(void* handle, uint32_t can_id, const uint8_t* data, int data_len, int extended,
                               int remote, int is_fd, int brs);

/* Takes the oldest received frame, waiting at most timeout_s seconds (negative,
 * infinite or NaN: without limit, until a frame comes, slcan_disconnect is
 * called or the link goes down). 0 when none: no output is touched, and the
 * last error is empty, except while the link is down: then it is "Link down: "
 * and the cause (the port hung up, end of file, a read error that does not
 * clear, a removed device), on every such call. A link that is down stays down
 * until slcan_disconnect and the next slcan_connect; receives return at once
 * when the queue is empty, and sends fail with the same text. 1 with every non-null output written and the payload
 * copied to out_data (nothing copied when out_data is null). When out_data is
 * not null and the payload does not fit out_cap: -1 with "slcan_receive_frame:
 * out_data too small", the outputs written (out_len = bytes needed) and the
 * frame left at the head of the queue. */
SLCAN_API int slcan_receive_frame(void* handle, double timeout_s, int64_t* timestamp_ms, uint32_t* can_id,
                                  int* can_dlc, int* eff, int* rtr, uint8_t* out_data, int out_cap, int* out_len,
                                  int* is_fd, int* brs, int* esi);

/* The calling thread's last error, "" when none; never null. */
SLCAN_API const char* slcan_last_error(void);

/* Disconnects and frees the engine; null is ignored. No call may follow. */
SLCAN_API void slcan_destroy(void* handle);

#ifdef __cplusplus
}
#endif

#endif /* SLCAN_ENGINE_H */
