/*
 * Measures the cost of a lock and unlock pair on a mutex, a read lock pair on a shared read-write
 * lock with one and eight threads, and a retain and release pair on a reference count.
 */
#include <benchmark/benchmark.h>

#include "foundation/vq_mutex.h"
#include "foundation/vq_refcount.h"
#include "foundation/vq_rwmutex.h"

namespace {

void BM_MutexUncontended(benchmark::State &state) {
    vq_mutex m;
    vq_mutex_init_spin(&m);
    for (auto _ : state) {
        vq_mutex_lock(&m);
        benchmark::ClobberMemory();
        vq_mutex_unlock(&m);
    }
    vq_mutex_destroy(&m);
}
BENCHMARK(BM_MutexUncontended);

vq_rwmutex *shared_rwmutex() {
    // Initialisation of a function static runs once even when the benchmark threads arrive
    // together, so they all get the same ready lock.
    static vq_rwmutex *rw = [] {
        static vq_rwmutex lock;
        vq_rwmutex_init(&lock);
        return &lock;
    }();
    return rw;
}

void BM_RwmutexReadLock(benchmark::State &state) {
    vq_rwmutex *rw = shared_rwmutex();
    for (auto _ : state) {
        vq_rwmutex_rdlock(rw);
        benchmark::ClobberMemory();
        vq_rwmutex_unlock(rw);
    }
}
BENCHMARK(BM_RwmutexReadLock)->Threads(1)->Threads(8)->UseRealTime();

void BM_RefcountRetainRelease(benchmark::State &state) {
    vq_refcount rc;
    vq_refcount_init(&rc);
    for (auto _ : state) {
        // Retaining first keeps the count from falling below its starting value.
        vq_refcount_retain(&rc);
        benchmark::DoNotOptimize(vq_refcount_release(&rc));
    }
    vq_refcount_destroy(&rc);
}
BENCHMARK(BM_RefcountRetainRelease);

}  // namespace
