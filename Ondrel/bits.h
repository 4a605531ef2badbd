// A double's IEEE-754 bit pattern and back: how results are compared when
// they must be the same to the last bit (NaNs included, -0.0 told from 0.0).
#pragma once

#include <cstdint>
#include <cstring>

inline std::uint64_t bitsOf(double x) {
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return bits;
}

inline double fromBits(std::uint64_t bits) {
    double x;
    std::memcpy(&x, &bits, sizeof x);
    return x;
}
