#pragma once
// Forgiving, resumable HTML tokenizer and the readers of HTML character references.
// - One pass over the caller's text, no allocation: every event is a slice of the text. It
//   never fails on bad markup (unterminated comments, quotes and tags run to the end; a '<'
//   that does not begin markup is text).
// - html_tokenize: 0 walked to the end (also for empty text), 1 a callback returned false,
//   2 missing tokenizer or ops, an end before the cursor, or an unknown resume phase. After 1
//   the tokenizer remembers where it stopped: the next call first repeats that callback with the
//   same record, then goes on.
// - Element names are classified through the shared element trie; lookups are meaningful only
//   while the caller holds a trie reference (vq_html_tag_trie_acquire). Without one every tag
//   is unknown.
// - The records handed to callbacks live in the tokenizer and change with the next event; a
//   temporary descriptor (for an unknown tag, with describe_unknown_tags) lives there too, so
//   the tokenizer must not be copied or moved while a walk is unfinished.
// - Deliberate differences from HTML5: a named reference needs its ';' ("&amp" is text), a
//   comment "<!--->" is not closed, and an unquoted attribute value stops at '>'.
// - Nothing here locks; a tokenizer serves one thread.

#include <cstddef>
#include <cstdint>

#include "foundation/vq_html.h"
#include "foundation/vq_string.h"

// Where a suspended walk resumes: the event that was refused.
enum html_resume_phase : uint32_t {
    HTML_PHASE_FRESH = 0,
    HTML_PHASE_TEXT = 1,         // text before markup
    HTML_PHASE_COMMENT = 2,      // comment or declaration
    HTML_PHASE_INVALID_TAG = 3,  // '<' or "</" not followed by a letter
    HTML_PHASE_RAW_TEXT = 4,     // content of a raw-text element
    HTML_PHASE_TAG_START = 5,    // after the tag name
    HTML_PHASE_TAG_END = 6,      // after the closing '>'
    HTML_PHASE_ATTRIBUTE = 7,    // one attribute
    HTML_PHASE_END_TEXT = 8,     // text after the last markup
};

struct html_token {
    const char *start;
    size_t length;
};

struct html_tag {
    const char *start;              // the '<'
    size_t length;                  // so far: to the end of the name at tag start, to after '>' at tag end
    vq_string name;                 // local name, after any prefix
    vq_string prefix;               // before the first ':' of the name; empty without ':'
    const vq_html_tag *descriptor;  // element row, the temporary descriptor, or null
    uint8_t end_tag;                // began with "</"
};

struct html_attribute {
    const char *start;
    size_t length;  // from its start to where scanning went on after it
    vq_string name;
    vq_string prefix;
    const char *value;  // null for an attribute without '='
    uint64_t value_length;
    uint8_t quote;  // '"', '\'' or 0
};

struct html_tokenizer {
    const char *cursor;
    const char *end;
    uint32_t describe_unknown_tags;  // unknown tags get a temporary descriptor with their name
    html_token token;
    html_tag tag;
    html_attribute attribute;
    uint32_t phase;           // html_resume_phase
    vq_html_tag unknown_tag;  // storage of the temporary descriptor
};

// Each callback may be null (the event is passed over); false suspends the walk.
struct html_tokenizer_ops {
    bool (*text)(const html_token *token, void *user);
    bool (*comment)(const html_token *token, void *user);  // "<!...>", "<?...>", "<!--...-->"
    bool (*invalid_tag)(const html_token *token, void *user);
    bool (*tag_start)(const html_tag *tag, void *user);
    bool (*tag_end)(const html_tag *tag, void *user);
    bool (*attribute)(const html_attribute *attribute, const html_tag *tag, void *user);
    bool (*raw_text)(const html_token *token, void *user);
};

// Starts a walk over text (a null slice or null data is the empty text); clears the tag, the
// attribute, the option and the phase. A null tokenizer is ignored.
void html_tokenizer_init(html_tokenizer *t, const vq_string *text);
int html_tokenize(html_tokenizer *t, const html_tokenizer_ops *ops, void *user);

// href of a, link and area; src of img and input; action of form; formaction of button.
// Attribute names without regard to ASCII case; elements by their (non-temporary) descriptor.
bool html_attribute_is_url(const html_tag *tag, const html_attribute *attribute);

struct html_char_ref {
    const char *start;  // the '&'
    size_t length;      // the whole reference, ';' included when present
    vq_string name;     // the name, or the digits as written (without "#" or "#x")
    uint32_t code_point;
    uint8_t numeric;
    uint8_t hexadecimal;
};

// Reads a reference starting at pos ('&') and ending before end. Named: '&', a letter, letters
// or digits, ';', a name of the named-reference table. Numeric: "&#" digits or "&#x" hex
// digits, ';' optional, value below 0x110000 (leading zeros count for nothing).
bool html_char_ref_at(const char *pos, const char *end, html_char_ref *out);
// Reads a reference ending with ';' just before pos, not starting before lower; numeric ones
// need their ';' here, and "&#" with hex letters but no 'x' is refused.
bool html_char_ref_before(const char *pos, const char *lower, html_char_ref *out);
// The first valid reference in [first, last) whose '&' has at least three bytes after it;
// *after (optional) = the position after it.
bool html_char_ref_find(const char *first, const char *last, html_char_ref *out, const char **after);
