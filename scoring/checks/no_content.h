#pragma once
// The no-content check: a message with no Subject header (or a subject of at most one
// character) and at most one non-blank body byte is empty.
// - The callback counts every empty message of whole-message, message or content scoring
//   (empty_messages) and, with "consider empty messages spam" in the pinned configuration and
//   no final verdict yet, marks it (empty_spam, "nc=1") and scores it 100 with a final verdict
//   unless the message is overridably whitelisted.
// - It keeps no state and reads only the record, the message and the pin, so it runs on any
//   scoring thread. The body scan stops at the second visible byte and the header walk at the
//   end of the header block.

#include <cstdint>

struct VQ_Tarv_MsgStats;

void no_content_check(void *message, VQ_Tarv_MsgStats *record);
// The rule alone: the whole message (for its header block) and the body the host hands out;
// either may be null.
bool no_content_empty(const char *data, uint64_t size, const char *body, uint64_t body_length);
