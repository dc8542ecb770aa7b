#pragma once
// Checked conversion of text to 32-bit numbers, as strtoll/strtoull read it under the C locale:
// leading space (" \t\n\v\f\r"), an optional sign, then digits of the base (0: "0x" or "0X"
// gives 16, a leading "0" 8, else 10; base 16 also takes the "0x" prefix). Text after the
// number is not checked.
// - 0 with the value in *out; errno gets back its value from before the call.
// - -1 with *out = 0 and errno 34 when the value lies outside the type's range (also when it
//   overflows 64 bits), errno 22 when no digit was read, the base is not 0 or 2 to 36, or an
//   argument is null (out untouched when null).
// - vq_strtou32 negates a number after "-" in 64 bits, as strtoull does, so "-" fails with 34
//   unless the value is 0.

#include <cstdint>

int vq_strtoi32(const char *text, int base, int32_t *out);
int vq_strtou32(const char *text, int base, uint32_t *out);
