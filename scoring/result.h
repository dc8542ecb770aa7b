#pragma once
// The result object handed to the host beside the score (VQ_Tarv_Result, include/tarvik.h):
// attributes, signature records and the output data of rule scripts.
// - result_build pins the configuration for its duration and reads the category names from
//   the signature data in force; it takes the record's output data (the field becomes null).
//   Null only when the result itself cannot be allocated; an attribute or record that cannot
//   be allocated is left out.
// - The host owns a result once it has it; the engine never touches it again.

#include <cstdint>

#include "include/tarvik.h"

struct VQ_Tarv_MsgStats;

enum : int32_t {
    RESULT_ATTR_CATEGORY_PAIR = 1,
    RESULT_ATTR_RESCAN = 2,
    RESULT_ATTR_BULK_SENDER = 3,
    RESULT_ATTR_CONTENT_CATEGORY = 4,
    RESULT_ATTR_WHITELIST_ENTRY = 5,
    RESULT_ATTR_AWL_ENTRY = 6,
    RESULT_ATTR_PRECEDENCE_ORDER = 7,
    RESULT_ATTR_CONTEXT_ATTRIBUTE = 8,
};

VQ_Tarv_Result *result_build(VQ_Tarv_MsgStats *record);
