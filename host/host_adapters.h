#pragma once
// One adapter per host service: the rest of the engine never reads a service table itself.
// - Each adapter picks the slot of the service in the table of the interface version in force
//   (10 to 12 share one layout, 13 and 14 have their own) and passes the handle and arguments
//   through unchanged. Where the layout has no such service, or the host left the slot null,
//   the adapter calls nothing and answers the fallback its comment gives (null for a pointer,
//   0 for a number unless said otherwise).
// - Before any boot (version 10) every slot is empty, so every adapter answers its fallback.
// - Versions 13 and 14 hand over the raw message in a record; a null record or a record with
//   null data is an empty message. The body is found by a scan of the header block, whose
//   result is cached per message in a malloc'd u64 cell that the host's user-data slot keeps
//   from the first body request to host_body_offset_release. A cached offset beyond the
//   message is not trusted: it is computed again.
// - Texts, arrays and records the host returns are the host's and are handed out as they are;
//   callers treat a null text as an absent field.
// - Thread rules: any thread may call any adapter; the per-message cell belongs to the message
//   handle, which one thread scores at a time.

#include <cstdint>

#include "include/tarvik.h"

// Nonzero when the message has an SMTP envelope.
int host_env_present(void *msg);
// Version 14: gives the host a decoded envelope and returns its answer; 0 elsewhere.
int host_env_set(void *msg, void *envelope);
const char *host_env_client_name(void *msg);
// A sockaddr_in for family HOST_AF_INET, a sockaddr_in6 for HOST_AF_INET6.
const struct sockaddr *host_env_client_addr(void *msg);
// HOST_AF_INET or HOST_AF_INET6 (a native Linux AF_INET6, 10, is answered as 23); HOST_AF_INET
// for versions 10 to 12 and when the slot is empty. Other answers are passed on unchanged.
int host_env_family(void *msg);
const char *host_env_helo(void *msg);
const char *host_env_mail_from(void *msg);
// Null-terminated array of recipient texts, or null.
const char **host_env_rcpts(void *msg);
// 0 for versions 10 to 12.
int host_env_rcpt_count(void *msg);

// Start of the whole raw message, or null.
const char *host_msg_data(void *msg);
// Its size; 0 when there is no data.
uint64_t host_msg_size(void *msg);
// Start of the body (after the header block), or null when there is no message.
const char *host_msg_body(void *msg);
// Length of the body; 0 when there is no body.
uint64_t host_msg_body_len(void *msg);
// Versions 13 and 14: the record's header edits and their count, as the host gave them (a
// null array gives count 0). Null and 0 elsewhere. Outputs may be null.
void host_msg_header_edits(void *msg, const host_header_edit_t **edits, uint32_t *count);

// Version 14 only; nothing elsewhere.
void host_kv_add(void *kv, const char *key, const char *value, uint32_t value_length);
// Version 14: the host's iterator; null elsewhere.
void *host_kv_iter_begin(void *kv);
// One (key, value, length) triple; null, null and 0 when there is no service or no iterator.
// Outputs may be null.
void host_kv_iter_next(void *iterator, const char **key, const char **value, uint32_t *value_length);
// Nonzero when no pair is left; 1 when there is no service or no iterator (a null iterator is
// one that begin did not make).
int host_kv_iter_done(void *iterator);
void host_kv_iter_free(void *iterator);

// The body-offset cell of a version-13 (resp. 14) message: made, filled and handed to the host
// on the first call, read back from the user-data slot afterwards (recomputed when its offset
// lies beyond the message). Null when that version is not in force, when the message has no
// data, when the host lacks one of the two user-data slots (nothing can be cached) or when the
// cell cannot be allocated; the body adapters then compute the offset for that call alone.
uint64_t *host_body_offset_v13(void *msg);
uint64_t *host_body_offset_v14(void *msg);
// Frees the message's cell (if any) and clears its user data; nothing for versions 10 to 12.
void host_body_offset_release(void *msg);

// Kept for callers that hand message data and recipient arrays back; no interface version has
// a service for them, so they do nothing.
void host_msg_data_release(const char *data);
void host_env_rcpts_release(const char **recipients);
