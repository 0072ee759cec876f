// serial.hpp: the engine's byte channel to the adapter, one class for POSIX
// terminals (serial_posix.cpp) and Windows COM ports (serial_win32.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace slcan {

// A serial port in raw 8N1 mode. Closed after construction; `open` throws
// std::runtime_error with the failing step, reads and queries never throw
// (trouble reads as 0). No lock: one thread reads while another writes.
class SerialPort {
public:
    SerialPort();
    ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // Closes an open port first. POSIX: a line speed outside the terminal's
    // table runs at 115200 and the time-outs play no part; Windows: the
    // time-outs become the device's read and write constants.
    void open(const std::string& port, int baud, double read_timeout_s, double write_timeout_s);
    bool is_open() const;
    // At most n bytes, waiting at most timeout_ms (negative: no wait) for the
    // first; 0 when n is 0, the port is closed, nothing came or the read failed.
    std::size_t read_bytes(std::uint8_t* buf, std::size_t n, int timeout_ms);
    // What the receive thread's read found: `count` bytes, or, when `failure`
    // is not empty, why the port is gone for good (the device hung up or was
    // removed, end of file, an error that does not clear). Once it has failed
    // the port is not read again.
    struct ReadResult {
        std::size_t count = 0;
        std::string failure;
    };
    // Like read_bytes, but returns as soon as any byte has come (the receive
    // thread's read). POSIX blocks in poll and `wake` ends the wait at once;
    // Windows polls the input count every millisecond, so that a reader never
    // blocks the writes of another thread on the same handle.
    ReadResult read_available(std::uint8_t* buf, std::size_t n, int timeout_ms);
    // Ends a read_available wait of another thread at once (POSIX); a wake
    // with no wait in progress ends the next wait early instead.
    void wake();
    // Writes all n bytes and waits until they have left; throws "Serial not
    // open" on a closed port and the platform's write message on failure.
    void write_bytes(const std::uint8_t* buf, std::size_t n);
    // Discards pending input and output.
    void flush_io();
    // Bytes waiting in the input queue; 0 when closed or when the query fails.
    std::size_t bytes_available();
    void close();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace slcan
