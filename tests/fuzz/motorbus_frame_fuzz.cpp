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
    // Every head is a frame, a dropped segment or the kept tail; the stray
    // bytes behind a rescued frame are dropped too but begin at no head.
    std::size_t accounted = cut.frames.size();
    for (std::size_t f : cut.frames) {
        check(f + mb::kFrameSize <= size && head_at(buffer, f));
        auto header = mb::decode_reply_header(buffer.subspan(f, mb::kFrameSize));
        check(header.has_value());
    }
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
    if (!cut.no_head && cut.keep_from < size && head_at(buffer, cut.keep_from)) ++accounted;
    check(accounted == heads);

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
