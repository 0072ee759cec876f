// motorbus_frame_fuzz.cpp: arbitrary bytes through the motor bus frame search and
// reply recognition. Every result must stay inside the input, account for
// every frame head, and never crash or hang.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "motorbus/frame.hpp"
#include "motorbus/frame_search.hpp"
#include "motorbus/reply.hpp"

namespace mb = hand::motorbus;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

bool head_at(std::span<const std::uint8_t> b, std::size_t p) {
    return p + 4 <= b.size() && std::memcmp(b.data() + p, mb::kFrameHead.data(), 4) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> buffer(data, size);

    std::size_t heads = 0;
    for (std::size_t p = 0; p + 4 <= size; ++p) heads += head_at(buffer, p);

    mb::FrameCut cut = mb::cut_frames(buffer);
    check(cut.no_head == (heads == 0));
    check(cut.keep_from <= size);
    // Every head starts a frame or a dropped segment, or lies inside a frame
    // (payload) or in the kept tail; the stray bytes behind a frame are
    // dropped too but begin at no head. Frames never overlap.
    std::size_t accounted = 0;
    for (std::size_t i = 0; i < cut.frames.size(); ++i) {
        std::size_t f = cut.frames[i];
        check(f + mb::kFrameSize <= size && head_at(buffer, f));
        check(i == 0 || f >= cut.frames[i - 1] + mb::kFrameSize);
        if (!cut.no_head) check(f + mb::kFrameSize <= cut.keep_from);
        auto header = mb::decode_reply_header(buffer.subspan(f, mb::kFrameSize));
        check(header.has_value());
    }
    auto inside_frame = [&](std::size_t p) {
        for (std::size_t f : cut.frames)
            if (f <= p && p < f + mb::kFrameSize) return true;
        return false;
    };
    for (auto [begin, end] : cut.dropped) {
        check(begin < end && end <= size);
        if (head_at(buffer, begin)) {
            check(end - begin != mb::kFrameSize);
            ++accounted;
        } else {
            bool behind_frame = false;
            for (std::size_t f : cut.frames) behind_frame |= f + mb::kFrameSize == begin;
            check(behind_frame);
        }
    }
    for (std::size_t p = 0; p + 4 <= size; ++p)
        if (head_at(buffer, p) && (inside_frame(p) || p >= cut.keep_from)) ++accounted;
    check(cut.no_head || accounted == heads);

    auto first = mb::find_head(buffer);
    check(first.has_value() == (heads > 0));
    if (first) check(head_at(buffer, *first));
    for (std::size_t from : {std::size_t(0), size / 2, size}) {
        auto last = mb::find_last_head(buffer, from);
        if (last) check(*last >= from && head_at(buffer, *last));
    }
    (void)mb::decode_reply_header(buffer);
    return 0;
}
