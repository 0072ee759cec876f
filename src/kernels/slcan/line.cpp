// slcan/line.cpp: SLCAN line codec (documentation in line.hpp).
#include "slcan/line.hpp"

#include <algorithm>
#include <charconv>
#include <climits>

namespace hand::slcan {

namespace {

struct RateCode {
    int bitrate;
    char code;
};

// Nominal bit rate -> code character after "S".
constexpr std::array<RateCode, 10> kBaudRateMap{{{10000, '0'},
                                                 {20000, '1'},
                                                 {50000, '2'},
                                                 {100000, '3'},
                                                 {125000, '4'},
                                                 {250000, '5'},
                                                 {500000, '6'},
                                                 {800000, '7'},
                                                 {1000000, '8'},
                                                 {83333, '9'}}};

// CAN FD data-phase bit rate -> code character after "Y" (the adapter has no 3, 6, 7).
constexpr std::array<RateCode, 6> kCanfdDataRateMap{
    {{500000, '0'}, {1000000, '1'}, {2000000, '2'}, {4000000, '4'}, {5000000, '5'}, {8000000, '8'}}};

// DLC code -> payload bytes; the index is the code.
constexpr std::array<std::uint8_t, 16> kCanfdDlcMap{0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};

// Whole error reply lines -> their message.
struct ReplyText {
    std::string_view reply;
    std::string_view text;
};
constexpr std::array<ReplyText, 12> kMsgs{{
    {"#1\r", "命令无效"},
    {"#2\r", "命令的某个参数无效"},
    {"#3\r", "该命令要求适配器处于开启状态"},
    {"#4\r", "该命令要求适配器处于关闭状态"},
    {"#5\r", "意法半导体的HAL报告了一个错误"},
    {"#6\r", "该功能主板不支持/尚未实现"},
    {"#7\r", "CAN 发送缓冲区已满(未收到ACK，有67个数据包等待)"},
    {"#8\r", "CAN总线已关闭(发生严重的CAN错误)"},
    {"#9\r", "在静默模式下无法发送数据包"},
    {"#:\r", "尚未设置所需的波特率"},
    {"#;\r", "对闪存中的选项字节进行编程失败"},
    {"#<\r", "请重新连接USB连接线，需要进行硬件重置"},
}};

constexpr char kHexDigits[] = "0123456789ABCDEF";

// Value of every byte as a hex digit in either case, or -1.
constexpr std::array<std::int8_t, 256> kHexValue = [] {
    std::array<std::int8_t, 256> table{};
    for (int c = 0; c < 256; ++c) {
        if (c >= '0' && c <= '9')
            table[c] = static_cast<std::int8_t>(c - '0');
        else if (c >= 'A' && c <= 'F')
            table[c] = static_cast<std::int8_t>(c - 'A' + 10);
        else if (c >= 'a' && c <= 'f')
            table[c] = static_cast<std::int8_t>(c - 'a' + 10);
        else
            table[c] = -1;
    }
    return table;
}();

constexpr int hex_value(char c) { return kHexValue[static_cast<unsigned char>(c)]; }

void append_hex(std::string& out, std::uint32_t value, int min_digits) {
    char digits[8];
    int n = 0;
    do {
        digits[n++] = kHexDigits[value & 0xF];
        value >>= 4;
    } while (value != 0);
    for (int i = n; i < min_digits; ++i) out.push_back('0');
    while (n > 0) out.push_back(digits[--n]);
}

// Leading integer as the standard string-to-int conversion reads it: leading
// white space, an optional sign, then digits of `base` (base 16 also takes an
// "0x" prefix); nullopt without a digit or outside the int range.
std::optional<int> leading_int(std::string_view text, int base) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (base == 16 && i + 2 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
        hex_value(text[i + 2]) >= 0)
        i += 2;
    long long value = 0;
    bool any = false;
    for (; i < text.size(); ++i) {
        const int d = hex_value(text[i]);
        if (d < 0 || d >= base) break;
        any = true;
        value = value * base + d;
        if (value > static_cast<long long>(INT_MAX) + 1) return std::nullopt;
    }
    if (!any) return std::nullopt;
    if (negative) value = -value;
    if (value > INT_MAX || value < INT_MIN) return std::nullopt;
    return static_cast<int>(value);
}

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

}  // namespace

int dlc_for_size(std::size_t size) {
    for (int dlc = 0; dlc < 16; ++dlc)
        if (kCanfdDlcMap[dlc] == size) return dlc;
    return -1;
}

std::size_t size_for_dlc(int dlc) { return dlc >= 0 && dlc < 16 ? kCanfdDlcMap[dlc] : 0; }

std::size_t fd_size_at_least(std::size_t size) {
    for (std::uint8_t valid : kCanfdDlcMap)
        if (valid >= size) return valid;
    return kMaxFdPayload;
}

namespace {

// ceil(bits * 1e9 / bitrate)
std::int64_t bits_to_ns(std::int64_t bits, int bitrate) {
    const std::int64_t rate = bitrate;
    return (bits * 1'000'000'000 + rate - 1) / rate;
}

// The bits of a frame as a transmitter sends them, counted per phase. Fields
// are pushed most significant bit first; while stuffing is on, a bit of the
// opposite value is inserted after every five equal bits (a stuff bit counts
// in the run that follows it). A stuff bit belongs to the phase of the bit
// before it.
class BitCounter {
public:
    void push(std::uint32_t value, int count) {
        for (int i = count - 1; i >= 0; --i) push_bit(int((value >> i) & 1u));
    }
    void push_byte(std::uint8_t byte) { push(byte, 8); }
    void push_bit(int bit) {
        ++bits_[phase_];
        if (!stuffing_) return;
        if (bit == last_) {
            if (++run_ < 5) return;
            // The stuff bit, of the other value, starts the next run.
            ++bits_[phase_];
            last_ = 1 - bit;
        } else {
            last_ = bit;
        }
        run_ = 1;
    }
    // Bits sent without dynamic stuffing (fixed stuff bits, fields after the CRC).
    void add_unstuffed(std::int64_t count) { bits_[phase_] += count; }
    void set_stuffing(bool on) { stuffing_ = on; }
    void set_data_phase(bool on) { phase_ = on ? 1 : 0; }
    std::int64_t nominal_bits() const { return bits_[0]; }
    std::int64_t data_bits() const { return bits_[1]; }

private:
    std::int64_t bits_[2] = {0, 0};
    int phase_ = 0;
    int last_ = -1;
    int run_ = 0;
    bool stuffing_ = true;
};

// The classic CRC-15 (generator 0x4599, initial value 0) over unstuffed bits.
class Crc15 {
public:
    void push(std::uint32_t value, int count) {
        for (int i = count - 1; i >= 0; --i) {
            const std::uint32_t next = ((value >> i) & 1u) ^ ((crc_ >> 14) & 1u);
            crc_ = (crc_ << 1) & 0x7FFFu;
            if (next) crc_ ^= 0x4599u;
        }
    }
    std::uint32_t value() const { return crc_; }

private:
    std::uint32_t crc_ = 0;
};

// CRC delimiter, ACK slot and delimiter, end of frame (7), intermission (3).
constexpr std::int64_t kTailBits = 1 + 1 + 1 + 7 + 3;

// Start of frame and the identifier with its arbitration bits up to (not
// including) the frame's last arbitration bit: 11-bit id, or 11-bit base id,
// SRR and IDE (both recessive) and the 18-bit extension.
template <typename Sink>
void push_identifier(Sink& sink, const FrameOut& frame) {
    sink.push(0, 1);  // start of frame
    if (frame.extended) {
        sink.push((frame.can_id >> 18) & 0x7FFu, 11);
        sink.push(0b11, 2);  // SRR, IDE
        sink.push(frame.can_id & 0x3FFFFu, 18);
    } else {
        sink.push(frame.can_id & 0x7FFu, 11);
    }
}

}  // namespace

std::int64_t frame_wire_time_ns(const FrameOut& frame, int nominal_bitrate, int data_bitrate) {
    if (nominal_bitrate <= 0) return 0;
    BitCounter bits;
    if (!frame.is_fd) {
        // Stuffed from the start of frame through the CRC; the CRC covers
        // the same bits before stuffing.
        const std::size_t dlc = std::min(frame.data.size(), kMaxClassicPayload);
        const std::size_t sent = frame.remote ? 0 : dlc;
        Crc15 crc;
        struct Both {
            BitCounter& bits;
            Crc15& crc;
            void push(std::uint32_t value, int count) {
                crc.push(value, count);
                bits.push(value, count);
            }
        } sink{bits, crc};
        push_identifier(sink, frame);
        // RTR; then IDE (0) and r0 for an 11-bit id, r1 and r0 for a 29-bit one.
        sink.push(frame.remote ? 1u : 0u, 1);
        sink.push(0, 2);
        sink.push(std::uint32_t(dlc), 4);
        for (std::size_t i = 0; i < sent; ++i) sink.push(frame.data[i], 8);
        bits.push(crc.value(), 15);
        bits.set_stuffing(false);
        bits.add_unstuffed(kTailBits);
        return bits_to_ns(bits.nominal_bits(), nominal_bitrate);
    }
    // CAN FD: RRS (0), IDE for an 11-bit id, FDF (1), res (0); BRS and ESI
    // start the data phase. The payload goes out at its padded size, the
    // padding as zero bytes.
    const std::size_t size = fd_size_at_least(frame.data.size());
    const bool switched = frame.brs && data_bitrate > 0;
    push_identifier(bits, frame);
    bits.push(0, 1);                     // RRS
    if (!frame.extended) bits.push(0, 1);  // IDE
    bits.push(0b10, 2);                  // FDF, res
    bits.set_data_phase(switched);
    bits.push(frame.brs ? 1u : 0u, 1);
    bits.push(0, 1);  // ESI: error active
    bits.push(std::uint32_t(dlc_for_size(size)), 4);
    const std::size_t given = std::min(frame.data.size(), size);
    for (std::size_t i = 0; i < given; ++i) bits.push_byte(frame.data[i]);
    for (std::size_t i = given; i < size; ++i) bits.push_byte(0);
    // The CRC field: stuff count (3-bit Gray code and parity) and CRC-17 (up
    // to 16 bytes) or CRC-21, with a fixed stuff bit before the stuff count
    // and after every fourth bit of the field. Its length is fixed whatever
    // the values.
    bits.set_stuffing(false);
    const std::int64_t field = 4 + (size > 16 ? 21 : 17);
    bits.add_unstuffed(field + 1 + (field - 1) / 4);
    bits.set_data_phase(false);
    bits.add_unstuffed(kTailBits);
    if (!switched) return bits_to_ns(bits.nominal_bits(), nominal_bitrate);
    return bits_to_ns(bits.nominal_bits(), nominal_bitrate) + bits_to_ns(bits.data_bits(), data_bitrate);
}

std::optional<std::string> bitrate_command(int bitrate) {
    for (const auto& entry : kBaudRateMap)
        if (entry.bitrate == bitrate) return std::string{'S', entry.code};
    return std::nullopt;
}

std::optional<std::string> data_bitrate_command(int bitrate) {
    for (const auto& entry : kCanfdDataRateMap)
        if (entry.bitrate == bitrate) return std::string{'Y', entry.code};
    return std::nullopt;
}

std::string custom_bitrate_command(char letter, int prescaler, int seg1, int seg2, int sjw) {
    std::string out(1, letter);
    const int values[] = {prescaler, seg1, seg2, sjw};
    for (int i = 0; i < 4; ++i) {
        if (i > 0) out.push_back(',');
        out += std::to_string(values[i]);
    }
    return out;
}

std::string filter_command(std::span<const FilterPair> filters) {
    if (filters.empty()) return "f";
    std::string out = "F";
    for (std::size_t i = 0; i < filters.size(); ++i) {
        if (i > 0) out.push_back(';');
        append_hex(out, filters[i].first, 1);
        out.push_back(',');
        append_hex(out, filters[i].second, 1);
    }
    return out;
}

std::string bus_load_command(int interval_ms) {
    if (interval_ms == 0) return "L0";
    const int tenths = std::clamp(interval_ms / 100, 1, 100);
    std::string out = "L";
    out += std::to_string(tenths);
    return out;
}

std::string_view open_command(OpenMode mode) {
    switch (mode) {
        case OpenMode::silent: return "OS";
        case OpenMode::internal_loopback: return "OI";
        case OpenMode::external_loopback: return "OE";
        default: return "ON";
    }
}

std::string_view legacy_mode_command(OpenMode mode) { return mode == OpenMode::silent ? "M1" : "M0"; }

std::string_view encode_error_text(EncodeError error) {
    switch (error) {
        case EncodeError::none: return "";
        case EncodeError::fd_too_long: return "CAN FD frame data length cannot exceed 64 bytes";
        case EncodeError::classic_too_long: return "CAN frame data length cannot exceed 8 bytes";
        case EncodeError::standard_id_range: return "Standard CAN id cannot exceed 0x7FF";
        case EncodeError::extended_id_range: return "Extended CAN id cannot exceed 0x1FFFFFFF";
        case EncodeError::marker_range: return "Tx echo marker must be between 0 and 255";
    }
    return "";
}

EncodeError encode_frame_line(const FrameOut& frame, std::string& out) {
    out.clear();
    const std::size_t n = frame.data.size();
    std::size_t padded = n;
    if (frame.is_fd) {
        if (n > kMaxFdPayload) return EncodeError::fd_too_long;
        padded = fd_size_at_least(n);
    } else if (n > kMaxClassicPayload) {
        return EncodeError::classic_too_long;
    }
    if (frame.extended ? frame.can_id > kMaxExtendedId : frame.can_id > kMaxStandardId)
        return frame.extended ? EncodeError::extended_id_range : EncodeError::standard_id_range;
    if (frame.marker && (*frame.marker < 0 || *frame.marker > 255)) return EncodeError::marker_range;

    char letter;
    if (frame.is_fd)
        letter = frame.brs ? 'b' : 'd';
    else
        letter = frame.remote ? 'r' : 't';
    if (frame.extended) letter = static_cast<char>(letter - 'a' + 'A');

    out.reserve(1 + 8 + 1 + 2 * padded + 2);
    out.push_back(letter);
    append_hex(out, frame.can_id, frame.extended ? 8 : 3);
    out.push_back(frame.is_fd ? kHexDigits[dlc_for_size(padded)] : static_cast<char>('0' + n));
    for (std::uint8_t byte : frame.data) {
        out.push_back(kHexDigits[byte >> 4]);
        out.push_back(kHexDigits[byte & 0xF]);
    }
    out.append(2 * (padded - n), '0');
    if (frame.marker) append_hex(out, static_cast<std::uint32_t>(*frame.marker), 2);
    return EncodeError::none;
}

bool is_frame_letter(char c) {
    switch (c) {
        case 't': case 'T': case 'r': case 'R': case 'd': case 'D': case 'b': case 'B': return true;
        default: return false;
    }
}

std::optional<FrameIn> decode_frame_line(std::string_view line) {
    if (line.size() < 2 || !is_frame_letter(line[0])) return std::nullopt;
    const char c = line[0];
    FrameIn frame;
    frame.eff = c >= 'A' && c <= 'Z';
    frame.is_fd = c == 'd' || c == 'D' || c == 'b' || c == 'B';
    frame.brs = c == 'b' || c == 'B';
    frame.rtr = c == 'r' || c == 'R';

    std::string_view rest = line.substr(1);
    const std::size_t id_digits = frame.eff ? 8 : 3;
    if (rest.size() < id_digits + 1) return std::nullopt;
    std::uint32_t id = 0;
    for (std::size_t i = 0; i < id_digits; ++i) {
        const int d = hex_value(rest[i]);
        if (d < 0) return std::nullopt;
        id = (id << 4) | static_cast<std::uint32_t>(d);
    }
    frame.can_id = id;

    const char length_char = rest[id_digits];
    std::size_t expected;
    if (frame.is_fd) {
        int dlc;
        if (length_char >= '0' && length_char <= '9')
            dlc = length_char - '0';
        else if (length_char >= 'A' && length_char <= 'F')
            dlc = length_char - 'A' + 10;
        else
            return std::nullopt;
        expected = size_for_dlc(dlc);
        frame.can_dlc = dlc;
    } else {
        if (length_char < '0' || length_char > '9') return std::nullopt;
        frame.can_dlc = length_char - '0';
        expected = std::min<std::size_t>(static_cast<std::size_t>(frame.can_dlc), kMaxClassicPayload);
    }

    std::string_view text = rest.substr(id_digits + 1);
    if (!text.empty() && text.back() == 'S') {
        frame.esi = true;
        text.remove_suffix(1);
    }
    if (text.size() == 2 * (expected + 1) && hex_value(text[text.size() - 2]) >= 0 &&
        hex_value(text.back()) >= 0)
        text.remove_suffix(2);

    // The data must be exactly what the length code announces; a remote
    // request may carry none. frame.data starts zeroed.
    frame.size = static_cast<std::uint8_t>(expected);
    if (frame.rtr && text.empty()) return frame;
    if (text.size() != 2 * expected) return std::nullopt;
    for (std::size_t i = 0; i < expected; ++i) {
        const int hi = hex_value(text[2 * i]);
        const int lo = hex_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        frame.data[i] = static_cast<std::uint8_t>((hi << 4) | lo);
    }
    return frame;
}

std::string_view strip_line_end(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    return line;
}

LineKind classify_line(std::string_view raw_line) {
    const std::string_view line = strip_line_end(raw_line);
    if (line.empty()) return LineKind::reply;
    switch (line[0]) {
        case 't': case 'T': case 'r': case 'R': case 'd': case 'D': case 'b': case 'B': return LineKind::frame;
        case 'E': return LineKind::error_report;
        case '>': return LineKind::debug;
        case 'L': return LineKind::bus_load;
        case 'M': return LineKind::echo_marker;
        case '#': case '+': return LineKind::reply;
        default: return LineKind::other;
    }
}

bool answers_command(std::string_view raw_line, bool version_query) {
    if (classify_line(raw_line) == LineKind::reply) return true;
    return version_query && !decode_frame_line(strip_line_end(raw_line));
}

bool is_ack_reply(std::string_view reply) { return reply == "#\r"; }

std::string error_message_for_reply(std::string_view reply) {
    for (const auto& entry : kMsgs)
        if (entry.reply == reply) return std::string(entry.text);
    std::string out = "未知错误: ";
    out.append(reply);
    return out;
}

std::optional<VersionReply> parse_version_reply(std::string_view line) {
    if (line.empty() || line[0] != '+') return std::nullopt;
    std::string_view body = strip_line_end(line.substr(1));
    VersionReply result;
    while (true) {
        const std::size_t tab = body.find('\t');
        const std::string_view field = body.substr(0, tab);
        const std::size_t colon = field.find(':');
        if (colon != std::string_view::npos)
            result.fields[std::string(trim_blanks(field.substr(0, colon)))] =
                std::string(trim_blanks(field.substr(colon + 1)));
        if (tab == std::string_view::npos) break;
        body.remove_prefix(tab + 1);
    }
    if (const auto it = result.fields.find("Slcan"); it != result.fields.end()) {
        result.has_version_field = true;
        result.version = leading_int(it->second, 10);
    }
    return result;
}

std::optional<ErrorFields> parse_error_line(std::string_view line) {
    if (line.size() < 9) return std::nullopt;
    ErrorFields fields;
    fields.bus_status = line[1];
    fields.protocol_error = line[2];
    int bytes[3];
    for (int i = 0; i < 3; ++i) {
        const int hi = hex_value(line[3 + 2 * i]);
        const int lo = hex_value(line[4 + 2 * i]);
        if (hi < 0 || lo < 0) return std::nullopt;
        bytes[i] = hi * 16 + lo;
    }
    fields.firmware_flags = bytes[0];
    fields.tx_errors = bytes[1];
    fields.rx_errors = bytes[2];
    return fields;
}

std::optional<int> parse_bus_load_line(std::string_view line) {
    if (line.size() < 2) return std::nullopt;
    return leading_int(line.substr(1), 10);
}

std::optional<int> parse_echo_marker_line(std::string_view line) {
    if (line.size() != 4) return std::nullopt;
    return leading_int(line.substr(1), 16);
}

}  // namespace hand::slcan
