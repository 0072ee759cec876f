// slcan_test_bytes.hpp: payloads and their hex text for the SLCAN tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace slcan_test {

// n bytes counting up from `first` (wrapping at 256): seq(3, 0xFE) = FE FF 00.
inline std::vector<std::uint8_t> seq(std::size_t n, std::uint8_t first = 1) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(first + i);
    return v;
}

// Upper-case hex pairs without separators, as frame lines carry data: "11AB".
inline std::string hex(const std::vector<std::uint8_t>& v) {
    static const char* d = "0123456789ABCDEF";
    std::string s;
    for (auto b : v) {
        s.push_back(d[b >> 4]);
        s.push_back(d[b & 15]);
    }
    return s;
}

}  // namespace slcan_test
