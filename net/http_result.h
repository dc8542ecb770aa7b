#pragma once
// The HTTP layer's results, which transfer callbacks also return.

#include <cstdint>

enum http_result : int32_t {
    HTTP_SENT = 0,
    HTTP_FAILED = 1,
    HTTP_REFUSED = 2,  // HTTP 401, 403 or 407
    HTTP_TIMED_OUT = 28,
};

// The HTTP code reported beside HTTP_TIMED_OUT.
constexpr int32_t HTTP_CODE_TIMED_OUT = 9999;
