#pragma once
// The statistics log ring: the most recent serious log lines (EMERG to WARNING), carried by the
// next statistics report.
// - Lines are the log core's malloc'd blocks, taken over by stats_log_ring_add: kept in a slot
//   or freed. The ring holds "max stats log messages" slots of the calling thread's pinned
//   configuration, read when the slot array is made (the first line after an emptying); 0 keeps
//   nothing new. When full, the oldest line is overwritten.
// - A thread that logs a warning while it is adding a line (the add's own work) has that line
//   dropped: a thread-local guard, so threads adding at once never take it from each other.
// - Locks: one mutex over the slots, made once and never destroyed, so a warning logged after
//   stats_log_ring_free finds a usable (empty) ring. Every function may run on any thread.

struct vq_strbuilder;

// Empties the ring (its lines are freed) and makes the lock on first use. The bootstrap runs
// it before anything may log a warning.
void stats_log_ring_init();
// Takes ownership of line (null is ignored).
void stats_log_ring_add(char *line);
// Appends every line, oldest first, each followed by "\n", then frees them and the slot array.
// A ring without lines is left alone. False when the builder could not take every line (the
// ring is emptied all the same).
bool stats_log_ring_drain(vq_strbuilder *out);
// Frees every line and the slot array.
void stats_log_ring_free();
