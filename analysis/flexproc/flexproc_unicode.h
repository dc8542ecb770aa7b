#pragma once
// Unicode operators: transcoding a part to UTF-8, UTF-8 validation, normalisation, case
// mapping, ICU transliteration, confusable skeletons, look-alike replacement through the
// thread's code-point map, and punycode for internationalised host names in text.
// - TranscodeUTF8, UnicodeNormalize and a successful ValidateUTF8 set the item's UTF-8
//   attribute; UnicodeNormalize acts only on items that have it.
// - Text an operator would not change passes by identity. Content longer than ICU's 32-bit
//   lengths passes every ICU-based operator unchanged.
// - Only exhausted memory makes an operator fail (and an ICU service that refuses well-formed
//   text); UnicodeSkeleton passes text that ICU refuses unchanged.
// - Threads: a parsed state is shared. The spoof checker is used through ICU's const, thread-
//   safe calls. An ICU transliterator is not safe to share, so each thread works with its own
//   clone of the parsed one: clones are made on a thread's first use, found again through a
//   small per-thread cache (and the step's registry under its lock), and deleted with the step.
// - Parsed arguments come from malloc (the ICU objects from ICU) and are freed by the row's
//   free function.

#include <unicode/bytestream.h>
#include <unicode/uspoof.h>

#include <cstddef>
#include <cstdint>

#include "analysis/flexproc/flexproc_ops.h"
#include "foundation/vq_mutex.h"

U_NAMESPACE_BEGIN
class Transliterator;
U_NAMESPACE_END

enum : uint8_t {
    FLEXPROC_UTF8_CHECK = 0,     // no mode: ill-formed text passes unchanged
    FLEXPROC_UTF8_SANITIZE = 1,  // ill-formed bytes are removed
    FLEXPROC_UTF8_DISCARD = 2,   // ill-formed text is dropped
};

struct flexproc_normalize_args {
    int form;  // VQ_NFC .. VQ_NFKD
};

struct flexproc_validate_args {
    uint8_t sanitize;
    uint8_t discard;
};

struct flexproc_skeleton_args {
    USpoofChecker *checker;
};

struct flexproc_translit_clone {
    const void *thread;  // address of a thread-local record of the thread that uses it
    icu::Transliterator *transliterator;
};

struct flexproc_translit_args {
    icu::Transliterator *prototype;  // never used to transliterate
    uint64_t id;                     // unique per parsed step, never reused
    vq_mutex lock;                   // guards the clones
    flexproc_translit_clone *clones;
    size_t clone_count;
    size_t clone_capacity;
};

// ICU byte sink that collects UTF-8 in one malloc'd buffer. Append grows the buffer to exactly
// used + n bytes when it is too small; when that fails the sink is marked failed, keeps what
// still fits and ignores every later append. The destructor frees the buffer unless taken.
class Utf8ByteSink : public icu::ByteSink {
  public:
    explicit Utf8ByteSink(size_t capacity);
    ~Utf8ByteSink() override;
    Utf8ByteSink(const Utf8ByteSink &) = delete;
    Utf8ByteSink &operator=(const Utf8ByteSink &) = delete;

    void Append(const char *bytes, int32_t n) override;

    bool failed() const { return failed_; }
    size_t size() const { return used_; }
    size_t capacity() const { return capacity_; }
    const char *data() const { return buffer_; }
    // Hands the buffer (null when empty) to the caller, who frees it; the sink is left empty.
    char *take();

  private:
    char *buffer_ = nullptr;
    size_t used_ = 0;
    size_t capacity_ = 0;
    bool failed_ = false;
};

bool flexproc_op_transcode_utf8(flexproc_item *item, flexproc_ctx *ctx, const void *args);
bool flexproc_op_unicode_normalize(flexproc_item *item, flexproc_ctx *ctx, const void *args);
bool flexproc_op_validate_utf8(flexproc_item *item, flexproc_ctx *ctx, const void *args);
bool flexproc_op_utf8_to_lower(flexproc_item *item, flexproc_ctx *ctx, const void *args);
bool flexproc_op_utf8_to_upper(flexproc_item *item, flexproc_ctx *ctx, const void *args);
bool flexproc_op_utf8_transliterate(flexproc_item *item, flexproc_ctx *ctx, const void *args);
bool flexproc_op_unicode_skeleton(flexproc_item *item, flexproc_ctx *ctx, const void *args);
bool flexproc_op_utf8_ascii_normalize(flexproc_item *item, flexproc_ctx *ctx, const void *args);
bool flexproc_op_utf8_to_punycode(flexproc_item *item, flexproc_ctx *ctx, const void *args);

int flexproc_parse_unicode_normalize(const flexproc_operator *row, const flexproc_args *args,
                                     flexproc_state *state, void **parsed, const char **message);
int flexproc_parse_validate_utf8(const flexproc_operator *row, const flexproc_args *args,
                                 flexproc_state *state, void **parsed, const char **message);
int flexproc_parse_unicode_skeleton(const flexproc_operator *row, const flexproc_args *args,
                                    flexproc_state *state, void **parsed, const char **message);
void flexproc_free_unicode_skeleton(void *parsed);
int flexproc_parse_transliterate(const flexproc_operator *row, const flexproc_args *args,
                                 flexproc_state *state, void **parsed, const char **message);
void flexproc_free_transliterate(void *parsed);

// Test hooks. The transliterator the calling thread works with (its own clone, made on first
// use; null when memory runs out), and the number of clones the step holds.
const icu::Transliterator *flexproc_transliterator_for_thread(const flexproc_translit_args *args);
size_t flexproc_transliterator_clone_count(const flexproc_translit_args *args);
