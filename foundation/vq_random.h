#pragma once
// The 48-bit linear congruential generator X = (0x5DEECE66D * X + 0xB) mod 2^48 on a state of
// three 16-bit words owned by the caller, x0 least significant (the layout of nrand48).
// A state shared between threads is guarded by its owner's lock.

#include <cstdint>

// Seeds state with x0 = bits 16 to 31 of the time in seconds, x1 = its bits 0 to 15 and x2 =
// the low 16 bits of the process id.
void vq_rand48_seed(uint16_t state[3], int64_t time_seconds, uint32_t pid);
// Steps the generator; X / 2^48, in [0, 1).
double vq_rand48_double(uint16_t state[3]);
// Steps the generator; the top 31 bits of X (X >> 17), 0 to 0x7FFFFFFF.
int32_t vq_rand48_u31(uint16_t state[3]);
