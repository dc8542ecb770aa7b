/*
 * Advances a caller-owned 48-bit state through step, from which both draws take their value, so
 * either kind of draw moves the same sequence on.
 */
#include "foundation/vq_random.h"

#include <cmath>

namespace {

constexpr uint64_t kMultiplier = 0x5DEECE66DULL;
constexpr uint64_t kAddend = 0xB;
constexpr uint64_t kMask = (1ULL << 48) - 1;

uint64_t step(uint16_t state[3]) {
    uint64_t x = static_cast<uint64_t>(state[0]) | static_cast<uint64_t>(state[1]) << 16 |
                 static_cast<uint64_t>(state[2]) << 32;
    // The product may wrap at 64 bits without harm: 2^48 divides 2^64, so the low 48 bits kept by
    // the mask are still exact.
    x = (kMultiplier * x + kAddend) & kMask;
    state[0] = static_cast<uint16_t>(x);
    state[1] = static_cast<uint16_t>(x >> 16);
    state[2] = static_cast<uint16_t>(x >> 32);
    return x;
}

}  // namespace

void vq_rand48_seed(uint16_t state[3], int64_t time_seconds, uint32_t pid) {
    auto t = static_cast<uint64_t>(time_seconds);
    state[0] = static_cast<uint16_t>(t >> 16);
    state[1] = static_cast<uint16_t>(t);
    state[2] = static_cast<uint16_t>(pid);
}

double vq_rand48_double(uint16_t state[3]) {
    // Exact: X has 48 bits, a double 53.
    return std::ldexp(static_cast<double>(step(state)), -48);
}

int32_t vq_rand48_u31(uint16_t state[3]) {
    return static_cast<int32_t>(step(state) >> 17);
}
