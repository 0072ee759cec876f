// slcan/line.hpp: the SLCAN text protocol with its CAN FD extensions, as pure
// functions on lines (no I/O): command lines, frame lines both ways, the
// adapter's replies and report lines, and the splitter that cuts a byte stream
// into CR-terminated lines. Both SLCAN engines use it.
//
// Every line on the wire ends in one CR (0x0D). Frame lines, without their CR:
//   t12321122          classic, id 0x123, 2 bytes 11 22
//   T0000012321122     classic, 29-bit id 0x123
//   r1230              remote request, no data
//   b7F0B<40 hex>      CAN FD with bit-rate switch, 20 bytes (DLC code B)
//   d123C<48 hex>S     CAN FD without bit-rate switch, 24 bytes, error state indicator
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace hand::slcan {

inline constexpr char kCR = '\r';
// The longest line kept by a receiver, CR included; a CAN FD frame line with
// 64 bytes, a 29-bit id, an echo marker and the ESI flag needs 142.
inline constexpr std::size_t kMaxLineLength = 256;
inline constexpr std::size_t kMaxFdPayload = 64;
inline constexpr std::size_t kMaxClassicPayload = 8;
inline constexpr std::uint32_t kMaxStandardId = 0x7FF;
inline constexpr std::uint32_t kMaxExtendedId = 0x1FFFFFFF;
// Adapters that report a protocol version of at least this understand the
// CAN FD extensions ("ON"/"OS"/..., "MF", filters, reports).
inline constexpr int kExtendedVersion = 100;

// ---- Length codes -------------------------------------------------------

// The DLC code of a CAN FD payload size (0..8, 12, 16, 20, 24, 32, 48, 64 give
// 0..15); -1 for any other size.
int dlc_for_size(std::size_t size);
// The payload size of a DLC code 0..15; 0 for a code outside that range.
std::size_t size_for_dlc(int dlc);
// The smallest valid CAN FD payload size that holds `size` bytes; 64 for
// anything above 64.
std::size_t fd_size_at_least(std::size_t size);

// ---- Command lines (without their CR) -------------------------------------

// "S" + the code of a nominal bit rate (10000 -> S0 ... 1000000 -> S8,
// 83333 -> S9); nullopt for a rate outside the table.
std::optional<std::string> bitrate_command(int bitrate);
// "Y" + the code of a CAN FD data-phase bit rate (500000 -> Y0, 1000000 -> Y1,
// 2000000 -> Y2, 4000000 -> Y4, 5000000 -> Y5, 8000000 -> Y8); nullopt otherwise.
std::optional<std::string> data_bitrate_command(int bitrate);
// Custom bit timing: letter ('s' nominal, 'y' data phase) and the four values
// in signed decimal joined by ",": ('s', -1, 0, 0, 0) -> "s-1,0,0,0".
std::string custom_bitrate_command(char letter, int prescaler, int seg1, int seg2, int sjw);
using FilterPair = std::pair<std::uint32_t, std::uint32_t>;  // id, mask
// "f" for no filters, else "F" + "id,mask" pairs in upper-case hex without
// leading zeros joined by ";": {{0x7F1,0x7FF},{0x123,0x1FFFFFFF}} -> "F7F1,7FF;123,1FFFFFFF".
std::string filter_command(std::span<const FilterPair> filters);
// "L0" for 0 (reports off), else "L" + the period in units of 100 ms, clamped
// to 1..100: 50 -> L1, -5 -> L1, 250 -> L2, 99999 -> L100.
std::string bus_load_command(int interval_ms);

// Open modes of the CAN channel (numbers as the engine's Mode).
enum class OpenMode { normal = 0, silent = 1, internal_loopback = 2, external_loopback = 3 };
// The command that opens the channel on an extended adapter: "ON", "OS", "OI", "OE".
std::string_view open_command(OpenMode mode);
// The mode command sent before "O" on a legacy adapter: "M1" (silent) or "M0".
std::string_view legacy_mode_command(OpenMode mode);

// ---- Frame lines ----------------------------------------------------------

// A frame to be written.
struct FrameOut {
    std::uint32_t can_id = 0;
    std::span<const std::uint8_t> data;
    bool extended = false;
    bool remote = false;  // ignored for CAN FD
    bool is_fd = false;
    bool brs = false;     // ignored for classic frames
    std::optional<int> marker;  // transmit-echo marker 0..255 appended as two hex digits
};

enum class EncodeError {
    none,
    fd_too_long,         // CAN FD payload above 64 bytes
    classic_too_long,    // classic payload above 8 bytes
    standard_id_range,   // 11-bit id above 0x7FF
    extended_id_range,   // 29-bit id above 0x1FFFFFFF
    marker_range,        // echo marker outside 0..255
};
// The English message of an encoding failure ("" for none).
std::string_view encode_error_text(EncodeError error);

// Writes the frame line (without CR) into `out` (replacing its content) and
// returns none; on a failure `out` is left empty. A CAN FD payload whose size
// is not a valid CAN FD size is padded with zero bytes up to the next valid
// size (11 bytes -> 12, length code 9); bytes are never dropped.
// Checks in this order: payload length, identifier range, marker range.
EncodeError encode_frame_line(const FrameOut& frame, std::string& out);

// A frame decoded from a line. `can_dlc` is the DLC code (0..15 CAN FD, 0..9
// classic), `size` the payload bytes in `data`.
struct FrameIn {
    std::uint32_t can_id = 0;
    int can_dlc = 0;
    bool eff = false;
    bool rtr = false;
    bool is_fd = false;
    bool brs = false;
    bool esi = false;
    std::uint8_t size = 0;
    std::array<std::uint8_t, kMaxFdPayload> data{};
};

// True for the eight type letters t T r R d D b B.
bool is_frame_letter(char c);

// Decodes a frame line without CR/LF. nullopt for a line it cannot read: fewer
// than 2 characters, an unknown type letter, a short or non-hex identifier, a
// length character outside "0"-"9" (classic) or "0"-"9","A"-"F" (CAN FD), or
// data that is not exactly the announced number of bytes in hex digits (a
// line damaged on the way is dropped, never padded or cut into a frame).
// A trailing "S" sets esi; two hex digits beyond the announced data are an
// echo marker and are dropped. Classic "9" announces 8 bytes (can_dlc 9); a
// remote request without data gives the announced number of zero bytes.
//   t1232AABB -> id 0x123, dlc 2, AA BB      t1232AABBCC -> AA BB (CC a marker)
//   r1232 -> rtr, dlc 2, 00 00               b7F0B + 40 hex -> 20 bytes, dlc 11
//   t1232AA, t1232AABBCCDD, t1232AAZZ, d123C + 20 bytes -> nullopt
std::optional<FrameIn> decode_frame_line(std::string_view line);

// ---- Time on the wire -------------------------------------------------------

// The time a frame takes on the bus, in nanoseconds, counting its bits as a
// transmitter sends them: start of frame, identifier (with SRR and IDE for a
// 29-bit one), control bits, the payload as sent (a CAN FD payload at its
// padded size, zero bytes added), for a classic frame its CRC-15, and a stuff
// bit after every five equal bits up to the end of the CRC (classic) or of the
// data field (CAN FD); a CAN FD frame then has its stuff count and CRC-17 (up
// to 16 bytes) or CRC-21 with their fixed stuff bits. Then the delimiters,
// the acknowledgement, end of frame and intermission. For a CAN FD frame with
// bit-rate switch the bits from BRS to the end of the CRC go at
// `data_bitrate` (the switch happens inside BRS and inside the CRC delimiter,
// so counting BRS fast and the delimiter slow comes out even), the rest at
// `nominal_bitrate`. An adapter that acknowledges nothing is paced by it, so
// that a burst never outruns the bus. Rates of 0 or less give 0.
//   classic, id 0x000, 8 zero bytes: 111 bits and 16 stuff bits; at 500 kbit/s 254 000 ns
std::int64_t frame_wire_time_ns(const FrameOut& frame, int nominal_bitrate, int data_bitrate);

// ---- Replies and report lines --------------------------------------------

// Removes every CR and LF at the end of a line.
std::string_view strip_line_end(std::string_view line);

enum class LineKind {
    frame,        // t T r R d D b B
    error_report, // E
    debug,        // >
    bus_load,     // L
    echo_marker,  // M
    reply,        // '#' or '+' lines and a bare CR: answers to commands
    other,        // anything else, ignored
};
// The kind of a received line, CR included (an empty line after stripping is
// a reply: a bare CR acknowledges a command on plain adapters).
LineKind classify_line(std::string_view raw_line);

// Whether a received line (CR included) answers a command that waits for
// one: "#" and "+" lines and a bare CR (plain adapters acknowledge with it).
// While the version query waits, any line that is not a well-formed frame
// line is its answer, as adapters answer "V" in forms of their own.
bool answers_command(std::string_view raw_line, bool version_query);

// True for "#\r", the adapter's success without data.
bool is_ack_reply(std::string_view reply);
// The message of a '#' error reply (the whole line, CR included): "#1\r" ->
// "命令无效", ... "#<\r" -> "请重新连接USB连接线，需要进行硬件重置"; any other
// line -> "未知错误: " followed by the line as given.
std::string error_message_for_reply(std::string_view reply);

// The fields of a version reply: '+' then TAB-separated "key:value" fields.
struct VersionReply {
    std::map<std::string, std::string> fields;
    bool has_version_field = false;    // a "Slcan" field was present
    std::optional<int> version;        // its leading decimal integer, if usable
};
// nullopt unless the line begins with '+'. "+Slcan:105\tHW: X \r" gives
// {Slcan:105, HW:X} and version 105; "Slcan:abc" gives an empty version.
std::optional<VersionReply> parse_version_reply(std::string_view line);

// Error report "E" + bus status + protocol error + three hex bytes (flags,
// tx errors, rx errors); at least 9 characters. "EAB0A0203" -> A, B, 10, 2, 3.
struct ErrorFields {
    char bus_status = 0;
    char protocol_error = 0;
    int firmware_flags = 0;
    int tx_errors = 0;
    int rx_errors = 0;
};
std::optional<ErrorFields> parse_error_line(std::string_view line);
// "L" + a decimal number (leading blanks and a sign allowed): "L42" -> 42;
// "L", "Lx" and values outside int -> nullopt.
std::optional<int> parse_bus_load_line(std::string_view line);
// "M" + exactly three characters read as hex (an "0x" prefix accepted):
// "M1A3" -> 419; any other length -> nullopt.
std::optional<int> parse_echo_marker_line(std::string_view line);

// ---- Line splitting -------------------------------------------------------

// Cuts a byte stream into CR-terminated lines of at most kMaxLineLength
// characters. When that many characters come without a CR they are dropped,
// and so is everything up to and including the next CR, so that the tail of an
// overlong line is never read as a line of its own. Keeps the incomplete line
// between calls; one splitter per stream.
class LineSplitter {
public:
    // Calls on_line(std::string_view line) for every complete line (CR
    // included). on_line returns false to stop; feed then returns at once and
    // the rest of `bytes` is not looked at.
    template <class OnLine>
    void feed(std::span<const std::uint8_t> bytes, OnLine&& on_line) {
        const char* p = reinterpret_cast<const char*>(bytes.data());
        const char* const end = p + bytes.size();
        while (p < end) {
            const std::size_t avail = static_cast<std::size_t>(end - p);
            if (discarding_) {
                const void* cr = std::memchr(p, kCR, avail);
                if (!cr) return;
                p = static_cast<const char*>(cr) + 1;
                discarding_ = false;
                continue;
            }
            // A line may take `room` more characters, its CR included.
            const std::size_t room = kMaxLineLength - buffer_.size();
            const std::size_t look = avail < room ? avail : room;
            const char* cr = static_cast<const char*>(std::memchr(p, kCR, look));
            if (cr) {
                const std::size_t n = static_cast<std::size_t>(cr - p) + 1;
                bool go_on;
                if (buffer_.empty()) {
                    go_on = on_line(std::string_view(p, n));  // whole line in the input: no copy
                } else {
                    buffer_.append(p, n);
                    go_on = on_line(std::string_view(buffer_));
                    buffer_.clear();
                }
                p += n;
                if (!go_on) return;
            } else if (look == room) {
                buffer_.clear();
                discarding_ = true;
                p += look;
            } else {
                buffer_.append(p, avail);
                p = end;
            }
        }
    }
    void reset() {
        buffer_.clear();
        discarding_ = false;
    }

private:
    std::string buffer_;
    bool discarding_ = false;
};

}  // namespace hand::slcan
