// serial_win32.cpp: SerialPort on a Windows COM port (CreateFileW, DCB, COMMTIMEOUTS).
#include "serial.hpp"

#include <stdexcept>
#include <string>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace slcan {

namespace {

// COM names get the device prefix so that COM10 and above open; names that
// already carry it, and every other name, are used as they are.
std::wstring to_device_path(const std::string& port) {
    std::string path = port;
    if (port.rfind("\\\\.\\", 0) != 0 && (port.rfind("COM", 0) == 0 || port.rfind("com", 0) == 0))
        path = "\\\\.\\" + port;
    std::wstring wide;
    wide.reserve(path.size());
    for (unsigned char c : path) wide.push_back(static_cast<wchar_t>(c));
    return wide;
}

// Seconds to whole milliseconds for COMMTIMEOUTS, rounded and kept inside
// what the field can hold (a negative or NaN time-out counts as 0).
DWORD to_timeout_ms(double seconds) {
    const double ms = seconds * 1000.0 + 0.5;
    if (!(ms >= 1.0)) return 0;
    if (ms >= static_cast<double>(MAXDWORD - 1)) return MAXDWORD - 1;
    return static_cast<DWORD>(ms);
}

// "ReadFile failed (error 1167: the device is not connected)" and the like.
std::string failure_text(const char* what, DWORD error) {
    std::string text = std::string(what) + " (error " + std::to_string(error);
    switch (error) {
        case ERROR_DEVICE_NOT_CONNECTED: text += ": the device is not connected"; break;
        case ERROR_DEVICE_REMOVED: text += ": the device was removed"; break;
        case ERROR_BAD_COMMAND: text += ": the device does not recognise the command"; break;
        case ERROR_ACCESS_DENIED: text += ": access denied"; break;
        case ERROR_INVALID_HANDLE: text += ": the handle is not valid"; break;
        case ERROR_OPERATION_ABORTED: text += ": the operation was aborted"; break;
        case ERROR_GEN_FAILURE: text += ": the device does not work"; break;
        default: break;
    }
    return text + ")";
}

}  // namespace

struct SerialPort::Impl {
    HANDLE handle = INVALID_HANDLE_VALUE;
};

SerialPort::SerialPort() : impl_(std::make_unique<Impl>()) {}

SerialPort::~SerialPort() { close(); }

void SerialPort::open(const std::string& port, int baud, double read_timeout_s, double write_timeout_s) {
    close();
    const std::wstring path = to_device_path(port);
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("Serial CreateFile failed: " + port);
    // From here on the handle stays open on failure; the next open, close or
    // the destructor closes it.
    impl_->handle = h;

    DCB dcb{};
    dcb.DCBlength = sizeof(dcb);
    if (!::GetCommState(h, &dcb)) throw std::runtime_error("GetCommState failed");
    dcb.BaudRate = static_cast<DWORD>(baud);
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    if (!::SetCommState(h, &dcb)) throw std::runtime_error("SetCommState failed");

    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = 0;
    timeouts.ReadTotalTimeoutConstant = to_timeout_ms(read_timeout_s);
    timeouts.WriteTotalTimeoutMultiplier = 0;
    timeouts.WriteTotalTimeoutConstant = to_timeout_ms(write_timeout_s);
    if (!::SetCommTimeouts(h, &timeouts)) throw std::runtime_error("SetCommTimeouts failed");

    ::SetupComm(h, 65536, 65536);
    ::PurgeComm(h, PURGE_RXCLEAR | PURGE_TXCLEAR);
}

bool SerialPort::is_open() const { return impl_ && impl_->handle != INVALID_HANDLE_VALUE; }

std::size_t SerialPort::read_bytes(std::uint8_t* buf, std::size_t n, int timeout_ms) {
    if (n == 0 || !is_open()) return 0;
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutConstant = timeout_ms < 0 ? 0 : static_cast<DWORD>(timeout_ms);
    ::SetCommTimeouts(impl_->handle, &timeouts);
    DWORD got = 0;
    if (!::ReadFile(impl_->handle, buf, static_cast<DWORD>(n), &got, nullptr)) return 0;
    return got;
}

SerialPort::ReadResult SerialPort::read_available(std::uint8_t* buf, std::size_t n, int timeout_ms) {
    if (n == 0 || !is_open()) return {};
    // A synchronous handle serialises its I/O: a ReadFile blocked here would
    // hold back the caller's WriteFile. So the wait polls the input count in
    // 1 ms steps and reads only what is already there. A removed device (a
    // USB adapter pulled from its socket) fails these calls from then on.
    const DWORD start = ::GetTickCount();
    DWORD waiting = 0;
    for (;;) {
        DWORD errors = 0;
        COMSTAT status{};
        if (!::ClearCommError(impl_->handle, &errors, &status))
            return {0, failure_text("ClearCommError failed", ::GetLastError())};
        waiting = status.cbInQue;
        if (waiting > 0) break;
        if (static_cast<int>(::GetTickCount() - start) >= timeout_ms) return {};
        ::Sleep(1);
        if (!is_open()) return {};
    }
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    ::SetCommTimeouts(impl_->handle, &timeouts);
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(waiting < n ? waiting : n);
    if (!::ReadFile(impl_->handle, buf, want, &got, nullptr))
        return {0, failure_text("ReadFile failed", ::GetLastError())};
    return {got, {}};
}

// Windows waits end by their own short time-out; there is nothing to wake.
void SerialPort::wake() {}

void SerialPort::write_bytes(const std::uint8_t* buf, std::size_t n) {
    if (!is_open()) throw std::runtime_error("Serial not open");
    std::size_t done = 0;
    while (done < n) {
        DWORD wrote = 0;
        if (!::WriteFile(impl_->handle, buf + done, static_cast<DWORD>(n - done), &wrote, nullptr))
            throw std::runtime_error("WriteFile failed");
        if (wrote == 0) throw std::runtime_error("WriteFile wrote 0 bytes");
        done += wrote;
    }
    ::FlushFileBuffers(impl_->handle);
}

void SerialPort::flush_io() {
    if (is_open()) ::PurgeComm(impl_->handle, PURGE_RXCLEAR | PURGE_TXCLEAR);
}

std::size_t SerialPort::bytes_available() {
    if (!is_open()) return 0;
    DWORD errors = 0;
    COMSTAT status{};
    if (!::ClearCommError(impl_->handle, &errors, &status)) return 0;
    return status.cbInQue;
}

void SerialPort::close() {
    if (impl_ && impl_->handle != INVALID_HANDLE_VALUE) {
        ::CloseHandle(impl_->handle);
        impl_->handle = INVALID_HANDLE_VALUE;
    }
}

}  // namespace slcan
