#pragma once
// The engine as a set of plug-in checks for a check-pipeline host, and the host framework's
// manifest tables.
// - Every check is a C++ namespace exporting init (arguments) -> bool, run (message) -> bool,
//   shutdown () -> bool and the constant config record, under their ordinary C++ names
//   (no_content alone has no shutdown: a host calls shutdown only where it is exported). The
//   host calls init once per check (single_gene first: it brings the engine up), run for every
//   message, shutdown once. run answers true when the check matches the message.
// - single_gene::run scores the message and leaves the score in the calling thread's
//   configuration pin; msgscore_N::run, asked next on the same thread, matches when that score
//   is N. No check throws.
// - init and shutdown run on one host thread while nothing is scored; run may run on any
//   number of threads at once.
// - The manifest functions have C linkage, take nothing and return constant tables in the
//   engine's data, which neither the engine nor the host may change.

#include <stdint.h>

#ifndef __cplusplus
#error "tarvik_checks.h declares C++ namespaces"
#endif

#define TARVIK_CHECK_API __attribute__((visibility("default")))

// The exported description of a check: {3, 0, flag, number}. flag is 1 for checks that take
// part in scoring or content loading; number is N for msgscore_N, else 0.
struct check_config_t {
    uint32_t kind;
    uint32_t reserved;
    uint32_t flag;
    uint32_t number;
};

#define TARVIK_DECLARE_CHECK(name)                              \
    namespace name {                                            \
    TARVIK_CHECK_API bool init(const char *arguments) noexcept; \
    TARVIK_CHECK_API bool run(void *message) noexcept;          \
    TARVIK_CHECK_API bool shutdown() noexcept;                  \
    TARVIK_CHECK_API extern const check_config_t config;        \
    }

// X(n) for n = 0 to 100, in ascending order.
#define TARVIK_MSGSCORE_TENS(X, t) \
    X(t##0) X(t##1) X(t##2) X(t##3) X(t##4) X(t##5) X(t##6) X(t##7) X(t##8) X(t##9)
#define TARVIK_MSGSCORE_FOR_EACH(X)                                                      \
    TARVIK_MSGSCORE_TENS(X, )                                                            \
    TARVIK_MSGSCORE_TENS(X, 1) TARVIK_MSGSCORE_TENS(X, 2) TARVIK_MSGSCORE_TENS(X, 3)     \
        TARVIK_MSGSCORE_TENS(X, 4) TARVIK_MSGSCORE_TENS(X, 5) TARVIK_MSGSCORE_TENS(X, 6) \
            TARVIK_MSGSCORE_TENS(X, 7) TARVIK_MSGSCORE_TENS(X, 8) TARVIK_MSGSCORE_TENS(X, 9) X(100)

#define TARVIK_DECLARE_MSGSCORE(n) TARVIK_DECLARE_CHECK(msgscore_##n)

// Brings the engine up (init: the configuration directory), scores each message (run: always
// false) and takes the engine down (shutdown: false only when a listener could not be removed).
TARVIK_DECLARE_CHECK(single_gene)
// init and shutdown true, run false.
TARVIK_DECLARE_CHECK(empty_init)
// Starts content updates (init: the configuration directory; false when the initialisation
// budget ran out or the directory is null; a second init before shutdown changes nothing and
// answers as the first), run is false, shutdown stops the loader thread and tears the loader
// and the configuration engine down (after single_gene's shutdown).
TARVIK_DECLARE_CHECK(hotstuff_loader)
// The whitelist checks: init registers the check's callback (body_whitelist first: it defines
// the backend whitelist's source), run is false (the callback does the work before the
// analysis), shutdown removes the listener (header_whitelist last: it ends the local
// whitelist). init is false when the listener cannot be registered.
TARVIK_DECLARE_CHECK(body_whitelist)
TARVIK_DECLARE_CHECK(ip_whitelist)
TARVIK_DECLARE_CHECK(env_whitelist)
TARVIK_DECLARE_CHECK(header_whitelist)
// The one check without shutdown: its callback stays registered and it keeps no state.
namespace no_content {
TARVIK_CHECK_API bool init(const char *arguments) noexcept;
TARVIK_CHECK_API bool run(void *message) noexcept;
TARVIK_CHECK_API extern const check_config_t config;
}  // namespace no_content
// init and shutdown true; run true when the pinned score is N. A thread without a pin logs CRIT
// "CORE" 2262 and answers false.
TARVIK_MSGSCORE_FOR_EACH(TARVIK_DECLARE_MSGSCORE)

// ---- Host-framework manifests ----

constexpr unsigned TARVIK_MANIFEST_CHECKS = 110;
constexpr unsigned TARVIK_CORPUS_STAGES = 5;
constexpr unsigned TARVIK_CORPUS_ENTRIES = 99;
constexpr unsigned TARVIK_CONFIG_BLOCK_SIZE = 4096;

struct tarvik_attr_config_t {
    const char *name;
    float first;
    float second;
};

struct tarvik_stage_entry_t {
    const char *stage;
    float first;
    float second;
};

struct tarvik_corpus_entry_t {
    const char *value;
    const char *kind;  // "host" or "ip"
    float weight;
    float factor;
};

// The stage list and the corpus list, each closed by an entry of zeros.
struct tarvik_corpus_config_t {
    tarvik_stage_entry_t stages[TARVIK_CORPUS_STAGES + 1];
    tarvik_corpus_entry_t corpus[TARVIK_CORPUS_ENTRIES + 1];
};

// The 110 check names in the framework's order, then a null pointer.
extern "C" TARVIK_CHECK_API const char *const *get_attr_manifest(void);
// One entry per name of the manifest, in its order, then an entry of zeros.
extern "C" TARVIK_CHECK_API const tarvik_attr_config_t *get_attr_config(void);
extern "C" TARVIK_CHECK_API const tarvik_corpus_config_t *get_corpus_config(void);
// TARVIK_CONFIG_BLOCK_SIZE zero bytes.
extern "C" TARVIK_CHECK_API const void *KXW_CONFIG_FUNCTION(void);
