// zlg/library.hpp: a shared library loaded by path, and the ZLG adapter
// libraries' C functions looked up in it.
//
// A loaded library is pinned: it stays in the process after the handle object
// is gone, because devices opened through it (and the functions other handle
// objects resolved from the same file) must outlive any one owner.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#if defined(_WIN32) && !defined(_WIN64)
#define HAND_ZLG_CALL __stdcall
#else
// One calling convention on 64-bit Windows and everywhere else: C.
#define HAND_ZLG_CALL
#endif

namespace hand::zlg {

// The library file cannot be loaded (what() is the system loader's text).
class LoadError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A function the library does not export (what() names it, as the loader does).
class MissingSymbol : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

class SharedLibrary {
public:
    // Loads the file at `path` (UTF-8); throws LoadError.
    explicit SharedLibrary(const std::string& path);
    ~SharedLibrary();
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;

    const std::string& path() const { return path_; }
    // The exported symbol `name`; throws MissingSymbol.
    void* symbol(const char* name) const;

private:
    std::string path_;
    void* handle_ = nullptr;
};

// The C function types, with the parameter and result types the controller
// binds them with.
namespace fn {
using uint = unsigned int;
using ulong = unsigned long;
using VCI_OpenDevice = int(HAND_ZLG_CALL*)(uint, uint, uint);
using VCI_InitCAN = int(HAND_ZLG_CALL*)(uint, uint, uint, void*);
using VCI_StartCAN = int(HAND_ZLG_CALL*)(uint, uint, uint);
using VCI_Transmit = int(HAND_ZLG_CALL*)(uint, uint, uint, void*, uint);
using VCI_GetReceiveNum = int(HAND_ZLG_CALL*)(uint, uint, uint);
using VCI_Receive = int(HAND_ZLG_CALL*)(uint, uint, uint, void*, uint, int);
using VCI_ResetCAN = int(HAND_ZLG_CALL*)(uint, uint, uint);
using VCI_CloseDevice = int(HAND_ZLG_CALL*)(uint, uint);

using ZCAN_OpenDevice = void*(HAND_ZLG_CALL*)(int, int, int);
using ZCAN_InitCAN = void*(HAND_ZLG_CALL*)(void*, ulong, void*);
using ZCAN_StartCAN = int(HAND_ZLG_CALL*)(void*);
using ZCAN_Transmit = int(HAND_ZLG_CALL*)(void*, void*, ulong);
using ZCAN_GetReceiveNum = ulong(HAND_ZLG_CALL*)(void*, ulong);
using ZCAN_Receive = ulong(HAND_ZLG_CALL*)(void*, void*, ulong, long);
using ZCAN_ResetCAN = int(HAND_ZLG_CALL*)(void*);
using ZCAN_CloseDevice = int(HAND_ZLG_CALL*)(void*);
using ZCAN_SetBaud = int(HAND_ZLG_CALL*)(void*, ulong, ulong);  // abit, dbit, CAN FD standard
using ZCAN_TransmitFD = int(HAND_ZLG_CALL*)(void*, void*, ulong);
using ZCAN_ReceiveFD = ulong(HAND_ZLG_CALL*)(void*, void*, ulong, long);
using ZCAN_Channel = int(HAND_ZLG_CALL*)(void*);                // clear / acknowledge filter
using ZCAN_ChannelValue = int(HAND_ZLG_CALL*)(void*, ulong);    // filter mode, start id, end id
using ZCAN_SetValue = unsigned int(HAND_ZLG_CALL*)(void*, const char*, const void*);
}  // namespace fn

// The function sets of the two interfaces, in the order they are bound.
inline constexpr const char* kVciFunctions[] = {
    "VCI_OpenDevice", "VCI_InitCAN",  "VCI_StartCAN",  "VCI_Transmit",
    "VCI_GetReceiveNum", "VCI_Receive", "VCI_ResetCAN", "VCI_CloseDevice"};
inline constexpr const char* kZcanFunctions[] = {
    "ZCAN_OpenDevice", "ZCAN_InitCAN", "ZCAN_StartCAN", "ZCAN_Transmit",
    "ZCAN_GetReceiveNum", "ZCAN_Receive", "ZCAN_ResetCAN", "ZCAN_CloseDevice"};
inline constexpr const char* kZcanFdFunctions[] = {
    "ZCAN_SetAbitBaud", "ZCAN_SetDbitBaud", "ZCAN_SetCANFDStandard", "ZCAN_TransmitFD", "ZCAN_ReceiveFD",
    "ZCAN_ClearFilter", "ZCAN_AckFilter", "ZCAN_SetFilterMode", "ZCAN_SetFilterStartID", "ZCAN_SetFilterEndID"};
inline constexpr const char* kZcanClassicFunctions[] = {"ZCAN_SetValue"};

}  // namespace hand::zlg
