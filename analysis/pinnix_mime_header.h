#pragma once
// Content headers of a MIME part (names starting with "content-"): header ids, the split of a
// value into main value and parameters, parameters with quoted strings, comments and RFC 2231
// extended and continued values, media types, transfer encodings, dispositions, RFC 2047
// encoded words, and applying Content-Type, -Transfer-Encoding and -Disposition to a part.
// - Views point into the header text. Values that decoding rebuilt live in a scratch buffer
//   (the caller's, or the parser's own for callbacks, reused for the next parameter) until the
//   part's owner copies them through MimePartSink::copy; a record kept by the owner holds only
//   header views and copies. A scratch buffer is cleared before use; the text being decoded
//   must not lie inside it.
// - Message content never makes anything here fail: malformed values are passed over, left
//   empty or left as written. False means exhausted memory (or, for the lookups, no match).
// - ICU converters are opened per use. Whether a charset name can be opened is cached per
//   thread: 64 entries, least recently used first out, keyed by the exact bytes; names of 512
//   bytes or more are refused without opening a converter.
// - Nothing here locks; the charset cache is the calling thread's own.

#include <cstddef>
#include <cstdint>

#include "analysis/pinnix_header.h"
#include "foundation/vq_bytebuf.h"
#include "foundation/vq_string.h"

// Content-header ids, from the name after "content-".
enum : uint32_t {
    PINNIX_MIME_HEADER_TYPE = 0,
    PINNIX_MIME_HEADER_TRANSFER_ENCODING = 1,
    PINNIX_MIME_HEADER_ID = 2,
    PINNIX_MIME_HEADER_DESCRIPTION = 3,
    PINNIX_MIME_HEADER_DISPOSITION = 4,
    PINNIX_MIME_HEADER_LANGUAGE = 5,
    PINNIX_MIME_HEADER_BASE = 6,
    PINNIX_MIME_HEADER_LOCATION = 7,
    PINNIX_MIME_HEADER_DURATION = 8,
    PINNIX_MIME_HEADER_FEATURES = 9,
    PINNIX_MIME_HEADER_MD5 = 10,
    PINNIX_MIME_HEADER_CLASS = 11,
    PINNIX_MIME_HEADER_LENGTH = 12,
    PINNIX_MIME_HEADER_OTHER = 13,
};

// Major media types.
enum : uint32_t {
    PINNIX_MIME_MAJOR_TEXT = 0,
    PINNIX_MIME_MAJOR_IMAGE = 1,
    PINNIX_MIME_MAJOR_AUDIO = 2,
    PINNIX_MIME_MAJOR_VIDEO = 3,
    PINNIX_MIME_MAJOR_APPLICATION = 4,
    PINNIX_MIME_MAJOR_MULTIPART = 5,
    PINNIX_MIME_MAJOR_MESSAGE = 6,
    PINNIX_MIME_MAJOR_MODEL = 7,
    PINNIX_MIME_MAJOR_OTHER = 8,
};

// Transfer-encoding ids (0: no Content-Transfer-Encoding taken).
enum : uint32_t {
    PINNIX_MIME_ENCODING_7BIT = 1,
    PINNIX_MIME_ENCODING_8BIT = 2,
    PINNIX_MIME_ENCODING_BINARY = 3,
    PINNIX_MIME_ENCODING_BASE64 = 4,
    PINNIX_MIME_ENCODING_QUOTED_PRINTABLE = 5,
    PINNIX_MIME_ENCODING_UUENCODE = 6,
    PINNIX_MIME_ENCODING_OTHER = 7,
};

// Decoder kinds of the transfer encodings.
enum : uint32_t {
    PINNIX_MIME_DECODER_NONE = 0,
    PINNIX_MIME_DECODER_BASE64 = 1,
    PINNIX_MIME_DECODER_UUENCODE = 2,
    PINNIX_MIME_DECODER_QUOTED_PRINTABLE = 3,
};

// Disposition ids (0: none taken).
enum : uint32_t {
    PINNIX_MIME_DISPOSITION_INLINE = 1,
    PINNIX_MIME_DISPOSITION_ATTACHMENT = 2,
    PINNIX_MIME_DISPOSITION_OTHER = 3,
};

// Conversion kinds of RFC 2047 decoding.
enum : int {
    PINNIX_RFC2047_BYTES = 0,  // the decoded bytes as they are
    PINNIX_RFC2047_UTF8 = 1,   // converted from the word's charset to UTF-8
    PINNIX_RFC2047_NFC = 2,    // converted and normalised to NFC
    PINNIX_RFC2047_NFKC = 3,   // converted and normalised to NFKC
};

struct pinnix_mime_param {
    vq_string whole;      // from the name's first byte to where the next parameter starts
    vq_string name_raw;   // as written, trimmed
    vq_string name;       // NFKC when non-ASCII; without the trailing '*' and "*N" section
    vq_string value_raw;  // trimmed; for a quoted value the bytes between the quotes
    vq_string value;      // unescaped, comments cut out, RFC 2231 decoded
    uint64_t section;     // N + 1 for a continuation piece "name*N", else 0
    vq_string encoded;    // an extended piece ("name*N*"): its value before RFC 2231 decoding; else empty
};

struct pinnix_mime_header {
    const pinnix_header *header;
    uint32_t id;
    vq_string value_raw;  // main value as written, trimmed
    vq_string value;      // main value without comments, trimmed
    pinnix_mime_param *params;
    uint64_t param_count;
};

// Main value of a split: as written, and without comments.
struct pinnix_mime_value {
    vq_string raw;
    vq_string value;
};

struct pinnix_mime_media_type {
    vq_string media_type;  // first byte of the type to the last of the subtype
    vq_string type;        // trimmed
    vq_string subtype;     // trimmed
    uint32_t major;        // PINNIX_MIME_MAJOR_*
};

// Called once per parameter; the record and its decoded name and value are valid only during
// the call. Return false to stop.
typedef bool (*pinnix_mime_param_fn)(const pinnix_mime_param *param, void *user);

// ---- Lookups ----

// False when the name does not start with "content-" (ASCII case ignored); else the id.
bool pinnix_mime_header_id(const vq_string *name, uint32_t *id);
// The transfer-encoding id of a value (7 for anything unknown, a null value included).
uint32_t pinnix_mime_encoding_id(const vq_string *value);
// The decoder kind of a transfer-encoding id.
uint32_t pinnix_mime_encoding_decoder(uint32_t id);
// 1 "inline", 2 "attachment", 3 anything else.
uint32_t pinnix_mime_disposition_id(const vq_string *value);
// "text" ... "model" for majors 0 to 7 (static storage); null above 7.
const vq_string *pinnix_mime_type_major_name(uint32_t major);
// False when the value holds no '/' (out is then zeroed).
bool pinnix_mime_media_type_parse(const vq_string *value, pinnix_mime_media_type *out);

// ---- Values and parameters ----

// Splits a header value into its main value and the parameter text after it (rest: {null, 0}
// when the value ends without one). A main value joined from pieces around comments lives in
// scratch. Null params: mime_param_value_clean off. False only when memory runs out.
bool pinnix_mime_value_split(const vq_string *value, const mime_parse_params *params, pinnix_mime_value *main,
                             vq_string *rest, vq_bytebuf *scratch);
// Calls fn once per parameter of the text. False when fn answers false or memory runs out.
bool pinnix_mime_params_parse(const vq_string *text, const mime_parse_params *params, pinnix_mime_param_fn fn,
                              void *user);
// Decodes every RFC 2047 encoded word of value under the conversion kind into scratch. Without
// an encoded word out is value itself and *changed (optional) false. A word whose encoding is
// neither B nor Q stays as written. False when memory runs out or kind is not 0 to 3.
bool pinnix_mime_rfc2047_decode(const vq_string *value, int kind, vq_bytebuf *scratch, vq_string *out,
                                bool *changed);

// ---- Charsets ----

// True when an ICU converter can be opened for the name (cached per thread).
bool pinnix_mime_charset_known(const vq_string *charset);

struct pinnix_mime_charset_cache_stats {
    uint64_t hits;     // answers taken from the cache
    uint64_t opens;    // converters opened to answer
    uint32_t entries;  // names held
};

// The calling thread's counters and size.
void pinnix_mime_charset_cache_get_stats(pinnix_mime_charset_cache_stats *out);
// Empties the calling thread's cache and zeroes its counters.
void pinnix_mime_charset_cache_reset();
// On by default; off makes every check open a converter (for measurements).
void pinnix_mime_charset_cache_set_enabled(bool enabled);

// ---- Parts ----

// What reading the content headers writes into the part that owns them. Implemented by the
// MIME tree over its part records, parameter array and arena.
class MimePartSink {
  public:
    // Copies bytes into storage that lives as long as the part (empty input: {null, 0}).
    virtual bool copy(const vq_string *in, vq_string *out) = 0;
    // Appends a parameter record to the part's parameter storage and returns the stored record,
    // null when memory runs out. A sink whose storage moves fixes the records' pointers itself.
    virtual pinnix_mime_param *add_param(const pinnix_mime_param *param) = 0;
    virtual void set_media_type(const pinnix_mime_media_type *type) = 0;
    virtual void set_encoding(const vq_string *value, uint32_t id) = 0;
    virtual void set_charset(const vq_string *charset) = 0;
    virtual void set_boundary(const vq_string *boundary) = 0;
    virtual void set_file_name(const vq_string *name) = 0;
    virtual void set_disposition(uint32_t id) = 0;

  protected:
    ~MimePartSink() = default;
};

// Fills out for one header of the part: id (13 for a name without "content-"), main value, and
// for Content-Type and Content-Disposition the parameters, appended through the sink, followed
// by one joined parameter per name given in continuation pieces. out->params is the first
// record the sink returned. False only when memory runs out.
bool pinnix_mime_header_collect(const pinnix_header *header, const mime_parse_params *params,
                                MimePartSink *sink, pinnix_mime_header *out);
// Applies the part's content headers in order (their params pointers must be current): media
// type, charset, boundary, file name, transfer encoding and disposition, with first-wins rules
// counted over this call; for the file name a Content-Disposition "filename" wins over a
// Content-Type "name" in either order. False only when memory runs out.
bool pinnix_mime_headers_apply(const pinnix_mime_header *headers, size_t count, MimePartSink *sink);
