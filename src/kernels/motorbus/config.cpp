// motorbus/config.cpp: configuration payloads and reply decoding (documentation in config.hpp).
#include "motorbus/config.hpp"

namespace hand::motorbus {

namespace {

using V = ConfigValue;

// Index order: the position in this table is the configuration index.
constexpr std::array<ConfigKind, 28> kKinds{{
    {"config_reboot", "CONFIG_REBOOT", false, V::reboot_keys, "", 0},
    {"config_info_01_r", "CONFIG_INFO_01_R", true, V::none, "", 0},
    {"config_info_02_r", "CONFIG_INFO_02_R", true, V::none, "", 0},
    {"config_update_fin_zero", "CONFIG_UPDATE_FIN_ZERO", false, V::none, "", 0},
    {"config_set_id", "CONFIG_SET_ID", false, V::identity, "new_id", 1},
    {"config_update_enc_zero", "CONFIG_UPDATE_ENC_ZERO", false, V::none, "", 0},
    {"config_comm_silent", "CONFIG_COMM_SILENT", false, V::none, "", 0},
    // Position control (2) is the mode a command without a mode asks for.
    {"config_ctrl_mode_sw", "CONFIG_CTRL_MODE_SW", false, V::byte, "mode", 2},
    {"config_set_pos_kp", "CONFIG_SET_POS_KP", false, V::gain16, "kp", 0},
    {"config_set_pos_kd", "CONFIG_SET_POS_KD", false, V::gain16, "kd", 0},
    {"config_set_spd_kp", "CONFIG_SET_SPD_KP", false, V::gain16, "kp", 0},
    {"config_set_spd_ki", "CONFIG_SET_SPD_KI", false, V::gain16, "ki", 0},
    {"config_info_03_r", "CONFIG_INFO_03_R", true, V::none, "", 0},
    {"config_write_flash", "CONFIG_WRITE_FLASH", false, V::flash_key, "", 0},
    {"config_read_flash", "CONFIG_READ_FLASH", false, V::none, "", 0},
    // The constant's name is spelled BUAD while the kind text reads baud.
    {"config_baud_rate", "CONFIG_BUAD_RATE", false, V::byte, "baud_level", 1},
    {"config_pos_lpf_lv", "CONFIG_POS_LPF_LV", false, V::byte, "level", 0},
    {"config_info_04_r", "CONFIG_INFO_04_R", true, V::none, "", 0},
    {"config_max_cur", "CONFIG_MAX_CUR", false, V::unsigned16, "max_cur", 0},
    {"config_protect_cur_limit", "CONFIG_PROTECT_CUR_LIMIT", false, V::unsigned16, "limit_cur", 0},
    {"config_protect_cur_lv1", "CONFIG_PROTECT_CUR_LV1", false, V::unsigned16, "lv1_cur", 0},
    {"config_cur_lv1_delay", "CONFIG_CUR_LV1_DELAY", false, V::unsigned16, "delay", 0},
    {"config_recv_cur", "CONFIG_RECV_CUR", false, V::unsigned16, "recv_cur", 0},
    {"config_cur_recv_win", "CONFIG_CUR_RECV_WIN", false, V::unsigned16, "window", 0},
    {"config_info_05_r", "CONFIG_INFO_05_R", true, V::none, "", 0},
    {"config_info_06_r", "CONFIG_INFO_06_R", true, V::none, "", 0},
    {"config_cold_time", "CONFIG_COLD_TIME", false, V::byte, "cold_time", 0},
    {"config_plus_time", "CONFIG_PLUS_TIME", false, V::byte, "plus_time", 0},
}};

// Rejects anything outside 0..255 with a ConfigOverflow instead of wrapping it.
std::uint8_t to_byte(std::int64_t value) {
    if (value > 255) throw ConfigOverflow("value too large to convert to unsigned char");
    if (value < 0) throw ConfigOverflow("can't convert negative value to unsigned char");
    return static_cast<std::uint8_t>(value);
}

// A 16-bit field: `lowest` is 0 for unsigned fields and -32768 for the gains,
// which the motors read as signed numbers.
void put_16(ConfigPayload& payload, std::int64_t value, std::int64_t lowest) {
    // The upper bound is 65535 for the signed gains too, so a gain may be given as either signed
    // or unsigned bits. Example: −1 and 65535 both give FF FF, and 40000 gives 40 9C.
    if (value > 65535) throw ConfigOverflow("value too large to convert to unsigned short");
    if (value < lowest) {
        throw ConfigOverflow(lowest == 0 ? "can't convert negative value to unsigned short"
                                         : "value too small to convert to short");
    }
    auto bits = static_cast<std::uint16_t>(value & 0xFFFF);
    payload[4] = static_cast<std::uint8_t>(bits & 0xFF);
    payload[5] = static_cast<std::uint8_t>(bits >> 8);
}

// u16 reads little endian. s16 maps 0x8000..0xFFFF to negatives, so FF FF reads as −1.
unsigned u8(std::span<const std::uint8_t> p, std::size_t i) { return p[i]; }
int u16(std::span<const std::uint8_t> p, std::size_t i) { return p[i] | (p[i + 1] << 8); }
int s16(std::span<const std::uint8_t> p, std::size_t i) {
    int raw = u16(p, i);
    return raw >= 0x8000 ? raw - 0x10000 : raw;
}

// "v" and the byte's hundreds, tens and units: 123 gives v1.2.3, 7 gives v0.0.7.
std::string version_text(unsigned x) {
    // The hundreds part is not limited to one digit in principle, but a byte gives at most 2: 255
    // becomes v2.5.5.
    std::string text = "v";
    text += std::to_string(x / 100);
    text += '.';
    text += static_cast<char>('0' + x % 100 / 10);
    text += '.';
    text += static_cast<char>('0' + x % 10);
    return text;
}

}  // namespace

// A span position equals the configuration index, as in the table.
std::span<const ConfigKind> config_kinds() { return kKinds; }

// Both the text and the read flag must match. The first match is returned, and nullptr is returned
// when none does.
const ConfigKind* find_config_kind(std::string_view text, bool read) {
    for (const ConfigKind& kind : kKinds)
        if (kind.text == text && kind.read == read) return &kind;
    return nullptr;
}

// Layout: byte 0 is the device id, byte 1 the index, bytes 2–3 the reboot keys and bytes 4–5 the
// value. The index is written as given and not checked against `kind`. Any range failure throws
// before a payload is returned.
ConfigPayload build_config_payload(const ConfigKind& kind, std::int64_t device_id,
                                   std::int64_t index, const ConfigValues& values) {
    ConfigPayload payload{};
    payload[0] = to_byte(device_id);
    payload[1] = to_byte(index);
    switch (kind.value) {
        case V::none: break;
        case V::byte: payload[4] = to_byte(values.value); break;
        case V::unsigned16: put_16(payload, values.value, 0); break;
        case V::gain16: put_16(payload, values.value, -32768); break;
        case V::identity: {
            // Two's complement bits, as a masked shift of any integer gives them.
            auto bits = static_cast<std::uint64_t>(values.value);
            // Bytes 4–5 hold value × 128 as int16 LE, cut to 16 bits. Example: new id 5 gives 80
            // 02. No range check applies here.
            payload[4] = static_cast<std::uint8_t>((bits << 7) & 0xFF);
            payload[5] = static_cast<std::uint8_t>((bits >> 1) & 0xFF);
            break;
        }
        case V::reboot_keys:
            payload[2] = to_byte(values.key0);
            payload[3] = to_byte(values.key1);
            break;
        case V::flash_key: payload[4] = to_byte(values.key0); break;
    }
    return payload;
}

// Fewer than 8 bytes gives nullopt. Byte 3 is stored with an offset of 50, and bytes 4–5 and 6–7
// are signed counts scaled to degrees.
std::optional<ConfigInfo01> decode_config_info_01(std::span<const std::uint8_t> p) {
    if (p.size() < 8) return std::nullopt;
    return ConfigInfo01{int(u8(p, 0)), int(u8(p, 1)), version_text(u8(p, 2)), int(u8(p, 3)) - 50,
                        s16(p, 4) * kDegreesPerCount, s16(p, 6) * kDegreesPerCount};
}

std::optional<ConfigInfo02> decode_config_info_02(std::span<const std::uint8_t> p) {
    if (p.size() < 8) return std::nullopt;
    // The two currents are unsigned counts and the speed is signed. Each is kept raw alongside its
    // scaled value.
    int d = u16(p, 0), q = u16(p, 2), speed = s16(p, 4);
    return ConfigInfo02{d, q, d * kAmperesPerCount, q * kAmperesPerCount,
                        s16(p, 6) * kDegreesPerCount, speed, speed * kRpmPerCount / kSpeedDivisor};
}

std::optional<ConfigInfo03> decode_config_info_03(std::span<const std::uint8_t> p) {
    if (p.size() < 8) return std::nullopt;
    return ConfigInfo03{s16(p, 0), s16(p, 2), s16(p, 4), s16(p, 6)};
}

std::optional<ConfigInfo04> decode_config_info_04(std::span<const std::uint8_t> p) {
    if (p.size() < 8) return std::nullopt;
    // Bytes 0–3 pass through as single bytes, and bytes 4–5 and 6–7 are unsigned currents, kept
    // raw and scaled to amperes.
    int max_current = u16(p, 4), limit = u16(p, 6);
    return ConfigInfo04{int(u8(p, 0)), int(u8(p, 1)), int(u8(p, 2)), int(u8(p, 3)), max_current,
                        limit, max_current * kAmperesPerCount, limit * kAmperesPerCount};
}

std::optional<ConfigInfo05> decode_config_info_05(std::span<const std::uint8_t> p) {
    if (p.size() < 8) return std::nullopt;
    // Bytes 2–3 and 6–7 pass through unscaled. Only the currents at bytes 0–1 and 4–5 are
    // converted to amperes.
    int lv1 = u16(p, 0), recv = u16(p, 4);
    return ConfigInfo05{lv1, u16(p, 2), recv, u16(p, 6), lv1 * kAmperesPerCount,
                        recv * kAmperesPerCount};
}

std::optional<ConfigInfo06> decode_config_info_06(std::span<const std::uint8_t> p) {
    if (p.size() < 8) return std::nullopt;
    // The two time bytes are also given in milliseconds. Bytes 2–7 are three signed 16-bit values.
    int cold = int(u8(p, 0)), plus = int(u8(p, 1));
    return ConfigInfo06{cold, plus, cold * kMillisecondsPerTimeCount,
                        plus * kMillisecondsPerTimeCount, s16(p, 2), s16(p, 4), s16(p, 6)};
}

int decode_config_result(std::span<const std::uint8_t> payload) {
    // An empty reply gives 0. Otherwise the result is the first byte.
    return payload.empty() ? 0 : payload[0];
}

}  // namespace hand::motorbus
