// tests/native/motorbus_test.cpp: the motor bus kernels: frame search over a
// receive buffer and reply recognition, checked against a plain reference.
#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <random>
#include <vector>

#include "motorbus/frame.hpp"
#include "motorbus/frame_search.hpp"
#include "motorbus/reply.hpp"

namespace mb = hand::motorbus;
using Bytes = std::vector<std::uint8_t>;

namespace {

const mb::Crc16Table& table() {
    static const mb::Crc16Table t = mb::make_crc16_table();
    return t;
}

Bytes frame(std::uint32_t can_id, Bytes data = {}) { return mb::build_frame(can_id, data, table()); }

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes first(const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + long(n)); }

// The frame with one CRC bit flipped.
Bytes bad_crc(Bytes f) {
    f[16] ^= 0x01;
    return f;
}

// The frame without its byte at `index` (line noise ate it).
Bytes without(Bytes f, std::size_t index) {
    f.erase(f.begin() + long(index));
    return f;
}

// An information-01 reply whose payload holds the frame head: angle raw
// 0xAA55 and bus voltage 40 V (raw 0x1400) put 55 AA 00 14 at offset 12.
Bytes head_in_payload(std::uint8_t device) {
    return frame(0x00010000u | (std::uint32_t(device) << 8) | 0xA0, {1, 0, 123, 75, 0x55, 0xAA, 0x00, 0x14});
}

// Head offsets found byte by byte, the obvious way.
std::vector<std::size_t> naive_heads(const Bytes& b) {
    std::vector<std::size_t> heads;
    for (std::size_t p = 0; p + 4 <= b.size(); ++p)
        if (b[p] == 0x55 && b[p + 1] == 0xAA && b[p + 2] == 0x00 && b[p + 3] == 0x14) heads.push_back(p);
    return heads;
}

}  // namespace

TEST(FrameSearch, FindsHeads) {
    Bytes b = join({{1, 0x55, 0x55}, frame(1), {0x55, 0xAA, 0x00}});
    EXPECT_EQ(mb::find_head(b), 3u);
    EXPECT_EQ(mb::find_head(b, 4), std::nullopt);
    EXPECT_EQ(mb::find_last_head(b, 0), 3u);
    EXPECT_EQ(mb::find_last_head(b, 4), std::nullopt);
    EXPECT_EQ(mb::find_head(Bytes{0x55, 0xAA, 0x00}), std::nullopt);
    EXPECT_EQ(mb::find_last_head(Bytes{}, 0), std::nullopt);
}

TEST(FrameSearch, CutsFrames) {
    Bytes f1 = frame(0x10100), f2 = frame(0x10200), f3 = frame(0x10300), p2 = head_in_payload(2);
    struct Case {
        Bytes buffer;
        std::vector<std::size_t> frames;
        std::size_t keep_from;
        bool no_head;
        std::size_t dropped;
    };
    const Case cases[] = {
        {{}, {}, 0, true, 0},
        {{1, 2, 3}, {}, 0, true, 0},
        {f1, {0}, 20, false, 0},
        {join({{9, 9}, f1, f2, {0x55, 0xAA}}), {2, 22}, 42, false, 0},
        {join({f1, {9}, first(f2, 1)}), {0}, 21, false, 0},
        {join({f1, first(f2, 8)}), {0}, 20, false, 0},
        {join({f1, Bytes(25, 7)}), {0}, 45, false, 0},
        {join({first(f1, 10), f2, f3}), {10, 30}, 50, false, 1},
        // A long segment: its first 20 bytes are a frame when their CRC is right.
        {join({f1, {9}, f2}), {0, 21}, 41, false, 1},
        {join({f1, Bytes(5, 7), f2}), {0, 25}, 45, false, 1},
        {join({bad_crc(f1), {9}, f2}), {21}, 41, false, 1},
        {join({bad_crc(f1), f2}), {0, 20}, 40, false, 0},  // exactly 20 bytes: delivered as is
        {bad_crc(f1), {0}, 20, false, 0},                  // so is a last one with nothing after it
        // A payload that holds the head: the CRC says the outer reading is the frame.
        {p2, {0}, 20, false, 0},
        {join({f1, p2, f3}), {0, 20, 40}, 60, false, 0},
        {first(p2, 16), {}, 0, false, 0},                   // incomplete: it waits, inner head and all
        {join({f1, first(p2, 19)}), {0}, 20, false, 0},
        // A frame cut short, the next one begun inside its 20 bytes: the CRC drops the cut one.
        {join({first(f1, 19), f2}), {19}, 39, false, 1},  // its CRC is whole, its tail is not
        {join({without(f1, 9), f2}), {19}, 39, false, 1},
        {join({first(f1, 10), p2}), {10}, 30, false, 1},
        {join({first(f1, 19), first(f2, 1)}), {}, 0, false, 0},   // the next head may still complete
        {join({without(f1, 9), first(f2, 1)}), {}, 0, false, 0},
        {join({first(f1, 17), first(f2, 3)}), {}, 0, false, 0},
        {join({bad_crc(f1), first(f2, 2)}), {}, 0, false, 0},     // ... or begin right after it
        {join({bad_crc(f1), Bytes{0x55, 0x13}}), {0}, 22, false, 0},  // it did not: unambiguous again
        {join({bad_crc(f1), Bytes{9, 0x55}}), {0}, 21, false, 0},     // a head two bytes on is no overlap
    };
    for (const Case& c : cases) {
        mb::FrameCut cut = mb::cut_frames(c.buffer);
        EXPECT_EQ(cut.frames, c.frames);
        EXPECT_EQ(cut.keep_from, c.keep_from);
        EXPECT_EQ(cut.no_head, c.no_head);
        EXPECT_EQ(cut.dropped.size(), c.dropped);
    }
}

// On random streams of frames, fragments and noise the cut accounts for every
// head: each head starts a frame, a dropped segment or lies inside a frame or
// in the kept tail; frames never overlap.
TEST(FrameSearch, RandomStreamsAgreeWithNaiveScan) {
    std::mt19937 rng(42);
    for (int round = 0; round < 2000; ++round) {
        Bytes b;
        int parts = int(rng() % 6);
        for (int i = 0; i < parts; ++i) {
            Bytes f = rng() % 4 ? frame(rng(), {std::uint8_t(rng()), std::uint8_t(rng())})
                                : head_in_payload(std::uint8_t(rng()));
            switch (rng() % 3) {
                case 0: b.insert(b.end(), f.begin(), f.end()); break;
                case 1: b.insert(b.end(), f.begin(), f.begin() + long(rng() % 20)); break;
                default: for (int k = int(rng() % 6); k > 0; --k) b.push_back(std::uint8_t(rng() % 4 ? 0x55 : rng()));
            }
        }
        std::vector<std::size_t> heads = naive_heads(b);
        mb::FrameCut cut = mb::cut_frames(b);
        ASSERT_EQ(cut.no_head, heads.empty());
        ASSERT_LE(cut.keep_from, b.size());
        for (std::size_t i = 0; i < cut.frames.size(); ++i) {
            ASSERT_LE(cut.frames[i] + mb::kFrameSize, b.size());
            if (i > 0) {
                ASSERT_GE(cut.frames[i], cut.frames[i - 1] + mb::kFrameSize);
            }
        }
        auto inside_frame = [&](std::size_t p) {
            return std::any_of(cut.frames.begin(), cut.frames.end(),
                               [&](std::size_t f) { return f < p && p < f + mb::kFrameSize; });
        };
        std::vector<std::size_t> starts = cut.frames;
        for (auto [begin, end] : cut.dropped) {
            // Either a segment from a head, or the stray bytes behind a frame.
            if (std::binary_search(heads.begin(), heads.end(), begin)) {
                starts.push_back(begin);
                ASSERT_NE(end - begin, mb::kFrameSize);
            } else {
                ASSERT_TRUE(begin >= mb::kFrameSize && std::find(cut.frames.begin(), cut.frames.end(),
                                                                 begin - mb::kFrameSize) != cut.frames.end());
            }
        }
        for (std::size_t h : heads)
            if (inside_frame(h) || (!cut.no_head && h >= cut.keep_from)) starts.push_back(h);
        std::sort(starts.begin(), starts.end());
        ASSERT_EQ(starts, heads);
    }
}

// Intact replies (some with the head in their payload) between frames cut
// short, read in random pieces as a serial line delivers them: each pass cuts
// what it can and keeps the rest for the next, as the receive buffer does.
// Every intact reply comes out exactly once, and nothing else does.
TEST(FrameSearch, IntactRepliesSurviveAnySplit) {
    std::mt19937 rng(7);
    for (int round = 0; round < 500; ++round) {
        Bytes stream;
        std::vector<Bytes> intact;
        for (int i = 0; i < 12; ++i) {
            Bytes f = rng() % 3 ? frame(0x00010000u | (std::uint32_t(rng() % 16) << 8) | 0xA0,
                                        {std::uint8_t(rng()), std::uint8_t(rng()), 0x55})
                                : head_in_payload(std::uint8_t(rng()));
            if (i > 0 && rng() % 3 == 0) {  // a frame cut short comes first: its end or some inner bytes lost
                Bytes cut_short = frame(0x10100 + rng() % 256, {std::uint8_t(rng())});
                for (std::size_t lost = 1 + rng() % 19; lost > 0; --lost) {
                    std::size_t at = rng() % 2 || cut_short.size() <= 4 ? cut_short.size() - 1
                                                                        : 4 + rng() % (cut_short.size() - 4);
                    cut_short.erase(cut_short.begin() + long(at));
                }
                stream.insert(stream.end(), cut_short.begin(), cut_short.end());
            }
            stream.insert(stream.end(), f.begin(), f.end());
            intact.push_back(f);
        }
        std::vector<Bytes> delivered;
        Bytes buffer;
        for (std::size_t at = 0; at < stream.size();) {
            std::size_t piece = std::min<std::size_t>(1 + rng() % 25, stream.size() - at);
            buffer.insert(buffer.end(), stream.begin() + long(at), stream.begin() + long(at + piece));
            at += piece;
            mb::FrameCut cut = mb::cut_frames(buffer);
            for (std::size_t f : cut.frames)
                delivered.emplace_back(buffer.begin() + long(f), buffer.begin() + long(f + mb::kFrameSize));
            buffer.erase(buffer.begin(), buffer.begin() + long(cut.keep_from));
        }
        ASSERT_EQ(delivered, intact) << "round " << round;
    }
}

TEST(Reply, RecognisesIdentifiers) {
    struct Case {
        std::uint32_t can_id;
        mb::ReplyKind kind;
        std::uint8_t device;
    };
    const Case cases[] = {
        {0x00010300, mb::ReplyKind::info01, 3}, {0xFF0C0755, mb::ReplyKind::info03, 7},
        {0x00110000, mb::ReplyKind::info04, 0}, {0x00180000, mb::ReplyKind::info05, 0},
        {0x00190000, mb::ReplyKind::info06, 0}, {0x00020000, mb::ReplyKind::info02, 0},
        {0x000000A0, mb::ReplyKind::config, 0}, {0x800000A0, mb::ReplyKind::config, 0},
        {0x000100A0, mb::ReplyKind::info01, 0}, {0x000801A0, mb::ReplyKind::none, 1},
        {0x00000001, mb::ReplyKind::none, 0},
    };
    for (const Case& c : cases) {
        auto header = mb::decode_reply_header(frame(c.can_id, {5, 2, 3}));
        ASSERT_TRUE(header);
        EXPECT_EQ(header->kind, c.kind) << std::hex << c.can_id;
        EXPECT_EQ(header->device_id, c.device);
        EXPECT_EQ(header->can_id, c.can_id);
        EXPECT_EQ(header->payload[0], 5);
        EXPECT_EQ(header->payload[2], 3);
    }
    Bytes short_frame = first(frame(0x10300), 19);
    EXPECT_FALSE(mb::decode_reply_header(short_frame));
    Bytes no_head = frame(0x10300);
    no_head[0] = 0x54;
    EXPECT_FALSE(mb::decode_reply_header(no_head));
}
