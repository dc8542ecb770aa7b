#pragma once
// File-type identification over libmagic with the compiled database built into the library.
// - The database is inflated once per process while any reference is held (one per flexproc
//   state) and freed with the last one; each generation of it has its own number.
// - Each thread opens its own libmagic handle over the shared, read-only database on first
//   use. The handle records the generation it loaded and is reopened when that generation is
//   gone; a thread that ends closes its handle, and so does the thread that releases a
//   reference. Identification itself takes no lock.
// - Result codes of acquire: 0 success, 4 when the thread-slot index or the buffer cannot be
//   had, 6 when inflating fails. A release without a reference frees nothing.
// - Identify answers a text that belongs to libmagic and lives until the next call on the same
//   thread (callers copy it); null without a database or when libmagic has no answer.

#include <cstddef>

int flexproc_magic_acquire();
void flexproc_magic_release();
const char *flexproc_magic_identify(const void *bytes, size_t length);
