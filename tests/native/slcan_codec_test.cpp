// Tests of the SLCAN line codec: exact lines out, exact fields in.
#include "slcan/line.hpp"
#include "slcan_test_bytes.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <string>
#include <vector>

namespace sl = hand::slcan;
using slcan_test::hex;
using slcan_test::seq;

namespace {

// Wraps encode_frame_line for frames expected to encode: a non-none error is reported by
// EXPECT_EQ, but the test keeps going and compares whatever line was produced.
std::string encode(const sl::FrameOut& f) {
    std::string out;
    EXPECT_EQ(sl::encode_frame_line(f, out), sl::EncodeError::none);
    return out;
}

}  // namespace

// Each line is a kind letter, the id as 3 hex digits (standard) or 8 (extended), one length
// character, and then the payload in hex. For example, id 0x123 with bytes 11 22 gives "t" + "123"
// + "2" + "1122". The letter picks classic data or remote (t/T, r/R) or FD with or without BRS
// (b/B, d/D).
TEST(SlcanEncode, ClassicAndFdLinesForBothIdKinds) {
    const std::vector<std::uint8_t> two{0x11, 0x22};
    const auto twenty = seq(20);
    struct Case {
        std::uint32_t id;
        // Held by pointer so that rows can share the two payload vectors.
        const std::vector<std::uint8_t>* data;
        bool ext, remote, fd, brs;
        std::string line;
    };
    const std::vector<Case> cases{
        {0x123, &two, false, false, false, false, "t12321122"},
        {0x123, &two, true, false, false, false, "T0000012321122"},
        {0x123, &two, false, true, false, false, "r12321122"},
        {0x1ABCDEF, &two, true, true, false, false, "R01ABCDEF21122"},
        {0x7F0, &twenty, false, false, true, true, "b7F0B" + hex(twenty)},
        {0x7F0, &twenty, false, false, true, false, "d7F0B" + hex(twenty)},
        {0x7F0, &twenty, true, false, true, true, "B000007F0B" + hex(twenty)},
        {0x7F0, &twenty, true, true, true, false, "D000007F0B" + hex(twenty)},  // remote ignored for FD
        {0x5, &two, false, false, false, true, "t00521122"},                      // brs ignored for classic
    };
    for (const auto& c : cases) {
        // Fields in order: id, payload, extended, remote, FD, BRS, echo marker. With no marker the
        // line ends right after the payload.
        sl::FrameOut f{c.id, *c.data, c.ext, c.remote, c.fd, c.brs, std::nullopt};
        EXPECT_EQ(encode(f), c.line);
    }
}

// A size between FD steps is padded with zero bytes up to the next step: 9 given bytes go out as
// 12 with length character '9', and 33 go out as 48 with 'E'. Sizes up to 8 go out unchanged, with
// their own digit.
TEST(SlcanEncode, FdSizesArePaddedUpNeverCut) {
    // size given -> size sent, length character
    const std::vector<std::tuple<std::size_t, std::size_t, char>> cases{
        {0, 0, '0'},   {7, 7, '7'},   {8, 8, '8'},   {9, 12, '9'},   {10, 12, '9'},  {11, 12, '9'},
        {13, 16, 'A'}, {17, 20, 'B'}, {21, 24, 'C'}, {25, 32, 'D'},  {33, 48, 'E'},  {40, 48, 'E'},
        {49, 64, 'F'}, {63, 64, 'F'}, {64, 64, 'F'}};
    for (auto [given, sent, code] : cases) {
        // The payload starts at 0x80, so padding zeros are never mistaken for real bytes.
        const auto data = seq(given, 0x80);
        auto padded = data;
        // Padding the copy with zeros to the sent size gives the hex the line must carry.
        padded.resize(sent, 0);
        sl::FrameOut f{0x100, data, false, false, true, false, std::nullopt};
        EXPECT_EQ(encode(f), std::string("d100") + code + hex(padded)) << given;
    }
}

// Each bad frame must fail with its own error code and fixed text, and must leave the output
// string empty.
TEST(SlcanEncode, RefusesWhatTheAdapterWouldMisread) {
    const auto nine = seq(9);
    const auto big = seq(65);
    const std::vector<std::uint8_t> none;
    struct Case {
        sl::FrameOut frame;
        sl::EncodeError error;
        std::string_view text;
    };
    // The payload limit depends on the frame kind (64 bytes for FD, 8 for classic) and the id
    // limit on the extended flag. The marker must fit one byte, so both 256 and -1 are refused.
    const std::vector<Case> cases{
        {{1, big, false, false, true, false, {}}, sl::EncodeError::fd_too_long,
         "CAN FD frame data length cannot exceed 64 bytes"},
        {{1, nine, false, false, false, false, {}}, sl::EncodeError::classic_too_long,
         "CAN frame data length cannot exceed 8 bytes"},
        {{0x800, none, false, false, false, false, {}}, sl::EncodeError::standard_id_range,
         "Standard CAN id cannot exceed 0x7FF"},
        {{0x20000000, none, true, false, true, false, {}}, sl::EncodeError::extended_id_range,
         "Extended CAN id cannot exceed 0x1FFFFFFF"},
        {{1, none, false, false, false, false, 256}, sl::EncodeError::marker_range,
         "Tx echo marker must be between 0 and 255"},
        {{1, none, false, false, false, false, -1}, sl::EncodeError::marker_range,
         "Tx echo marker must be between 0 and 255"},
    };
    for (const auto& c : cases) {
        // Starting from a non-empty string shows that a failing encode clears the output rather
        // than leaving old text in it.
        std::string out = "stale";
        EXPECT_EQ(sl::encode_frame_line(c.frame, out), c.error);
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(sl::encode_error_text(c.error), c.text);
    }
}

// Edge values that must still encode are standard id 0x7FF, extended id 0x1FFFFFFF and marker 255.
// A marker follows the payload as two hex digits, e.g. 5 becomes "05" in "t7FF005". A remote frame
// with id 0 and no data is "r" + "000" + "0".
TEST(SlcanEncode, MarkerAndIdLimits) {
    const std::vector<std::uint8_t> none;
    EXPECT_EQ(encode({0x7FF, none, false, false, false, false, 5}), "t7FF005");
    EXPECT_EQ(encode({0x1FFFFFFF, none, true, false, false, false, 255}), "T1FFFFFFF0FF");
    EXPECT_EQ(encode({0, none, false, true, false, false, std::nullopt}), "r0000");
}

// Decoding accepts lowercase hex and one extra hex pair after the payload, read as the echo
// marker. It also accepts a trailing "S", which sets ESI.
TEST(SlcanDecode, FrameLines) {
    struct Case {
        std::string line;
        std::uint32_t id;
        int dlc;
        bool eff, rtr, fd, brs, esi;
        std::vector<std::uint8_t> data;
    };
    const auto twenty = seq(20, 0x30);
    const auto twentyfive = seq(25, 0x30);
    const std::vector<std::uint8_t> first24(twentyfive.begin(), twentyfive.begin() + 24);
    // Classic length 9 still carries 8 bytes, and extended id 0xFFFFFFFF is returned rather than
    // refused. A remote line without payload gives zeroed bytes of its length, while one with
    // payload keeps it. FD length 'C' means 24 bytes.
    const std::vector<Case> cases{
        {"t1232AABB", 0x123, 2, false, false, false, false, false, {0xAA, 0xBB}},
        {"t1232aabb", 0x123, 2, false, false, false, false, false, {0xAA, 0xBB}},
        {"t1232AABBCC", 0x123, 2, false, false, false, false, false, {0xAA, 0xBB}},
        {"t1239" + hex(seq(8)), 0x123, 9, false, false, false, false, false, seq(8)},
        {"T01234567" "3AABBCC", 0x1234567, 3, true, false, false, false, false, {0xAA, 0xBB, 0xCC}},
        {"r1232", 0x123, 2, false, true, false, false, false, {0, 0}},
        {"RFFFFFFFF0", 0xFFFFFFFF, 0, true, true, false, false, false, {}},
        {"b7F0B" + hex(twenty), 0x7F0, 11, false, false, true, true, false, twenty},
        {"b7F0B" + hex(twenty) + "S", 0x7F0, 11, false, false, true, true, true, twenty},
        {"D000001239" + hex(seq(12)), 0x123, 9, true, false, true, false, false, seq(12)},
        {"d123C" + hex(twentyfive), 0x123, 12, false, false, true, false, false, first24},  // last pair a marker
        {"r1232AABB", 0x123, 2, false, true, false, false, false, {0xAA, 0xBB}},
        {"d1238" + hex(seq(8)) + "07S", 0x123, 8, false, false, true, false, true, seq(8)},
    };
    for (const auto& c : cases) {
        const auto f = sl::decode_frame_line(c.line);
        ASSERT_TRUE(f.has_value()) << c.line;
        EXPECT_EQ(f->can_id, c.id) << c.line;
        EXPECT_EQ(f->can_dlc, c.dlc) << c.line;
        EXPECT_EQ(f->eff, c.eff) << c.line;
        EXPECT_EQ(f->rtr, c.rtr) << c.line;
        EXPECT_EQ(f->is_fd, c.fd) << c.line;
        EXPECT_EQ(f->brs, c.brs) << c.line;
        EXPECT_EQ(f->esi, c.esi) << c.line;
        // data is a fixed buffer, so only its first size bytes are compared.
        EXPECT_EQ(std::vector<std::uint8_t>(f->data.begin(), f->data.begin() + f->size), c.data) << c.line;
    }
}

// Refused: empty or truncated headers, non-hex id or length characters, an unknown kind letter,
// and an extended id with fewer than 8 digits.
TEST(SlcanDecode, UnreadableLinesGiveNothing) {
    for (std::string_view line : {"", "t", "t123", "t12G1AA", "d123a", "t123A", "T1234567", "x1230",
                                  "T0123456G1AA", "b12"})
        EXPECT_FALSE(sl::decode_frame_line(line).has_value()) << line;
}

// A line whose data is not exactly what its length code announces was damaged
// on the way: it gives no frame rather than a padded or cut one.
TEST(SlcanDecode, DataOfTheWrongLengthGivesNothing) {
    // "t1232AABBCCDD" carries two pairs beyond length 2, one more than the single marker pair
    // allowed. "d123C" with 20 or 21 bytes falls short of 24. The last row drops one hex digit,
    // leaving an odd count.
    const std::string cases[] = {
        "t1232AA",  "t1232AAB", "t1232AABBCCDD", "t1232AAZZ", "t1238AABB", "r1232AA", "d123F",
        "d123C" + hex(seq(20)), "d123C" + hex(seq(21)), "b1238" + std::string(200, '0'),
        "b7F0B" + hex(seq(20)).substr(1),
    };
    for (const std::string& line : cases) EXPECT_FALSE(sl::decode_frame_line(line).has_value()) << line;
}

// With the flag clear, only '#' or '+' replies and a bare CR answer a command. With it set, any
// line except a well-formed frame line answers, so error reports, version strings and damaged
// frame lines count too.
TEST(SlcanReplies, WhatAnswersACommand) {
    struct Case {
        std::string_view line;
        bool answers, answers_version;
    };
    const Case cases[] = {
        {"#\r", true, true},
        {"#3\r", true, true},
        {"+Slcan:105\r", true, true},
        {"\r", true, true},
        {"t1232AABB\r", false, false},
        {"E21010203\r", false, true},
        {"7c1d2e0 https://example.invalid/fw\r", false, true},
        {"V1013\r", false, true},
        {"t1232AA\r", false, true},  // not a well-formed frame line
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sl::answers_command(c.line, false), c.answers) << c.line;
        EXPECT_EQ(sl::answers_command(c.line, true), c.answers_version) << c.line;
    }
}

// For every size 0..64, an encoded FD line decodes to the padded size and its length code, with
// the original bytes and zero padding. The marker 0x42 rides along without disturbing the payload.
TEST(SlcanDecode, RoundTripsEveryFdSize) {
    for (std::size_t n = 0; n <= 64; ++n) {
        const auto data = seq(n, 0xF0);
        std::string line;
        ASSERT_EQ(sl::encode_frame_line({0x1ABCDE, data, true, false, true, true, 0x42}, line),
                  sl::EncodeError::none);
        const auto f = sl::decode_frame_line(line);
        ASSERT_TRUE(f) << line;
        const std::size_t size = sl::fd_size_at_least(n);
        EXPECT_EQ(f->size, size);
        EXPECT_EQ(f->can_dlc, sl::dlc_for_size(size));
        EXPECT_TRUE(std::equal(data.begin(), data.end(), f->data.begin())) << n;
        for (std::size_t i = n; i < size; ++i) EXPECT_EQ(f->data[i], 0);
    }
}

namespace {

// A frame's bits worked out one by one, the plain way: the whole bit stream is
// built as a list, stuff bits are inserted into it, and the bits are counted.
namespace wire_ref {

// One bit of the reference stream, tagged with the rate it is sent at.
struct Bit {
    int value;
    bool fast;  // sent at the data rate
};

// Appends the low count bits of value, most significant bit first.
void append(std::vector<Bit>& out, std::uint32_t value, int count, bool fast = false) {
    for (int i = count - 1; i >= 0; --i) out.push_back({int((value >> i) & 1), fast});
}

// CRC-15 as the CAN standard describes its shift register.
std::uint32_t crc15(const std::vector<Bit>& bits) {
    std::uint32_t crc = 0;
    for (const Bit& b : bits) {
        // Each input bit is xored with the register's top bit. When the result is 1, the shifted
        // 15-bit register is xored with the generator.
        const int next = b.value ^ int((crc >> 14) & 1);
        crc = (crc << 1) & 0x7FFF;
        if (next) crc ^= 0x4599;
    }
    return crc;
}

// A bit of the other value after five equal bits; stuff bits count in runs
// and go at the rate of the bit before them.
std::vector<Bit> stuff(const std::vector<Bit>& in) {
    std::vector<Bit> out;
    for (const Bit& b : in) {
        out.push_back(b);
        // The run check reads out, which already holds inserted stuff bits, so a stuff bit can
        // itself begin the next run of five.
        std::size_t n = out.size();
        if (n >= 5 && out[n - 1].value == out[n - 2].value && out[n - 2].value == out[n - 3].value &&
            out[n - 3].value == out[n - 4].value && out[n - 4].value == out[n - 5].value) {
            out.push_back({1 - b.value, b.fast});
        }
    }
    return out;
}

// Bits sent at the nominal rate and at the data rate, counted apart.
struct Count {
    std::int64_t nominal = 0, fast = 0;
};

// `data` is the payload as sent (CAN FD: already padded).
Count frame_bits(std::uint32_t id, bool extended, bool remote, bool fd, bool brs, std::vector<std::uint8_t> data,
                 std::uint32_t* crc_out = nullptr) {
    // Bits from SOF through the payload (and, for classic frames, the CRC) are built unstuffed
    // first. The fixed tail after the CRC is only added as a count.
    std::vector<Bit> bits;
    append(bits, 0, 1);  // SOF
    if (extended) {
        // An extended id sends its top 11 bits, then SRR and IDE, then its low 18 bits. For
        // example, 0x1F00000F sends 0x7C0 and then 0x0F.
        append(bits, id >> 18, 11);
        append(bits, 1, 1);  // SRR
        append(bits, 1, 1);  // IDE
        append(bits, id & 0x3FFFF, 18);
    } else {
        append(bits, id, 11);
    }
    std::vector<Bit> stuffed;
    if (!fd) {
        append(bits, remote ? 1 : 0, 1);  // RTR
        append(bits, 0, 1);               // IDE or r1
        append(bits, 0, 1);               // r0
        // The classic DLC is the raw payload size, so a remote frame given 3 bytes announces 3 but
        // sends no data bits.
        append(bits, std::uint32_t(data.size()), 4);
        if (!remote)
            for (std::uint8_t byte : data) append(bits, byte, 8);
        // The classic CRC covers every unstuffed bit before it and is then stuffed together with
        // them.
        const std::uint32_t crc = crc15(bits);
        if (crc_out) *crc_out = crc;
        append(bits, crc, 15);
        stuffed = stuff(bits);
    } else {
        append(bits, 0, 1);               // RRS
        // A standard FD frame sends its IDE bit here; an extended one already sent IDE with the
        // id.
        if (!extended) append(bits, 0, 1);  // IDE
        append(bits, 1, 1);               // FDF
        append(bits, 0, 1);               // res
        // From BRS on, bits are tagged fast when BRS is set, so BRS and ESI already count at the
        // data rate.
        append(bits, brs ? 1 : 0, 1, brs);
        append(bits, 0, 1, brs);  // ESI
        append(bits, std::uint32_t(sl::dlc_for_size(data.size())), 4, brs);
        for (std::uint8_t byte : data) append(bits, byte, 8, brs);
        stuffed = stuff(bits);
        // Only the dynamic stuff bits from SOF through the payload feed the stuff count.
        const std::size_t stuff_bits = stuffed.size() - bits.size();
        static constexpr std::uint32_t gray[8] = {0b000, 0b001, 0b011, 0b010, 0b110, 0b111, 0b101, 0b100};
        // The count is taken modulo 8 and looked up in the table, which gives the 3 bits that are
        // sent.
        const std::uint32_t g = gray[stuff_bits % 8];
        std::vector<Bit> field;
        append(field, g, 3, brs);
        append(field, std::uint32_t(std::popcount(g) & 1), 1, brs);  // even parity
        // The CRC's value cannot change the field's length: every bit of it
        // is followed by fixed stuff bits at fixed places.
        append(field, 0x15A5A5, data.size() > 16 ? 21 : 17, brs);
        // A fixed stuff bit before the stuff count and after every fourth bit
        // of the field, each the opposite of the bit before it.
        for (std::size_t i = 0; i < field.size(); ++i) {
            // Fixed stuff bits go before positions 0, 4, 8 and so on. A 21-bit field (17-bit CRC)
            // therefore gets 6 of them and a 25-bit field (21-bit CRC) gets 7, and dynamic
            // stuffing never runs over the field.
            if (i % 4 == 0) stuffed.push_back({1 - stuffed.back().value, brs});
            stuffed.push_back(field[i]);
        }
    }
    Count count;
    // Every stuffed bit goes to the counter for its own rate.
    for (const Bit& b : stuffed) (b.fast ? count.fast : count.nominal) += 1;
    // These 13 tail bits always count at the nominal rate, even with BRS.
    count.nominal += 1 + 1 + 1 + 7 + 3;  // CRC delimiter, ACK slot and delimiter, EOF, intermission
    return count;
}

// Converts bit counts to nanoseconds, rounding each part up: 31 nominal bits at 125000 give 248000
// ns, and 652 fast bits at 2000000 give 326000 ns. With no fast bits the data rate is never
// divided by.
std::int64_t ns(Count c, int nominal, int data) {
    auto at = [](std::int64_t bits, int rate) { return (bits * 1'000'000'000 + rate - 1) / rate; };
    return at(c.nominal, nominal) + (c.fast ? at(c.fast, data) : 0);
}

}  // namespace wire_ref

// Builds an outgoing frame with no echo marker.
sl::FrameOut out_frame(std::uint32_t id, const std::vector<std::uint8_t>& data, bool extended, bool remote,
                       bool fd, bool brs) {
    sl::FrameOut f;
    f.can_id = id;
    f.data = data;
    f.extended = extended;
    f.remote = remote;
    f.is_fd = fd;
    f.brs = brs;
    return f;
}

}  // namespace

// The reference against values known without it: the CRC-15 catalogue's check
// value of "123456789", and totals worked out by hand.
TEST(SlcanWireTime, ReferenceAgreesWithHandWorkedFrames) {
    // The digits go in as 8-bit character codes, most significant bit first.
    std::vector<wire_ref::Bit> digits;
    for (char c : std::string("123456789")) wire_ref::append(digits, std::uint8_t(c), 8);
    EXPECT_EQ(wire_ref::crc15(digits), 0x059Eu);

    // Id 0, no data: 19 zero bits and a zero CRC, 34 zeros, a stuff bit after
    // every 5 of them: 6, so 40 + 13 bits.
    auto none = wire_ref::frame_bits(0, false, false, false, false, {});
    EXPECT_EQ(none.nominal, 53);
    // Id 0, 8 zero bytes: 15 zeros (3 stuff bits), DLC 1000, 3 + 64 zeros
    // (13 stuff bits, 2 zeros left), CRC 001010001011011 (no run of 5): 98 + 16 + 13.
    std::uint32_t crc = 0;
    auto zeros = wire_ref::frame_bits(0, false, false, false, false, std::vector<std::uint8_t>(8), &crc);
    EXPECT_EQ(crc, 0x145Bu);
    EXPECT_EQ(zeros.nominal, 127);
    // CAN FD, id 0, BRS: SOF, id, RRS, IDE (14 zeros, 2 stuff bits), FDF, res:
    // 18 + 13 nominal. BRS, ESI, DLC 1010, 8n zero bits: 1 + (8n - 4) / 5 stuff
    // bits; the CRC field 1 + 4 + 17 + 5 (16 bytes) or 1 + 4 + 21 + 6 (64 bytes).
    auto fd16 = wire_ref::frame_bits(0, false, false, true, true, std::vector<std::uint8_t>(16));
    EXPECT_EQ(fd16.nominal, 31);
    EXPECT_EQ(fd16.fast, 6 + 128 + 25 + 27);
    auto fd64 = wire_ref::frame_bits(0, false, false, true, true, std::vector<std::uint8_t>(64));
    EXPECT_EQ(fd64.nominal, 31);
    EXPECT_EQ(fd64.fast, 6 + 512 + 102 + 32);
}

// For each frame shape, the codec's wire time must equal the reference bit counts converted at the
// same rates.
TEST(SlcanWireTime, CountsStuffBitsAsTheReference) {
    const std::vector<std::uint8_t> zeros8(8), ones8(8, 0xFF), alt55(8, 0x55), altAA(8, 0xAA);
    const std::vector<std::uint8_t> pattern{0x00, 0x1F, 0x07, 0xC1, 0xF0, 0x7C, 0x00, 0x00};
    struct Case {
        std::uint32_t id;
        std::vector<std::uint8_t> data;
        bool extended, remote, fd, brs;
        int nominal, rate;
    };
    const std::vector<Case> cases{
        {0x000, zeros8, false, false, false, false, 125000, 0},
        {0x000, alt55, false, false, false, false, 125000, 0},
        {0x000, altAA, false, false, false, false, 125000, 0},
        {0x7FF, ones8, false, false, false, false, 500000, 0},
        {0x123, pattern, false, false, false, false, 1000000, 0},
        {0x1F00000F, zeros8, true, false, false, false, 125000, 0},
        {0x123, std::vector<std::uint8_t>(3), false, true, false, false, 125000, 0},  // remote: no data
        {0x000, std::vector<std::uint8_t>(16), false, false, true, true, 125000, 2000000},   // CRC-17
        {0x000, std::vector<std::uint8_t>(20), false, false, true, true, 1000000, 8000000},  // CRC-21
        {0x000, std::vector<std::uint8_t>(64), false, false, true, true, 125000, 2000000},
        {0x0AA, std::vector<std::uint8_t>(64, 0x55), true, false, true, true, 500000, 4000000},
        {0x000, std::vector<std::uint8_t>(64), false, false, true, false, 500000, 2000000},  // no BRS: all nominal
        {0x000, std::vector<std::uint8_t>(12), false, false, true, true, 500000, 0},         // no data rate
    };
    for (const auto& c : cases) {
        // Bits switch rate only for an FD frame with BRS and a positive data rate. Otherwise the
        // reference's fast bits are folded into the nominal count before converting.
        const bool switched = c.fd && c.brs && c.rate > 0;
        auto count = wire_ref::frame_bits(c.id, c.extended, c.remote, c.fd, c.brs, c.data);
        if (!switched) count = {count.nominal + count.fast, 0};
        EXPECT_EQ(sl::frame_wire_time_ns(out_frame(c.id, c.data, c.extended, c.remote, c.fd, c.brs), c.nominal, c.rate),
                  wire_ref::ns(count, c.nominal, c.rate))
            << std::hex << c.id << std::dec << ", " << c.data.size() << " bytes, fd " << c.fd;
    }
    // Hand-worked totals: 127 bits of all-zero classic frame at 125 kbit/s; the
    // 64-byte CAN FD frame of zeros, 31 bits nominal and 652 at 2 Mbit/s.
    EXPECT_EQ(sl::frame_wire_time_ns(out_frame(0, zeros8, false, false, false, false), 125000, 0), 127 * 8000);
    EXPECT_EQ(sl::frame_wire_time_ns(out_frame(0, std::vector<std::uint8_t>(64), false, false, true, true), 125000,
                                     2000000),
              31 * 8000 + 652 * 500);
    // No rate, no pacing.
    EXPECT_EQ(sl::frame_wire_time_ns(out_frame(0, zeros8, false, false, false, false), 0, 0), 0);
}

// Random frames of every shape, payload padded as the engine sends it.
TEST(SlcanWireTime, RandomFramesMatchTheReference) {
    // A fixed seed draws the same 3000 frames on every run, so a failure repeats the same way.
    std::mt19937 random(26);
    for (int i = 0; i < 3000; ++i) {
        const bool fd = random() % 2, extended = random() % 2, brs = fd && random() % 2;
        // Remote frames are drawn only for classic frames, about one in five.
        const bool remote = !fd && random() % 5 == 0;
        const std::uint32_t id = extended ? random() & 0x1FFFFFFF : random() & 0x7FF;
        // Payload size is 0..64 bytes for FD and 0..8 for classic.
        std::vector<std::uint8_t> data(random() % (fd ? 65 : 9));
        // Mostly runs of equal bits, where stuffing happens.
        for (auto& byte : data) byte = random() % 3 == 0 ? std::uint8_t(random()) : (random() % 2 ? 0xFF : 0x00);
        std::vector<std::uint8_t> sent = data;
        // The reference gets the padded payload while the codec gets the unpadded one, so the
        // codec must pad FD payloads itself to match.
        if (fd) sent.resize(sl::fd_size_at_least(data.size()), 0);
        auto count = wire_ref::frame_bits(id, extended, remote, fd, brs, sent);
        // A data rate is given only when BRS was drawn.
        const int nominal = 125000, rate = brs ? 2000000 : 0;
        if (!(fd && brs)) count = {count.nominal + count.fast, 0};
        ASSERT_EQ(sl::frame_wire_time_ns(out_frame(id, data, extended, remote, fd, brs), nominal, rate),
                  wire_ref::ns(count, nominal, rate))
            << "frame " << i << ": id " << std::hex << id << std::dec << ", " << data.size() << " bytes, fd " << fd;
    }
}

// Listed nominal rates map to S codes (83333 to S9, 1000000 to S8, 10000 to S0), and data rates to
// Y codes the same way. A rate not in a table, such as 2000000 nominal, gives no command. Custom
// lines are the letter plus four comma-separated numbers as given, negatives included.
TEST(SlcanCommands, SettingLines) {
    EXPECT_EQ(sl::bitrate_command(83333), "S9");
    EXPECT_EQ(sl::bitrate_command(1000000), "S8");
    EXPECT_EQ(sl::bitrate_command(10000), "S0");
    EXPECT_FALSE(sl::bitrate_command(2000000));
    EXPECT_EQ(sl::data_bitrate_command(4000000), "Y4");
    EXPECT_EQ(sl::data_bitrate_command(500000), "Y0");
    EXPECT_FALSE(sl::data_bitrate_command(3000000));
    EXPECT_EQ(sl::custom_bitrate_command('s', -1, 0, 0, 0), "s-1,0,0,0");
    EXPECT_EQ(sl::custom_bitrate_command('y', 1, 7, 2, 2), "y1,7,2,2");
    // Filters are F followed by id,mask pairs in uppercase hex without padding, joined by ';'. An
    // empty list gives "f" instead.
    const std::vector<sl::FilterPair> two{{0x7F1, 0x7FF}, {0x123, 0x1FFFFFFF}};
    const std::vector<sl::FilterPair> zero{{0, 0}};
    EXPECT_EQ(sl::filter_command(two), "F7F1,7FF;123,1FFFFFFF");
    EXPECT_EQ(sl::filter_command(zero), "F0,0");
    EXPECT_EQ(sl::filter_command({}), "f");
    // The period in ms is divided by 100 and rounded down, so 250 gives 2. Any nonzero value below
    // 100, even a negative one, gives 1, results cap at 100, and 0 stays 0.
    for (auto [ms, line] : std::vector<std::pair<int, std::string>>{
             {0, "L0"}, {50, "L1"}, {-5, "L1"}, {199, "L1"}, {250, "L2"}, {1000, "L10"}, {99999, "L100"}})
        EXPECT_EQ(sl::bus_load_command(ms), line) << ms;
    EXPECT_EQ(sl::open_command(sl::OpenMode::normal), "ON");
    EXPECT_EQ(sl::open_command(sl::OpenMode::silent), "OS");
    EXPECT_EQ(sl::open_command(sl::OpenMode::internal_loopback), "OI");
    EXPECT_EQ(sl::open_command(sl::OpenMode::external_loopback), "OE");
    // The legacy mode command gives M1 for silent and M0 for external loopback.
    EXPECT_EQ(sl::legacy_mode_command(sl::OpenMode::silent), "M1");
    EXPECT_EQ(sl::legacy_mode_command(sl::OpenMode::external_loopback), "M0");
}

// A bare '#' is an acknowledgement. '#' followed by a code maps to a fixed message, and an unknown
// code falls back to a message that carries the raw reply.
TEST(SlcanReplies, ErrorCodesAndUnknownReplies) {
    EXPECT_TRUE(sl::is_ack_reply("#\r"));
    EXPECT_FALSE(sl::is_ack_reply("#1\r"));
    EXPECT_EQ(sl::error_message_for_reply("#1\r"), "命令无效");
    EXPECT_EQ(sl::error_message_for_reply("#2\r"), "命令的某个参数无效");
    EXPECT_EQ(sl::error_message_for_reply("#7\r"), "CAN 发送缓冲区已满(未收到ACK，有67个数据包等待)");
    EXPECT_EQ(sl::error_message_for_reply("#:\r"), "尚未设置所需的波特率");
    EXPECT_EQ(sl::error_message_for_reply("#<\r"), "请重新连接USB连接线，需要进行硬件重置");
    EXPECT_EQ(sl::error_message_for_reply("#=\r"), "未知错误: #=\r");
}

// A version reply is '+' and then tab-separated key:value fields with trimmed values. Entries
// without a colon are dropped, an empty key is kept, and trailing CR or CR LF is stripped. The
// Slcan value is read as an integer, allowing leading spaces, a sign and trailing junk. A
// non-numeric or overflowing value gives no version but still marks the field present, and a line
// not starting with '+' gives nothing.
TEST(SlcanReplies, VersionReply) {
    auto v = sl::parse_version_reply("+Slcan:105\tHW: X \r");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->fields, (std::map<std::string, std::string>{{"Slcan", "105"}, {"HW", "X"}}));
    EXPECT_EQ(v->version, 105);
    v = sl::parse_version_reply("+Slcan:abc\r");
    ASSERT_TRUE(v);
    EXPECT_TRUE(v->has_version_field);
    EXPECT_FALSE(v->version);
    v = sl::parse_version_reply("+HW:X\tnocolon\t:empty\r\n");
    ASSERT_TRUE(v);
    EXPECT_FALSE(v->has_version_field);
    EXPECT_EQ(v->fields, (std::map<std::string, std::string>{{"HW", "X"}, {"", "empty"}}));
    EXPECT_EQ(sl::parse_version_reply("+Slcan: -7xyz\r")->version, -7);
    EXPECT_FALSE(sl::parse_version_reply("+Slcan:99999999999\r")->version);
    EXPECT_FALSE(sl::parse_version_reply("#\r"));
}

// An error line is 'E', two status characters kept as characters, then three hex pairs for flags,
// tx count and rx count. Short or non-hex lines are refused.
TEST(SlcanReports, ErrorBusLoadAndMarkerLines) {
    const auto e = sl::parse_error_line("EAB0A0203");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->bus_status, 'A');
    EXPECT_EQ(e->protocol_error, 'B');
    EXPECT_EQ(e->firmware_flags, 0x0A);
    EXPECT_EQ(e->tx_errors, 2);
    EXPECT_EQ(e->rx_errors, 3);
    EXPECT_FALSE(sl::parse_error_line("EAB0A02"));
    EXPECT_FALSE(sl::parse_error_line("EAB0G0203"));
    // The bus load is read as an int, allowing a leading space, a sign and trailing junk. An
    // empty, non-numeric or int-overflowing value is refused.
    EXPECT_EQ(sl::parse_bus_load_line("L42"), 42);
    EXPECT_EQ(sl::parse_bus_load_line("L -3x"), -3);
    EXPECT_FALSE(sl::parse_bus_load_line("L"));
    EXPECT_FALSE(sl::parse_bus_load_line("Lx"));
    EXPECT_FALSE(sl::parse_bus_load_line("L2147483648"));
    // The echo marker must be exactly three characters after 'M', read as hex; "0x5" reads as 5.
    EXPECT_EQ(sl::parse_echo_marker_line("M1A3"), 0x1A3);
    EXPECT_EQ(sl::parse_echo_marker_line("M0x5"), 5);
    EXPECT_FALSE(sl::parse_echo_marker_line("M1A"));
    EXPECT_FALSE(sl::parse_echo_marker_line("M1A3F"));
    EXPECT_FALSE(sl::parse_echo_marker_line("Mxyz"));
}

// Lines are sorted by their first character, and a bare CR counts as a reply. A leading LF makes
// the line other, even when a frame follows it.
TEST(SlcanReplies, LineKinds) {
    using K = sl::LineKind;
    const std::vector<std::pair<std::string_view, K>> cases{
        {"t1230\r", K::frame}, {"B0000000100\r", K::frame}, {"EAB0A0203\r", K::error_report},
        {">hi\r", K::debug},   {"L42\r", K::bus_load},        {"M1A3\r", K::echo_marker},
        {"#\r", K::reply},     {"#2\r", K::reply},            {"+Slcan:1\r", K::reply},
        {"\r", K::reply},      {"\nt1230\r", K::other},       {"z\r", K::other}};
    for (auto [line, kind] : cases) EXPECT_EQ(sl::classify_line(line), kind) << line;
}

// The splitter keeps partial input across feeds and hands each line on, CR included, only once its
// CR arrives.
TEST(SlcanSplitter, PiecesOverflowAndStop) {
    sl::LineSplitter splitter;
    std::vector<std::string> lines;
    auto collect = [&](std::string_view l) {
        lines.emplace_back(l);
        return true;
    };
    auto feed = [&](std::string_view s) {
        splitter.feed({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}, collect);
    };
    feed("t123");
    feed("2AA");
    EXPECT_TRUE(lines.empty());
    feed("BB\rt12");
    feed("30\r");
    EXPECT_EQ(lines, (std::vector<std::string>{"t1232AABB\r", "t1230\r"}));

    // A line of exactly the limit (CR included) still passes.
    lines.clear();
    // kMaxLineLength counts the CR, so 1 less than the limit in characters plus the CR exactly
    // fits.
    feed(std::string(sl::kMaxLineLength - 1, 'x') + "\r");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].size(), sl::kMaxLineLength);

    // After an overflow everything up to and including the next CR is dropped.
    lines.clear();
    // The 300 x's overflow the limit, and dropping lasts until the first CR, so "t1230\r" is lost
    // as well.
    feed(std::string(300, 'x') + "t1230\r" + "t1231AA\r");
    EXPECT_EQ(lines, (std::vector<std::string>{"t1231AA\r"}));

    // The same when lines are split across feeds: a full-length line in two,
    // then an overflow that arrives in three feeds.
    lines.clear();
    const std::string full = std::string(sl::kMaxLineLength - 1, 'y') + "\r";
    feed(full.substr(0, 100));
    feed(full.substr(100));
    // The overflow state carries across feeds: 300 x's arrive in two feeds, and "t1230" stays
    // dropped until its CR comes in the next feed.
    feed(std::string(200, 'x'));
    feed(std::string(100, 'x') + "t12");
    feed("30\rt1232AABB\r");
    EXPECT_EQ(lines, (std::vector<std::string>{full, "t1232AABB\r"}));

    // on_line returning false stops the feed at once.
    lines.clear();
    std::string two = "t1230\rt1231AA\r";
    // The callback refuses after the first line, so the second line in the same buffer is never
    // handed on.
    splitter.feed({reinterpret_cast<const std::uint8_t*>(two.data()), two.size()}, [&](std::string_view l) {
        lines.emplace_back(l);
        return false;
    });
    EXPECT_EQ(lines, (std::vector<std::string>{"t1230\r"}));
}
