#pragma once
// Heap calls and bytes of the calling thread: the program's malloc, calloc, realloc and free
// forward to glibc's and count while a heap_counter is alive on that thread. Include it in one
// source file of a benchmark program only (it defines the malloc family); operator new reaches
// it through malloc. Sanitizer builds keep their own allocator and count nothing.

#include <cstddef>
#include <cstdint>

namespace heap_counter_detail {
struct Counts {
    uint64_t allocations;  // malloc, calloc and realloc calls
    uint64_t frees;        // free calls with a non-null pointer
    uint64_t bytes;        // bytes asked for by those allocations
    bool on;
};
inline constinit thread_local Counts t_counts{};
}  // namespace heap_counter_detail

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *p, size_t size);
void __libc_free(void *p);

void *malloc(size_t size) {
    heap_counter_detail::Counts &c = heap_counter_detail::t_counts;
    if (c.on) ++c.allocations, c.bytes += size;
    return __libc_malloc(size);
}
void *calloc(size_t count, size_t size) {
    heap_counter_detail::Counts &c = heap_counter_detail::t_counts;
    if (c.on) ++c.allocations, c.bytes += count * size;
    return __libc_calloc(count, size);
}
void *realloc(void *p, size_t size) {
    heap_counter_detail::Counts &c = heap_counter_detail::t_counts;
    if (c.on) ++c.allocations, c.bytes += size;
    return __libc_realloc(p, size);
}
void free(void *p) {
    heap_counter_detail::Counts &c = heap_counter_detail::t_counts;
    if (c.on && p) ++c.frees;
    __libc_free(p);
}
}
#endif

// Counts this thread's heap calls from construction until stop().
class heap_counter {
  public:
    heap_counter() {
        heap_counter_detail::t_counts = heap_counter_detail::Counts{};
        heap_counter_detail::t_counts.on = true;
    }
    ~heap_counter() { stop(); }
    heap_counter(const heap_counter &) = delete;
    heap_counter &operator=(const heap_counter &) = delete;
    void stop() { heap_counter_detail::t_counts.on = false; }
    uint64_t allocations() const { return heap_counter_detail::t_counts.allocations; }
    uint64_t frees() const { return heap_counter_detail::t_counts.frees; }
    uint64_t bytes() const { return heap_counter_detail::t_counts.bytes; }
};
