// numpy's default float formatting for short vectors: the shortest round-trip
// digits cut at 8 fractional (or mantissa) digits, trailing zeros trimmed,
// then padded to a common width, in positional or scientific form by numpy's
// rule (a non-zero magnitude below 1e-4 or from 1e8 up, or a range above 1000).
#include "kinematics/vh/array_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace hand::kin::vh {

namespace {

constexpr int kPrecision = 8;
constexpr std::size_t kMaxEntries = 4;
constexpr std::size_t kLineWidth = 75;

// Decimal digits and exponent of |x|: |x| = d0.d1d2... * 10^exponent.
struct Digits {
    std::string digits;
    int exponent = 0;
};

Digits shortest_digits(double x) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, std::abs(x), std::chars_format::scientific);
    std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
    Digits d;
    const std::size_t e = s.find('e');
    for (char c : s.substr(0, e))
        if (c != '.') d.digits.push_back(c);
    d.exponent = std::atoi(std::string(s.substr(e + 1)).c_str());
    return d;
}

// Digits of |x| rounded exactly (ties to even) by printf, as numpy's Dragon4
// rounds a value whose shortest form is longer than the precision.
Digits rounded_digits(double x, bool scientific) {
    char buf[512];
    std::snprintf(buf, sizeof buf, scientific ? "%.*e" : "%.*f", kPrecision, std::abs(x));
    std::string_view s(buf);
    Digits d;
    if (scientific) {
        const std::size_t e = s.find('e');
        for (char c : s.substr(0, e))
            if (c != '.') d.digits.push_back(c);
        d.exponent = std::atoi(std::string(s.substr(e + 1)).c_str());
    } else {
        const std::size_t dot = s.find('.');
        std::string all;
        for (char c : s)
            if (c != '.') all.push_back(c);
        const std::size_t first = all.find_first_not_of('0');
        if (first == std::string::npos) return {"0", 0};
        d.digits = all.substr(first);
        d.exponent = static_cast<int>(dot) - 1 - static_cast<int>(first);
    }
    while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
    return d;
}

struct NumberText {
    std::string integer;   // with its sign
    std::string fraction;  // trailing zeros trimmed
    std::string exponent;  // scientific only: digits without sign
    bool exponent_negative = false;
};

NumberText positional(double x) {
    Digits d = shortest_digits(x);
    const int frac_len = std::max(0, static_cast<int>(d.digits.size()) - (d.exponent + 1));
    if (frac_len > kPrecision) d = rounded_digits(x, false);
    NumberText p;
    if (std::signbit(x)) p.integer.push_back('-');
    if (d.digits == "0") {
        p.integer += "0";
        return p;
    }
    if (d.exponent >= 0) {
        std::string digits = d.digits;
        if (static_cast<int>(digits.size()) < d.exponent + 1) digits.resize(d.exponent + 1, '0');
        p.integer += digits.substr(0, d.exponent + 1);
        p.fraction = digits.substr(d.exponent + 1);
    } else {
        p.integer += "0";
        p.fraction.assign(static_cast<std::size_t>(-d.exponent - 1), '0');
        p.fraction.append(d.digits);
    }
    while (!p.fraction.empty() && p.fraction.back() == '0') p.fraction.pop_back();
    return p;
}

NumberText scientific(double x) {
    Digits d = shortest_digits(x);
    if (static_cast<int>(d.digits.size()) - 1 > kPrecision) d = rounded_digits(x, true);
    NumberText p;
    if (std::signbit(x)) p.integer.push_back('-');
    p.integer += d.digits.substr(0, 1);
    p.fraction = d.digits.substr(1);
    while (!p.fraction.empty() && p.fraction.back() == '0') p.fraction.pop_back();
    int e = d.digits == "0" ? 0 : d.exponent;
    p.exponent_negative = e < 0;
    p.exponent = std::to_string(std::abs(e));
    return p;
}

}  // namespace

std::optional<std::string> numpy_vector_text(std::span<const double> values) {
    if (values.empty() || values.size() > kMaxEntries) return std::nullopt;
    double max_val = 0, min_val = 0;
    bool any_nonzero = false;
    for (double v : values) {
        if (!std::isfinite(v)) return std::nullopt;
        if (v == 0) continue;
        const double a = std::abs(v);
        if (!any_nonzero) max_val = min_val = a, any_nonzero = true;
        max_val = std::max(max_val, a);
        min_val = std::min(min_val, a);
    }
    const bool exp_format =
        any_nonzero && (max_val >= 1e8 || min_val < 0.0001 || max_val / min_val > 1000.0);

    std::vector<NumberText> texts;
    texts.reserve(values.size());
    std::size_t pad_left = 0, pad_right = 0, exp_size = 0;
    for (double v : values) {
        texts.push_back(exp_format ? scientific(v) : positional(v));
        pad_left = std::max(pad_left, texts.back().integer.size());
        pad_right = std::max(pad_right, texts.back().fraction.size());
        exp_size = std::max(exp_size, texts.back().exponent.size());
    }
    exp_size = std::max<std::size_t>(exp_size, 2);

    std::string out = "[";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const NumberText& p = texts[i];
        if (i) out += ' ';
        out.append(pad_left - p.integer.size(), ' ');
        out += p.integer;
        out += '.';
        out += p.fraction;
        if (exp_format) {
            // Scientific entries share one mantissa length, zero-filled.
            out.append(pad_right - p.fraction.size(), '0');
            out += p.exponent_negative ? "e-" : "e+";
            out.append(exp_size - p.exponent.size(), '0');
            out += p.exponent;
        } else {
            out.append(pad_right - p.fraction.size(), ' ');
        }
    }
    out += ']';
    // numpy would wrap a line this long; leave such texts to numpy.
    if (out.size() > kLineWidth - 1) return std::nullopt;
    return out;
}

}  // namespace hand::kin::vh
