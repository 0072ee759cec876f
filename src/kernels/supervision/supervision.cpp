// supervision/supervision.cpp: see supervision.hpp.
#include "supervision/supervision.hpp"

#include <algorithm>

namespace hand::supervision {

namespace {

// Each side's finger count and first status and angle CAN id; finger i gets the first id plus i.
struct SideIds {
    std::string_view side;
    int fingers;
    int first_status_id;
    int first_angle_id;
};

// "double" starts at the right side's ids with ten fingers, so its status ids run 0x101..0x10A and
// also cover the left side's.
constexpr std::array<SideIds, 3> kSides{{
    {"right", 5, 0x101, 11},
    {"left", 5, 0x106, 16},
    {"double", 10, 0x101, 11},
}};

}  // namespace

std::optional<std::map<int, int>> can_id_table(std::string_view side, IdKind kind) {
    for (const SideIds& entry : kSides) {
        if (entry.side != side) continue;
        int first = kind == IdKind::status ? entry.first_status_id : entry.first_angle_id;
        std::map<int, int> table;
        for (int finger = 0; finger < entry.fingers; ++finger) table.emplace(finger, first + finger);
        return table;
    }
    return std::nullopt;
}

int health_score(const HealthCounts& c) {
    // Worked example: 5 fingers, 4 ready, 1 error, 2 warnings gives 100 - 10 - 20 - 10 = 60.
    std::int64_t score = 100;
    if (c.ready_fingers < c.fingers) score -= (c.fingers - c.ready_fingers) * 10;
    score -= c.active_errors * 20;
    score -= c.active_warnings * 5;
    return int(std::clamp<std::int64_t>(score, 0, 100));
}

std::string upper_hex(std::int64_t value) {
    static constexpr char digits[] = "0123456789ABCDEF";
    bool negative = value < 0;
    // Negating in unsigned arithmetic gives the magnitude even for the most negative int64 value.
    std::uint64_t rest = negative ? std::uint64_t(0) - std::uint64_t(value) : std::uint64_t(value);
    std::string out;
    do {
        out.push_back(digits[rest & 0xF]);
        rest >>= 4;
    } while (rest);
    // Digits come out least significant first, so the sign goes last and the reverse puts it in
    // front: -26 builds "A1-", then "-1A".
    if (negative) out.push_back('-');
    std::reverse(out.begin(), out.end());
    return out;
}

}  // namespace hand::supervision
