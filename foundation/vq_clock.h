#pragma once
// The engine's clock in whole seconds since 1970, with a seam through which tests set the time.
// - vq_clock_now reads the installed source, or the wall clock when none is installed.
// - vq_clock_set_source swaps the source atomically; readers on other threads see the new one
//   at their next read. Null restores the wall clock.
#include <cstdint>

typedef int64_t (*vq_clock_fn)();

int64_t vq_clock_now();
void vq_clock_set_source(vq_clock_fn source);
