#pragma once
// URL and address operators: ExtractURLs (one url object per URL, nested ones included, and
// optionally the text around them rewritten), NormalizeURI (URLs into their normalised form),
// NormalizeURIText and DeURI (percent-escapes undone), UrlDefenseDecode (links rewritten by a
// link-protection service restored to their target) and ParseEmailAddress (one email-address
// object per address of a list).
// - URLs are found by url_extract over the bytes as they were before the step; a text that is
//   rewritten is a separate copy, so no recorded slice (a <base href>, a URL) is read after
//   it moved. A url object's content is the URL's decoded text (its joined text when the URL
//   was joined to the document's base); the match and its scratch chain belong to the run.
// - Items whose content does not change pass by identity (NormalizeURI on url items,
//   NormalizeURIText and DeURI without anything to undo, UrlDefenseDecode without a prefix).
// - Only exhausted memory or a failed extraction makes an operator fail; URLs, links and
//   addresses that do not parse are passed over.
// - The link-protection prefixes are a process-wide setting of three host names, each used as
//   "https://" host "/v"; reads and writes are guarded by a spin lock, so any thread may set
//   them while analyses run (an analysis uses the prefixes it read when its step began).
// - Parsed arguments come from malloc and are freed with free() (flexproc_free_plain);
//   NormalizeURI's are a static record (no free function), null without "unanchored".

#include <cstddef>
#include <cstdint>

#include "analysis/flexproc/flexproc_ops.h"
#include "foundation/vq_string.h"

enum : uint32_t {
    FLEXPROC_URL_INPUT_DISCARD = 0,
    FLEXPROC_URL_INPUT_NORMALIZE = 1,
    FLEXPROC_URL_INPUT_SANITIZE = 2,
    FLEXPROC_URL_INPUT_REPLACE = 3,
};

constexpr size_t FLEXPROC_URL_TOKEN_MAX = 99;

struct flexproc_extract_urls_args {
    uint64_t max;
    uint32_t recursion;  // maximum depth of nested URLs; 0: none are searched
    uint32_t input;      // FLEXPROC_URL_INPUT_*
    char token[FLEXPROC_URL_TOKEN_MAX];
    size_t token_len;  // 2 to 99; "[URL]" unless given
    uint8_t unanchored;
};

struct flexproc_normalize_uri_args {
    uint8_t unanchored;
};

struct flexproc_email_args {
    uint64_t max;      // 0: no limit
    uint32_t options;  // EMAIL_ADDRESS_LOWER, _NO_DOTS, _NO_TAG
};

bool flexproc_op_extract_urls(flexproc_item *item, flexproc_ctx *ctx, const void *args);
bool flexproc_op_normalize_uri(flexproc_item *item, flexproc_ctx *ctx, const void *args);
bool flexproc_op_normalize_uri_text(flexproc_item *item, flexproc_ctx *ctx, const void *args);
bool flexproc_op_de_uri(flexproc_item *item, flexproc_ctx *ctx, const void *args);
bool flexproc_op_url_defense_decode(flexproc_item *item, flexproc_ctx *ctx, const void *args);
bool flexproc_op_parse_email_address(flexproc_item *item, flexproc_ctx *ctx, const void *args);

// The options "max" (required), "recursion", "input", "token" and "unanchored".
int flexproc_parse_extract_urls(const flexproc_operator *row, const flexproc_args *args,
                                flexproc_state *state, void **parsed, const char **message);
// Nothing or "unanchored".
int flexproc_parse_normalize_uri(const flexproc_operator *row, const flexproc_args *args,
                                 flexproc_state *state, void **parsed, const char **message);
// Up to four words: "strip_case", "strip_dot", "strip_plus", "max=" and an unsigned decimal.
int flexproc_parse_email_address(const flexproc_operator *row, const flexproc_args *args,
                                 flexproc_state *state, void **parsed, const char **message);

// ---- Link-protection prefixes ----

constexpr size_t FLEXPROC_URL_DEFENSE_HOSTS = 3;
constexpr size_t FLEXPROC_URL_DEFENSE_HOST_MAX = 253;

// The host names in force until they are set, in search order.
extern const char *const flexproc_url_defense_default_hosts[FLEXPROC_URL_DEFENSE_HOSTS];

// Sets the three host names (in search order). False, changing nothing, unless count is 3 and
// every name is 1 to 253 bytes without white space, control bytes, '/', '"', '\'' or '>'.
bool flexproc_url_defense_set_hosts(const vq_string *hosts, size_t count);
// Back to the defaults.
void flexproc_url_defense_reset_hosts();
// The prefix of that index ("https://" host "/v") copied into out with a NUL; its length, or
// 0 for an index beyond the three or when it does not fit in size bytes.
size_t flexproc_url_defense_prefix(size_t index, char *out, size_t size);
