#pragma once
// Counting semaphore handles (maximum count 0x7FFFFFFF). Results: 0 success, 1 failure.
// Any thread may post; a null handle fails.

#include <cstdint>

#include "foundation/platform/vq_sys_sync.h"

typedef vq_semaphore *vq_sem;

// Makes a semaphore with the initial count (0 to 0x7FFFFFFF) into *sem; *sem is null on failure.
int vq_sem_init(vq_sem *sem, int32_t initial);
// Adds one; 1 when the count is at its maximum.
int vq_sem_post(vq_sem sem);
// Takes one without waiting: 0 when taken, 1 when the count was 0.
int vq_sem_trywait(vq_sem sem);
// The current count into *count.
int vq_sem_getvalue(vq_sem sem, int32_t *count);
// Closes the handle; null is allowed.
void vq_sem_destroy(vq_sem sem);
