/*
 * Binds operator names to the functions that apply them, parse their arguments and release the
 * parsed record, and holds helpers that several rows share. A caller finds a row by name, runs its
 * parser if it has one, passes the resulting record to the apply function as its last parameter,
 * and frees it through the row's release function. Parsers answer with a FLEXPROC_ARGS_ code and
 * may supply a message. Those with named options can leave the splitting and checking to
 * flexproc_parse_options, which calls back into handlers that fill the record.
 */
#include "analysis/flexproc/flexproc_ops.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "analysis/flexproc/flexproc_bytes.h"
#include "analysis/flexproc/flexproc_eval.h"
#include "analysis/flexproc/flexproc_files.h"
#include "analysis/flexproc/flexproc_filters.h"
#include "analysis/flexproc/flexproc_html.h"
#include "analysis/flexproc/flexproc_mime.h"
#include "analysis/flexproc/flexproc_regex.h"
#include "analysis/flexproc/flexproc_unicode.h"
#include "analysis/flexproc/flexproc_url.h"

// The name must be a string literal: sizeof counts its characters plus the NUL, so "DeQP" gives 5
// - 1 = 4. With a pointer it would give the pointer's size. The parser and release function of a
// row have to fit each other: flexproc_parse_force hands out a static record, so its rows have a
// null release, while a record with an inner allocation, such as that of the header selectors,
// needs its own function.
#define ROW(name, apply, parse, release) \
    { name, sizeof(name) - 1, apply, parse, release }

// Rows whose parser is flexproc_parse_unbuilt belong to families this build does not have.
const flexproc_operator flexproc_operators[FLEXPROC_OPERATOR_COUNT] = {
    ROW("CollapseCharClass", flexproc_op_collapse_char_class, flexproc_parse_collapse_char_class,
        flexproc_free_plain),  // 0
    ROW("CollapseChars", flexproc_op_collapse_chars, flexproc_parse_collapse_chars,
        flexproc_free_plain),                                                                         // 1
    ROW("DeBase64", flexproc_op_de_base64, flexproc_parse_force, nullptr),                                        // 2
    ROW("DeCR", flexproc_op_de_cr, nullptr, nullptr),                                                 // 3
    ROW("DeCRLF", flexproc_op_de_crlf, nullptr, nullptr),                                             // 4
    ROW("DeCharClass", flexproc_op_de_char_class, flexproc_parse_char_classes, flexproc_free_plain),  // 5
    ROW("DeChars", flexproc_op_de_chars, flexproc_parse_de_chars, flexproc_free_plain),               // 6
    ROW("Decompress", flexproc_op_decompress, nullptr, nullptr),                                      // 7
    ROW("DeHTML", flexproc_op_de_html, flexproc_parse_force, nullptr),                                          // 8
    ROW("DeHTMLAttributes", flexproc_op_de_html_attributes, flexproc_parse_force, nullptr),                                // 9
    ROW("DeHTMLComments", flexproc_op_de_html_comments, flexproc_parse_force, nullptr),                                  // 10
    ROW("DeInvalidHTML", flexproc_op_de_invalid_html, flexproc_parse_force, nullptr),                                   // 11
    ROW("DeNull", flexproc_op_de_null, nullptr, nullptr),                                             // 12
    ROW("DeQP", flexproc_op_de_qp, nullptr, nullptr),                                            // 13
    ROW("DeRFC2047", flexproc_op_de_rfc2047, flexproc_parse_rfc2047, flexproc_free_plain),                                       // 14
    ROW("DeRegex", flexproc_op_de_regex, flexproc_parse_de_regex, nullptr),  // 15
    ROW("DeStr", flexproc_op_de_str, flexproc_parse_de_str, flexproc_free_de_str),                    // 16
    ROW("DeTrailingLF", flexproc_op_de_trailing_lf, nullptr, nullptr),                                // 17
    ROW("DeURI", flexproc_op_de_uri, flexproc_parse_force, nullptr),                                           // 18
    ROW("EnsureBody", flexproc_op_ensure_body, nullptr, nullptr),                                      // 19
    ROW("EnsureDepth", flexproc_op_ensure_depth, flexproc_parse_range, flexproc_free_plain),  // 20
    ROW("EnsureHeaders", flexproc_op_ensure_headers, nullptr, nullptr),                                   // 21
    ROW("EnsureSize", flexproc_op_ensure_size, flexproc_parse_range, flexproc_free_plain),  // 22
    ROW("CvtdExtractText", flexproc_op_eliminate, flexproc_parse_ignored, nullptr),                   // 23
    ROW("ExtractFile", flexproc_op_extract_file, flexproc_parse_extract_file, flexproc_free_plain),                                     // 24
    ROW("ExtractHTML", flexproc_op_extract_html, flexproc_parse_force, nullptr),                                     // 25
    ROW("ExtractMIMEHeaders", flexproc_op_extract_mime_headers, nullptr, nullptr),                              // 26
    ROW("ExtractRegex", flexproc_op_extract_regex, flexproc_parse_extract_regex, flexproc_free_plain),  // 27
    ROW("ExtractURLs", flexproc_op_extract_urls, flexproc_parse_extract_urls, flexproc_free_plain),                                     // 28
    ROW("FlexparseTruncate", flexproc_op_flexparse_truncate, flexproc_parse_flexparse_truncate, flexproc_free_plain),  // 29
    ROW("InjectParserHeaders", flexproc_op_inject_parser_headers, flexproc_parse_parser_headers, flexproc_free_plain),                             // 30
    ROW("InjectSplashHeader", flexproc_op_inject_splash_header, nullptr, nullptr),                              // 31
    ROW("KeepCharClass", flexproc_op_keep_char_class, flexproc_parse_char_classes,
        flexproc_free_plain),                                                 // 32
    ROW("MatchContent", flexproc_op_match_content, flexproc_parse_filter_pattern, nullptr),  // 33
    ROW("MatchContentType", flexproc_op_match_content_type, flexproc_parse_filter_pattern, nullptr),  // 34
    ROW("MatchContext", flexproc_op_match_context, flexproc_parse_context_names, flexproc_free_plain),  // 35
    ROW("MatchFilename", flexproc_op_match_filename, flexproc_parse_filter_pattern, nullptr),  // 36
    ROW("MatchMimeHeaders", flexproc_op_match_mime_headers, flexproc_parse_filter_pattern, nullptr),  // 37
    ROW("MatchType", flexproc_op_match_type, flexproc_parse_object_kinds, flexproc_free_plain),  // 38
    ROW("MatchSource", flexproc_op_match_source, flexproc_parse_source, flexproc_free_plain),  // 39
    ROW("MatchUrlScheme", flexproc_op_match_url_scheme, flexproc_parse_url_schemes, flexproc_free_plain),  // 40
    ROW("NormalizeURI", flexproc_op_normalize_uri, flexproc_parse_normalize_uri, nullptr),            // 41
    ROW("NormalizeURIHTML", flexproc_op_normalize_uri_html, flexproc_parse_force, nullptr),        // 42
    ROW("NormalizeURIText", flexproc_op_normalize_uri_text, flexproc_parse_force, nullptr),        // 43
    ROW("ParseEmailAddress", flexproc_op_parse_email_address, flexproc_parse_email_address, flexproc_free_plain),       // 44
    ROW("Regsub", flexproc_op_regsub, flexproc_parse_regsub, flexproc_free_plain),  // 45
    ROW("RemoveHeaderNames", flexproc_op_remove_header_names, nullptr, nullptr),       // 46
    ROW("RenderHTML", flexproc_op_render_html, flexproc_parse_force, nullptr),              // 47
    ROW("SHA256", flexproc_op_sha256, flexproc_parse_ignored, nullptr),                  // 48
    ROW("SelectAllHeaders", flexproc_op_select_headers, flexproc_parse_header_select, flexproc_free_header_select),        // 49
    ROW("SelectFirstHeader", flexproc_op_select_headers, flexproc_parse_header_select, flexproc_free_header_select),       // 50
    ROW("TestAlwaysFails", flexproc_op_always_fails, nullptr, nullptr),       // 51
    ROW("TestEliminate", flexproc_op_eliminate, nullptr, nullptr),            // 52
    ROW("TestMakeVirtuallyEmpty", flexproc_op_make_virtually_empty, nullptr, nullptr),  // 53
    ROW("ToLower", flexproc_op_to_lower, nullptr, nullptr),                   // 54
    ROW("ToUpper", flexproc_op_to_upper, nullptr, nullptr),                   // 55
    ROW("TranscodeUTF8", flexproc_op_transcode_utf8, nullptr, nullptr),           // 56
    ROW("TransferDecode", flexproc_op_transfer_decode, nullptr, nullptr),          // 57
    ROW("TranslateChars", flexproc_op_translate_chars, flexproc_parse_translate_chars,
        flexproc_free_plain),                                                             // 58
    ROW("Truncate", flexproc_op_truncate, flexproc_parse_truncate, flexproc_free_plain),  // 59
    ROW("UTF8ASCIINormalize", flexproc_op_utf8_ascii_normalize, nullptr, nullptr),                  // 60
    ROW("UTF8DeRegex", flexproc_op_de_regex, flexproc_parse_de_regex, nullptr),  // 61
    ROW("UTF8Regsub", flexproc_op_regsub, flexproc_parse_regsub, flexproc_free_plain),  // 62
    ROW("UTF8ToLower", flexproc_op_utf8_to_lower, nullptr, nullptr),                         // 63
    ROW("UTF8ToPunycode", flexproc_op_utf8_to_punycode, nullptr, nullptr),                      // 64
    ROW("UTF8ToUpper", flexproc_op_utf8_to_upper, nullptr, nullptr),                         // 65
    ROW("UTF8Transliterate", flexproc_op_utf8_transliterate, flexproc_parse_transliterate, flexproc_free_transliterate),                   // 66
    ROW("UnicodeNormalize", flexproc_op_unicode_normalize, flexproc_parse_unicode_normalize, flexproc_free_plain),                    // 67
    ROW("UnicodeSkeleton", flexproc_op_unicode_skeleton, flexproc_parse_unicode_skeleton, flexproc_free_unicode_skeleton),                     // 68
    ROW("UnmatchContent", flexproc_op_unmatch_content, flexproc_parse_filter_pattern, nullptr),  // 69
    ROW("UnmatchContentType", flexproc_op_unmatch_content_type, flexproc_parse_filter_pattern, nullptr),  // 70
    ROW("UnmatchContext", flexproc_op_unmatch_context, flexproc_parse_context_names, flexproc_free_plain),  // 71
    ROW("UnmatchFilename", flexproc_op_unmatch_filename, flexproc_parse_filter_pattern, nullptr),  // 72
    ROW("UnmatchMimeHeaders", flexproc_op_unmatch_mime_headers, flexproc_parse_filter_pattern, nullptr),  // 73
    ROW("UnmatchType", flexproc_op_unmatch_type, flexproc_parse_object_kinds, flexproc_free_plain),  // 74
    ROW("UnmatchSource", flexproc_op_unmatch_source, flexproc_parse_source, flexproc_free_plain),  // 75
    ROW("UnmatchUrlScheme", flexproc_op_unmatch_url_scheme, flexproc_parse_url_schemes, flexproc_free_plain),  // 76
    ROW("UnwrapHeaders", flexproc_op_unwrap_headers, nullptr, nullptr),                       // 77
    ROW("Unarchive", flexproc_op_unarchive, flexproc_parse_unarchive, flexproc_free_plain),                           // 78
    ROW("UrlDefenseDecode", flexproc_op_url_defense_decode, nullptr, nullptr),                    // 79
    ROW("UuDecode", flexproc_op_uu_decode, flexproc_parse_force, nullptr),                            // 80
    ROW("ValidateUTF8", flexproc_op_validate_utf8, flexproc_parse_validate_utf8, flexproc_free_plain),                        // 81
};

#undef ROW

// Returns the row whose name has the same length and the same bytes, so case matters and a prefix
// such as "DeHTML" does not match "DeHTMLComments". The pointer refers to the static table and is
// not to be freed. An unknown or null name gives null.
const flexproc_operator *flexproc_operator_find(const vq_string *name) {
    if (!name) return nullptr;
    // A linear walk over the table. The length is compared first, so memcmp reads no more than
    // both names hold.
    for (const flexproc_operator &row : flexproc_operators)
        if (row.name_len == name->len && memcmp(row.name, name->data, name->len) == 0) return &row;
    return nullptr;
}

int flexproc_parse_unbuilt(const flexproc_operator *, const flexproc_args *, flexproc_state *, void **parsed,
                           const char **message) {
    if (parsed) *parsed = nullptr;
    if (message) *message = "undefined function name";
    return FLEXPROC_ARGS_MESSAGE;
}

// Reads arguments of the form "name" or "name=value" and calls the handler of the matching row to
// store each in record. Handlers run as the arguments are read, so a failure later in the list
// leaves earlier options already stored; the caller must discard the record, as
// flexproc_parse_rfc2047 does.
bool flexproc_parse_options(const flexproc_option *rows, size_t row_count, const flexproc_args *args,
                            void *record, flexproc_state *state, const char **message) {
    const char *unused;
    // Redirecting a null message to a local variable lets the code below, and the handlers it
    // calls, write a message without testing the pointer each time.
    if (!message) message = &unused;
    *message = nullptr;
    // An empty argument list may have a null items pointer, but a non-zero count needs one, and
    // the same holds for the rows. The limit on row_count belongs to the bit mask used below.
    if (!args || (args->count && !args->items) || (row_count && !rows) ||
        row_count > FLEXPROC_OPTION_ROWS_MAX) {
        *message = "invalid arguments";
        return false;
    }
    // One bit for each row, set once its option has been met.
    uint64_t seen = 0;
    for (uint64_t i = 0; i < args->count; ++i) {
        const vq_string &arg = args->items[i];
        // The first "=" splits the argument, so a value may itself contain "=". An empty argument
        // skips the search, as its data pointer may not be readable.
        const char *eq = arg.len ? static_cast<const char *>(memchr(arg.data, '=', arg.len)) : nullptr;
        // For "normalize=x" the "=" is at 9, so the name is the 9 bytes before it; without "=" the
        // whole argument is the name.
        vq_string name = {arg.data, eq ? static_cast<size_t>(eq - arg.data) : arg.len};
        size_t row = 0;
        // Names must match in full and in case. An empty name falls through to the unrecognized
        // option error unless a row has an empty name.
        while (row < row_count &&
               !(rows[row].name_len == name.len && memcmp(rows[row].name, name.data, name.len) == 0))
            ++row;
        if (row == row_count) {
            *message = "unrecognized option";
            return false;
        }
        const flexproc_option &option = rows[row];
        // The shift is defined only for row numbers below 64, so the row limit checked at the top
        // must not exceed that.
        uint64_t bit = uint64_t{1} << row;
        // The mask is tested before the handler runs, so a repeated option is refused without
        // changing the record a second time, unless its row permits repetition.
        if ((seen & bit) && !option.may_repeat) {
            *message = "option cannot be specified more than once";
            return false;
        }
        seen |= bit;
        bool ok;
        // The presence of "=" chooses the handler, not the value's length: "name=" calls the value
        // handler with an empty value, while plain "name" calls the flag handler.
        if (eq) {
            if (!option.value) {
                *message = "option does not allow an argument";
                return false;
            }
            // For the argument a="b=c", seven bytes with "=" at 1, the value is 7 - 1 - 1 = 5
            // bytes, quotes included.
            vq_string value = {eq + 1, static_cast<size_t>(arg.data + arg.len - eq - 1)};
            // One surrounding pair of double quotes is removed, which turns those 5 bytes into the
            // 3 of b=c. The length test keeps a single quote character from counting as both ends.
            // Quotes and backslashes inside the value stay as they are.
            if (value.len >= 2 && value.data[0] == '"' && value.data[value.len - 1] == '"')
                value = {value.data + 1, value.len - 2};
            ok = option.value(&value, record, state, message);
        } else {
            if (!option.flag) {
                *message = "option requires an argument";
                return false;
            }
            ok = option.flag(record, state, message);
        }
        // A handler that fails without a message leaves it null, and flexproc_parse_rfc2047 reads
        // that as exhausted memory.
        if (!ok) return false;
    }
    return true;
}

// Accepts plain decimal digits up to and including limit, and writes *out on success only. With a
// limit of 10, "10" and "007" pass, while "11", "+5" and the empty text fail.
bool flexproc_parse_decimal(const vq_string *value, uint64_t limit, uint64_t *out) {
    if (!value || !value->data || value->len == 0) return false;
    // Checked before converting, since from_chars would stop quietly at the first other byte and
    // take "12x" as 12.
    for (size_t i = 0; i < value->len; ++i)
        if (value->data[i] < '0' || value->data[i] > '9') return false;
    uint64_t n = 0;
    auto r = std::from_chars(value->data, value->data + value->len, n);
    // Digits that do not fit in 64 bits are reported through r.ec, and n is then no usable value,
    // so the error is tested before the limit.
    if (r.ec != std::errc{} || r.ptr != value->data + value->len || n > limit) return false;
    *out = n;
    return true;
}

// Dropping an item is a normal outcome, hence true. TestEliminate uses it, and so does
// CvtdExtractText, whose arguments flexproc_parse_ignored discards.
bool flexproc_op_eliminate(flexproc_item *, flexproc_ctx *ctx, const void *) {
    flexproc_ctx_eliminate(ctx);
    return true;
}

// Takes the path of a failing operator without touching the item, for the TestAlwaysFails row.
bool flexproc_op_always_fails(flexproc_item *, flexproc_ctx *, const void *) {
    return false;
}

// Parser for operators with an optional "force" argument. Without one it succeeds and leaves a
// null record, which the operators must read as not forced, as forced() does for DeBase64 and
// UuDecode.
int flexproc_parse_force(const flexproc_operator *, const flexproc_args *args, flexproc_state *, void **parsed,
                         const char **message) {
    // One static record serves each use of "force". It must not be changed or passed to free(),
    // which is why the rows using this parser have no release function.
    static const flexproc_force_args kForce = {1};
    *parsed = nullptr;
    uint64_t count = args ? args->count : 0;
    if (count > 1) return FLEXPROC_ARGS_COUNT;
    if (count == 0) return FLEXPROC_ARGS_OK;
    // The word has to match exactly, case included; abbreviations are refused, unlike the "legacy"
    // argument of InjectParserHeaders.
    if (!vq_string_equal_cstr(&args->items[0], "force")) {
        *message = "unrecognized type identifier";
        return FLEXPROC_ARGS_MESSAGE;
    }
    *parsed = const_cast<flexproc_force_args *>(&kForce);
    return FLEXPROC_ARGS_OK;
}

// Accepts whatever arguments are given and hands on no record, so SHA256 and CvtdExtractText can
// be called with arguments that have no effect.
int flexproc_parse_ignored(const flexproc_operator *, const flexproc_args *, flexproc_state *, void **parsed,
                           const char **) {
    if (parsed) *parsed = nullptr;
    return FLEXPROC_ARGS_OK;
}

// For records that are a single malloc or calloc block. One that owns further memory would leak it
// here, so flexproc_header_select has its own release function. A null record is fine, as free()
// ignores it.
void flexproc_free_plain(void *parsed) {
    free(parsed);
}
