// empty_init and the 101 msgscore checks, expanded from one definition.
#include "config/cfg_pin.h"
#include "host/host_log.h"
#include "include/tarvik_checks.h"

namespace {

constexpr int kCodeNoScore = 2262;

// Compares with the score that single_gene's run left in this thread's pin, so that check has to
// run first, on the same thread. A missing score is logged and counts as no match, even for 0.
bool pinned_score_is(int expected) {
    int score = 0;
    if (!cfg_pin_score(&score)) {
        log_message(HOST_LOG_CRIT, "CORE", kCodeNoScore, "Could not access message score");
        return false;
    }
    return score == expected;
}

}  // namespace

namespace empty_init {
const check_config_t config = {3, 0, 0, 0};
bool init(const char *) noexcept {
    return true;
}
bool run(void *) noexcept {
    return false;
}
bool shutdown() noexcept {
    return true;
}
}  // namespace empty_init

// The number lands both in the last config field and in the comparison. With a pinned score of 73,
// only msgscore_73 reports true; the message argument is ignored because scoring is already done.
#define DEFINE_MSGSCORE(n)                          \
    namespace msgscore_##n {                        \
        const check_config_t config = {3, 0, 0, n}; \
        bool init(const char *) noexcept {          \
            return true;                            \
        }                                           \
        bool run(void *) noexcept {                 \
            return pinned_score_is(n);              \
        }                                           \
        bool shutdown() noexcept {                  \
            return true;                            \
        }                                           \
    }

TARVIK_MSGSCORE_FOR_EACH(DEFINE_MSGSCORE)
