#pragma once
// The one worker behind the message, content, sender and features exports, and the feature
// list builder.
// - score_message_common pins the configuration for the whole call, scores into a record of
//   its own and fills each output whose pointer is given (features only with a count pointer
//   too). Outputs that cannot be allocated are stored as null. Always 0.
// - The outbreak filter is fed only once VQ_Tarv_FXM_Init made its mediator; until the
//   mediator exists no raw message is queued or handed back. With a score pointer and a raw
//   message, a message the filter must not see ("enable flurrix" off, live signature checking
//   on, a whitelist entry, no hits) goes straight back through the release callback.

#include <cstdint>

#include "include/tarvik.h"

struct msgstats_hit;
struct pinnix_context_set;

enum : uint32_t {
    SCORE_COUNTER_SCORE = 23,
    SCORE_COUNTER_MESSAGE = 24,
    SCORE_COUNTER_CONTENT = 25,
    SCORE_COUNTER_SENDER = 26,
    SCORE_COUNTER_FEATURES = 36,
};

constexpr uint64_t SCORE_FEATURES_ENGINE_MASK = 0x10080;  // whiplash and splash
constexpr uint32_t SCORE_OPTION_NO_TRACKING = 1;
constexpr int SCORE_CODE_BAD_CONTEXT = 2912;

int score_message_common(uint32_t mode, const char *context, void *kv, const uint64_t *engine_mask,
                         uint32_t options, void *message, const char *raw, uint32_t raw_length,
                         int32_t threshold, int *score, char **header, VQ_Tarv_Feature **features,
                         unsigned *feature_count, VQ_Tarv_Result **result, int count_in_statistics);

// A new context set from a ','-separated text: null when a field is refused (or no memory).
pinnix_context_set *score_context_from_text(const char *text);

// Appends one feature {is_ip, copy of the source text} per hit whose engine bit is in the mask
// and that has a source. False when memory ran out (what was appended stays).
bool result_collect_hit_texts(const msgstats_hit *hits, uint32_t hit_count, uint64_t engine_mask,
                              VQ_Tarv_Feature **array, unsigned *count);
