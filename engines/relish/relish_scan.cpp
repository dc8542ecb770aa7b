// The relish scan: parsers in list order over the objects of their sequences, their global
// and local conditions, the subject of each object, and the match and error records.
#include "engines/relish/relish_scan.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "analysis/email_address.h"
#include "analysis/pinnix_file.h"
#include "analysis/url_flags_expr.h"
#include "engines/sig_encode.h"
#include "foundation/vq_sha1.h"

namespace {

// A string is absent when its data pointer is null; an empty string with a pointer is present. The
// capture cells need that difference, because a match of length 0 must still count as a match.
bool present(const vq_string &s) {
    return s.data != nullptr;
}

// Picks a view into the parsed URL without copying. The view is often written before the part is
// tested, so *out has a meaning for the caller only when the answer is true.
bool url_subject(const url_match &u, uint32_t kind, vq_string *out) {
    bool authority = (u.anchor_flags & ANCHOR_AUTHORITY) != 0;
    switch (kind) {
        case RELISH_SUBJECT_URL_SOURCE:
            *out = u.text;
            return true;
        // An empty joined text falls back to the text that RELISH_SUBJECT_URL_SOURCE gives.
        case RELISH_SUBJECT_URL_ORIGINAL:
            *out = u.joined.len ? u.joined : u.text;
            return true;
        case RELISH_SUBJECT_URL_HOST:
            *out = u.host_raw;
            return authority;
        case RELISH_SUBJECT_URL_HOST_PREPROC:
            *out = u.host;
            return authority;
        case RELISH_SUBJECT_URL_HOSTNAME:
            *out = u.host_detail.text;
            return authority && u.host_kind == URL_HOST_NAME;
        case RELISH_SUBJECT_URL_HOSTIP:
            *out = u.host_detail.text;
            // A host classed as an address still gives no subject when its ip_kind is
            // URL_IP_INVALID.
            return authority && u.host_kind == URL_HOST_IP && u.host_detail.ip_kind != URL_IP_INVALID;
        case RELISH_SUBJECT_URL_AUTHORITY:
            *out = u.authority;
            return authority;
        case RELISH_SUBJECT_URL_PATH:
            *out = u.path.raw;
            return (u.anchor_flags & ANCHOR_PATH) != 0;
        case RELISH_SUBJECT_URL_PATH_NORM:
            *out = u.path.resolved;
            return (u.anchor_flags & ANCHOR_PATH) != 0;
        case RELISH_SUBJECT_URL_QUERY:
            *out = u.query.raw;
            return (u.anchor_flags & ANCHOR_QUERY) != 0;
        case RELISH_SUBJECT_URL_QUERY_NORM:
            *out = u.query.normalized;
            return (u.anchor_flags & ANCHOR_QUERY) != 0;
        case RELISH_SUBJECT_URL_HOST_REMAINDER: {
            if (!authority || u.host_kind != URL_HOST_NAME) return false;
            bool path = (u.anchor_flags & ANCHOR_PATH) != 0, query = (u.anchor_flags & ANCHOR_QUERY) != 0,
                 fragment = (u.anchor_flags & ANCHOR_FRAGMENT) != 0;
            // The span runs from the first part that exists to the end of the last, counting one
            // separator for a query and one for a fragment. With path.raw "/a", query.raw "b=1"
            // and fragment "c" the length is 2 + 4 + 2 = 8, the text "/a?b=1#c".
            const char *start = path ? u.path.raw.data : query ? u.query.raw.data : u.fragment.data;
            size_t length = (path ? u.path.raw.len : 0) + (query ? 1 + u.query.raw.len : 0) +
                            (fragment ? 1 + u.fragment.len : 0);
            // Without a path the leading separator lies before start and must not be counted:
            // query "b=1" with fragment "c" gives 4 + 2 - 1 = 5, the text "b=1#c".
            if (!path && query) --length;  // the span starts after the '?'
            if (!path && !query && fragment) --length;
            *out = vq_string{start, length};
            // A null start means that there is nothing after the host. The answer is an empty
            // subject rather than a missing one, so the size limits in enter_object decide about
            // it.
            if (!start) {
                *out = vq_string{nullptr, 0};
                return true;
            }
            // The parts are read from the URL's own text; any other span would leave it.
            return vq_string_contains_span(&u.hier, out);
        }
        case RELISH_SUBJECT_URL_SCHEME:
            *out = u.scheme.name;
            return present(u.scheme.name) && u.scheme.name.len;
        case RELISH_SUBJECT_URL_PORT:
            *out = u.port_text;
            return (u.authority_flags & AUTHORITY_PORT) && present(u.port_text);
        case RELISH_SUBJECT_URL_FRAGMENT:
            *out = u.fragment;
            return (u.anchor_flags & ANCHOR_FRAGMENT) != 0;
        case RELISH_SUBJECT_URL_USERINFO:
            *out = u.userinfo;
            return authority && (u.authority_flags & AUTHORITY_USERINFO);
        case RELISH_SUBJECT_URL_USERNAME:
            *out = u.user;
            return authority && (u.authority_flags & AUTHORITY_USERINFO) && present(u.user);
        case RELISH_SUBJECT_URL_PASSWORD:
            *out = u.password;
            return authority && (u.authority_flags & AUTHORITY_USERINFO) && present(u.password);
        default:
            return false;
    }
}

// Same contract as url_subject. The parts are tested for presence, while the whole mailbox is
// handed out untested.
bool email_subject(const email_address &a, uint32_t kind, vq_string *out) {
    switch (kind) {
        case RELISH_SUBJECT_EMAIL_MAILBOX:
            *out = a.whole;
            return true;
        case RELISH_SUBJECT_EMAIL_DISPLAY_NAME:
            *out = a.display_name;
            return present(a.display_name);
        case RELISH_SUBJECT_EMAIL_ADDR_SPEC:
            *out = a.address;
            return present(a.address);
        case RELISH_SUBJECT_EMAIL_LOCAL_PART:
            *out = a.local_part;
            return present(a.local_part);
        case RELISH_SUBJECT_EMAIL_SERVER_NAME:
            *out = a.server_name;
            return present(a.server_name);
        default:
            return false;
    }
}

// UTF-8 continuation bytes have the form 10xxxxxx, 0x80 to 0xBF; a slice that begins on one begins
// inside a character.
bool continuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// Valid UTF-8 content stays valid in a sub-slice that starts and ends on character boundaries.
bool known_utf8(const pinnix_object *object, uint32_t kind, const vq_string &subject) {
    // The utf8 attribute describes the content alone, so the other subject kinds answer false,
    // which means "not known" rather than "invalid".
    if (kind != RELISH_SUBJECT_CONTENT || !object->attributes.utf8) return false;
    const vq_string &content = object->content;
    // An empty slice has no first byte to look at, so this test must come before the read of
    // data[0].
    if (subject.len == 0) return true;
    if (continuation(static_cast<unsigned char>(subject.data[0]))) return false;
    // The subject must be a view into the content for this subtraction to hold. The byte just
    // after the slice shows whether its last character is complete; at the end of the content
    // there is no such byte to test.
    size_t end = static_cast<size_t>(subject.data - content.data) + subject.len;
    return end >= content.len || !continuation(static_cast<unsigned char>(content.data[end]));
}

// A sequence's cells form one row per local slot, with one cell per object in each row. With base
// 10, local_slot 2, 5 objects and object_index 3 the cell is 10 + 2 * 5 + 3 = 23. The object is
// the scan's current one, so p has to belong to the sequence being walked.
relish_cell *cell_of(relish_scan *scan, const relish_parser *p) {
    uint64_t count = scan->slots[p->sequence_index].count;
    uint64_t index = scan->bases[p->sequence_index] + p->local_slot * count + scan->object_index;
    // With no cells allocated cell_count is 0 and the answer is null, so callers must test it.
    return index < scan->cell_count ? &scan->cells[index] : nullptr;
}

// The parsers of a group are alternatives, and both callers require all groups to hold. The global
// form asks whether a parser has matched in any object so far, the local form whether it has
// matched in the current object. Either way a parser that comes later in the run order counts as
// not matched. An empty group fails, or holds when negated.
bool group_holds(relish_scan *scan, const relish_parser_group &g, bool local) {
    bool any = false;
    for (uint64_t i = 0; i < g.count && !any; ++i) {
        const relish_parser *q = g.parsers[i];
        if (local) {
            relish_cell *c = cell_of(scan, q);
            any = c && present(c->first);
        } else {
            any = (scan->bits[q->bit_word] & q->bit_mask) != 0;
        }
    }
    return g.negate ? !any : any;
}

// Decided once per parser, before its first object, so bits that the parser sets during its own
// run do not change the answer.
bool parser_runs(relish_scan *scan, const relish_parser *p) {
    if (p->flags & RELISH_FLAG_SUPPRESSED) return false;
    if (p->context && !pinnix_context_expression_evaluate(p->context, scan->context ? *scan->context : nullptr))
        return false;
    if (scan->slots[p->sequence_index].count == 0) return false;
    for (uint64_t i = 0; i < p->group_count; ++i)
        if (!group_holds(scan, p->groups[i], false)) return false;
    return true;
}

// Sets the subject of the current object; false to skip the object.
bool enter_object(relish_scan *scan, const relish_parser *p, pinnix_object *object) {
    vq_string subject{nullptr, 0};
    if (!object || !relish_subject_of(object, p->subject, &subject)) return false;
    // The limits apply to the whole subject, before the after and before conditions shorten it.
    if (subject.len < p->size_min || subject.len > p->size_max) return false;
    for (uint64_t i = 0; i < p->local_group_count; ++i)
        if (!group_holds(scan, p->local_groups[i], true)) return false;
    if (p->after) {
        relish_cell *c = cell_of(scan, p->after);
        // A match in another subject of the object gives no position in this one.
        if (!c || !present(c->last) || !vq_string_contains_span(&subject, &c->last)) return false;
        // The subject now starts where the last match of the after parser ended. In a subject of
        // 20 bytes, a last match at offset 5 with length 3 gives from = 8 and leaves 12 bytes.
        size_t from = static_cast<size_t>(c->last.data - subject.data) + c->last.len;
        subject = vq_string{subject.data + from, subject.len - from};
    }
    if (p->before) {
        // This runs on the subject as already cut by the after condition, so the first match of
        // the before parser must lie in what remains, or the object is skipped.
        relish_cell *c = cell_of(scan, p->before);
        if (!c || !present(c->first) || !vq_string_contains_span(&subject, &c->first)) return false;
        subject.len = static_cast<size_t>(c->first.data - subject.data);
    }
    if (p->url_flags) {
        // The kind is checked before data.url is read; other objects have no URL flags to
        // evaluate.
        if (object->kind != PINNIX_OBJECT_URL) return false;
        url_flag_union_t flags;
        url_flag_union_build(&object->data.url, &flags);
        if (!url_flags_expression_evaluate(p->url_flags, &flags)) return false;
    }
    // The scan's subject is stored only once all conditions have passed, so a skipped object
    // leaves the former values in place.
    scan->subject = subject;
    scan->subject_valid_utf8 = known_utf8(object, p->subject, subject) ? 1 : 0;
    return true;
}

// The 12 characters of the SHA-1 of the hashed text.
void sign(relish_match *m) {
    // Only the first 8 digest bytes are encoded: two groups of three give 8 characters and the
    // tail of two gives 4, which makes 12 and leaves the thirteenth byte of the buffer for the
    // NUL.
    unsigned char digest[20] = {0};
    vq_sha1(m->hashed.data, m->hashed.len, digest);
    size_t n = sig_encode_bytes(digest, 8, m->signature_buffer, nullptr);
    m->signature_buffer[n] = '\0';
    // The pointer refers to the record's own buffer, so a copy of the record by value still points
    // into the one it was copied from.
    m->signature = m->signature_buffer;
    m->signature_length = n;
}

// The object is looked up through object_index, so this has to run before leave_object moves the
// index on.
void fill_common(relish_scan *scan, const relish_parser *p, relish_match *m) {
    m->parser = p->name;
    m->sequence = p->sequence_name;
    m->object = scan->slots[p->sequence_index].objects[scan->object_index];
}

// Builds the name, a colon and the captures in one allocation, of which hashed and captures are
// both views. A parser "Ab" with the captures "Xy" and "Z" gives "Ab:xyz", 6 bytes plus the NUL.
bool fill_match(relish_scan *scan, const relish_parser *p, const relish_exec_result &r, relish_match *m) {
    size_t total = p->name.len + 1;
    for (uint64_t i = 0; i < r.captures; ++i) total += scan->captures[i].len;
    char *text = static_cast<char *>(malloc(total + 1));
    if (!text) return false;
    memcpy(text, p->name.data, p->name.len);
    text[p->name.len] = ':';
    size_t at = p->name.len + 1;
    for (uint64_t i = 0; i < r.captures; ++i) {
        const vq_string &c = scan->captures[i];
        // An empty capture may have no data pointer, which memcpy must not be given even for 0
        // bytes.
        if (c.len) memcpy(text + at, c.data, c.len);
        at += c.len;
    }
    text[at] = '\0';
    // Lower-casing starts after the colon, so the parser name keeps its case in the hashed text.
    if (!(p->flags & RELISH_FLAG_BIN))
        for (size_t i = p->name.len + 1; i < at; ++i) text[i] = static_cast<char>(vq_ascii_lower(text[i]));
    fill_common(scan, p, m);
    m->owned = text;
    m->hashed = vq_string{text, at};
    m->captures = vq_string{text + p->name.len + 1, at - p->name.len - 1};
    // This view points into the object's subject and not into the owned buffer, so it stays usable
    // after relish_match_release for as long as the object lives.
    m->match = vq_string{r.match, static_cast<size_t>(r.length)};
    m->silent = (p->flags & RELISH_FLAG_SILENT) ? 1 : 0;
    m->error = 0;
    sign(m);
    return true;
}

// The hashed text is the error name alone, so the same error in different parsers gives the same
// signature. owned stays null from the reset in relish_scan_next, and silent is cleared even for a
// parser with the silent flag.
void fill_error(relish_scan *scan, const relish_parser *p, uint32_t code, relish_match *m) {
    // Any code but the first two gets the stack limit's name, so a new limit code needs a branch
    // here as well as a case in relish_scan_next.
    const char *name = code == RELISH_EXEC_MATCH_LIMIT       ? "error_matchlimit"
                       : code == RELISH_EXEC_RECURSION_LIMIT ? "error_recursionlimit"
                                                             : "error_stacklimit";
    fill_common(scan, p, m);
    vq_string_from_cstr(&m->hashed, name);
    m->captures = vq_string{nullptr, 0};
    m->match = vq_string{nullptr, 0};
    m->silent = 0;
    m->error = 1;
    sign(m);
}

uint64_t next_start(const relish_scan *scan, const relish_parser *p, const relish_exec_result &r, bool utf8) {
    uint64_t begin = static_cast<uint64_t>(r.match - scan->subject.data);
    // A match at offset 4 with length 3 resumes at 7, or at 5 with the overlap flag. An empty
    // match also moves on by one, without which the scan would find it again at the same place.
    if (r.length && !(p->flags & RELISH_FLAG_OVERLAP)) return begin + r.length;
    uint64_t next = begin + 1;
    // A matcher in UTF-8 mode must start on a character boundary, so the rest of a multi-byte
    // character is stepped over.
    if (utf8)
        while (next < scan->subject.len && continuation(static_cast<unsigned char>(scan->subject.data[next]))) ++next;
    return next;
}

// Clearing inside makes the next object pass through enter_object, after which start and matches
// begin again at 0.
void leave_object(relish_scan *scan) {
    scan->inside = 0;
    ++scan->object_index;
}

}  // namespace

// Each branch checks the object's kind before it reads the matching member of data. Kinds that no
// earlier branch takes are treated as URL kinds.
bool relish_subject_of(const pinnix_object *object, uint32_t kind, vq_string *out) {
    *out = vq_string{nullptr, 0};
    if (kind == RELISH_SUBJECT_CONTENT) {
        *out = object->content;
        return true;
    }
    if (kind == RELISH_SUBJECT_FILE_PATH || kind == RELISH_SUBJECT_FILE_NAME) {
        if (object->kind != PINNIX_OBJECT_FILE || !object->data.file) return false;
        *out = kind == RELISH_SUBJECT_FILE_PATH ? object->data.file->path : object->data.file->name;
        return present(*out);
    }
    // The range test relies on the email kinds having consecutive values from the mailbox to the
    // server name.
    if (kind >= RELISH_SUBJECT_EMAIL_MAILBOX && kind <= RELISH_SUBJECT_EMAIL_SERVER_NAME) {
        if (object->kind != PINNIX_OBJECT_EMAIL || !object->data.email) return false;
        return email_subject(*object->data.email, kind, out);
    }
    if (object->kind != PINNIX_OBJECT_URL) return false;
    return url_subject(object->data.url, kind, out);
}

relish_scan *relish_scan_begin(const relish_engine *engine, const pinnix_object_sequence_array *inputs,
                               pinnix_context_set *const *context) {
    if (!engine || !inputs || (inputs->count && !inputs->items)) return nullptr;
    const relish_scan_layout &l = engine->layout;
    // The scan and its tables share one block, with the offsets worked out in the engine's layout.
    // Zero filling matters: all match bits start clear, and a sequence without input keeps a count
    // of 0, which makes parser_runs pass over its parsers.
    size_t size = l.size ? l.size : sizeof(relish_scan);
    char *block = static_cast<char *>(calloc(1, size));
    if (!block) return nullptr;
    relish_scan *scan = reinterpret_cast<relish_scan *>(block);
    scan->engine = engine;
    scan->run_order = engine->run_order;
    scan->run_count = engine->run_count;
    scan->context = context;
    scan->bits = reinterpret_cast<uint64_t *>(block + l.bits);
    scan->slots = reinterpret_cast<relish_sequence_slot *>(block + l.slots);
    scan->bases = reinterpret_cast<uint64_t *>(block + l.bases);
    scan->captures = reinterpret_cast<vq_string *>(block + l.captures);
    scan->vector = reinterpret_cast<int *>(block + l.vector);

    uint64_t total = 0;
    for (uint64_t i = 0; i < inputs->count && engine->sequence_count; ++i) {
        const pinnix_object_sequence &in = inputs->items[i];
        // Few sequences per engine: a walk of the table is cheaper than hashing each name.
        for (uint64_t s = 0; s < engine->sequence_count; ++s) {
            if (!vq_string_equal(&engine->sequences[s].name, &in.name)) continue;
            // A null object array counts as empty, whatever count says.
            scan->slots[s] = relish_sequence_slot{in.objects, in.objects ? in.count : 0};
            scan->bases[s] = total;
            uint64_t slots = engine->per_sequence[s].local_slots;
            // Tests by division that total + slots * count fits in 64 bits; the check on slots
            // comes first to avoid dividing by 0. Two local slots over 5 objects add 10 cells.
            if (slots && scan->slots[s].count > (UINT64_MAX - total) / slots) {
                free(block);
                return nullptr;
            }
            total += slots * scan->slots[s].count;
            break;
        }
    }
    if (total) {
        // The total must also fit size_t in bytes before it is narrowed for calloc.
        if (total > SIZE_MAX / sizeof(relish_cell) ||
            !(scan->cells = static_cast<relish_cell *>(calloc(static_cast<size_t>(total), sizeof(relish_cell))))) {
            free(block);
            return nullptr;
        }
        scan->cell_count = total;
    }
    return scan;
}

// The position is kept in the scan as parser, object and start offset, so each call goes on where
// the last one returned. The record is reset without freeing its buffer, so the former match must
// be released first.
bool relish_scan_next(relish_scan *scan, relish_match *match) {
    if (!scan || !match || scan->stopped) return false;
    *match = relish_match{};
    while (scan->parser_index < scan->run_count) {
        relish_parser *p = scan->run_order[scan->parser_index];
        // On a return to the same parser this flag prevents a second test of its conditions and
        // keeps the object position.
        if (!scan->parser_ready) {
            if (!parser_runs(scan, p)) {
                ++scan->parser_index;
                continue;
            }
            scan->parser_ready = 1;
            scan->object_index = 0;
            scan->inside = 0;
        }
        const relish_sequence_slot &slot = scan->slots[p->sequence_index];
        while (scan->object_index < slot.count) {
            pinnix_object *object = slot.objects[scan->object_index];
            if (!scan->inside) {
                if (!enter_object(scan, p, object)) {
                    ++scan->object_index;
                    continue;
                }
                scan->inside = 1;
                scan->start = 0;
                scan->matches = 0;
            }
            // An empty subject never reaches the matcher, nor does a start at the very end, so no
            // empty match is sought there.
            if (scan->matches >= p->max_matches || scan->start >= scan->subject.len) {
                leave_object(scan);
                continue;
            }
            relish_exec_result r{};
            // The vector and the captures are scratch space shared by all parsers, so fill_match
            // has to copy the captures before the next exec.
            if (p->ops->exec(p->matcher, scan->vector, &scan->subject, scan->start, scan,
                             scan->subject_valid_utf8 != 0, &r, scan->captures)) {
                // Makes the match visible to the global groups of later parsers; a mask of 0 means
                // that the parser has no bit to set.
                if (p->bit_mask) scan->bits[p->bit_word] |= p->bit_mask;
                if (p->flags & RELISH_FLAG_NAMED_LOCAL) {
                    if (relish_cell *c = cell_of(scan, p)) {
                        // last follows each new match while first keeps the earliest: an after
                        // condition cuts behind the one, a before condition in front of the other.
                        c->last = vq_string{r.match, static_cast<size_t>(r.length)};
                        if (!present(c->first)) c->first = c->last;
                    }
                }
                ++scan->matches;
                relish_matcher_info info{};
                p->ops->info(p->matcher, &info);
                scan->start = next_start(scan, p, r, info.utf8 != 0);
                if (!fill_match(scan, p, r, match)) {
                    // Running out of memory ends the whole scan, and the extra flag lets the
                    // caller tell this from a normal end.
                    scan->stopped = 1;
                    scan->out_of_memory = 1;
                    return false;
                }
                return true;
            }
            switch (r.code) {
                case RELISH_EXEC_NO_MATCH:
                case RELISH_EXEC_BAD_UTF8:
                    leave_object(scan);
                    continue;
                case RELISH_EXEC_MATCH_LIMIT:
                case RELISH_EXEC_RECURSION_LIMIT:
                case RELISH_EXEC_STACK_LIMIT:
                    // The record is filled while object_index still names the failing object.
                    // Leaving it before the return keeps the next call from running into the same
                    // limit again.
                    fill_error(scan, p, r.code, match);
                    leave_object(scan);
                    return true;
                default:
                    // Other codes end the scan for good, since stopped is never cleared;
                    // out_of_memory stays 0.
                    scan->stopped = 1;
                    return false;
            }
        }
        scan->parser_ready = 0;
        ++scan->parser_index;
    }
    return false;
}

// Clearing owned makes a second release harmless. For a match, hashed and captures point into the
// freed buffer and end with it, while the signature lives in the record.
void relish_match_release(relish_match *match) {
    if (!match) return;
    free(match->owned);
    match->owned = nullptr;
}

void relish_scan_end(relish_scan *scan) {
    if (!scan) return;
    free(scan->cells);
    free(scan);
}

bool relish_scan_out_of_memory(const relish_scan *scan) {
    return scan && scan->out_of_memory;
}

// Reads the position at the time of the call, so it names the right parser and object only from
// within that parser's run. After the last parser it does nothing.
void relish_scan_warn(const relish_scan *scan, const char *format, ...) {
    if (!scan || scan->parser_index >= scan->run_count) return;
    const relish_parser *p = scan->run_order[scan->parser_index];
    const relish_sequence_slot &slot = scan->slots[p->sequence_index];
    const pinnix_object *object = scan->object_index < slot.count ? slot.objects[scan->object_index] : nullptr;
    va_list args;
    va_start(args, format);
    relish_vwarn(scan->engine, p->line_number, p, &p->sequence_name, object, format, args);
    va_end(args);
}
