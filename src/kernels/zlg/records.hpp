// zlg/records.hpp: the record layouts that the ZLG adapter libraries' VCI and
// ZCAN interfaces read and write, as their C interfaces lay them out.
//
// Every record is plain data: a value-initialised record is all zero, which is
// the state every caller starts from before setting fields. Arrays of records
// are passed to the libraries as the address of their first element.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hand::zlg {

// VCI channel set-up: acceptance code and mask, filter kind, the two bit
// timing bytes of a classic CAN controller, and the operating mode.
struct VciInitConfig {
    std::uint32_t AccCode;
    std::uint32_t AccMask;
    std::uint32_t Reserved;
    std::uint8_t Filter;
    std::uint8_t Timing0;
    std::uint8_t Timing1;
    std::uint8_t Mode;
};

// One VCI frame, both directions: identifier, the library's time stamp, the
// send kind and flags, up to 8 data bytes.
struct VciCanObj {
    std::uint32_t ID;
    std::uint32_t TimeStamp;
    std::uint8_t TimeFlag;
    std::uint8_t SendType;
    std::uint8_t RemoteFlag;
    std::uint8_t ExternFlag;
    std::uint8_t DataLen;
    std::uint8_t Data[8];
    std::uint8_t Reserved[3];
};

// The ZCAN classic frame. Its first word carries the 29-bit identifier in the
// low bits and the error, remote and extended flags in bits 29, 30 and 31.
struct ZcanFrame {
    std::uint32_t id_word;
    std::uint8_t can_dlc;
    std::uint8_t pad;
    std::uint8_t res0;
    std::uint8_t res1;
    std::uint8_t data[8];
};

inline constexpr std::uint32_t kZcanIdMask = 0x1FFFFFFF;
inline constexpr std::uint32_t kZcanRtrBit = 1u << 30;
inline constexpr std::uint32_t kZcanEffBit = 1u << 31;

inline constexpr std::uint32_t zcan_id(const ZcanFrame& f) { return f.id_word & kZcanIdMask; }
inline constexpr int zcan_eff(const ZcanFrame& f) { return (f.id_word & kZcanEffBit) ? 1 : 0; }
inline constexpr int zcan_rtr(const ZcanFrame& f) { return (f.id_word & kZcanRtrBit) ? 1 : 0; }
// Identifier and flags packed into the frame's first word (the id is cut to 29 bits).
inline constexpr std::uint32_t zcan_id_word(std::uint32_t id, bool eff, bool rtr) {
    return (id & kZcanIdMask) | (rtr ? kZcanRtrBit : 0u) | (eff ? kZcanEffBit : 0u);
}

// ZCAN channel set-up: the CAN kind, then the settings of a classic or of a
// CAN FD channel in one union.
struct ZcanChannelInitConfig {
    std::uint32_t can_type;
    union {
        struct {
            std::uint32_t acc_code;
            std::uint32_t acc_mask;
            std::uint32_t reserved;
            std::uint8_t filter;
            std::uint8_t timing0;
            std::uint8_t timing1;
            std::uint8_t mode;
        } can;
        struct {
            std::uint32_t acc_code;
            std::uint32_t acc_mask;
            std::uint32_t abit_timing;
            std::uint32_t dbit_timing;
            std::uint32_t brp;
            std::uint8_t filter;
            std::uint8_t mode;
            std::uint16_t pad;
            std::uint32_t reserved;
        } canfd;
    } config;
};

struct ZcanTransmitData {
    ZcanFrame frame;
    std::uint32_t transmit_type;
};

struct ZcanReceiveData {
    ZcanFrame frame;
    std::uint64_t timestamp;
};

static_assert(sizeof(VciInitConfig) == 16);
static_assert(sizeof(VciCanObj) == 24);
static_assert(sizeof(ZcanFrame) == 16);
static_assert(sizeof(ZcanChannelInitConfig) == 32);
static_assert(sizeof(ZcanTransmitData) == 20);
static_assert(sizeof(ZcanReceiveData) == 24);
static_assert(offsetof(VciCanObj, DataLen) == 12 && offsetof(VciCanObj, Data) == 13);
static_assert(offsetof(ZcanFrame, data) == 8);
static_assert(offsetof(ZcanChannelInitConfig, config.can.mode) == 19);
static_assert(offsetof(ZcanChannelInitConfig, config.canfd.mode) == 25);
static_assert(offsetof(ZcanTransmitData, transmit_type) == 16);
static_assert(offsetof(ZcanReceiveData, timestamp) == 16);

}  // namespace hand::zlg
