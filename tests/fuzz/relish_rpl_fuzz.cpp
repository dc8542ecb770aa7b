// libFuzzer target: the bytes before the first NUL as an rplv2 list, the bytes after it as the
// content of a raw object and the text of a URL object, scanned by every parser of the list
// (each of the list's sequences gets both objects). A refused list must hand out its line.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "analysis/pinnix_analysis.h"
#include "analysis/url_match.h"
#include "engines/relish/relish.h"
#include "engines/relish/relish_scan.h"

namespace {

void count_warning(const vq_string *message, uint64_t, const relish_parser *, const vq_string *,
                   const pinnix_object *, void *user) {
    if (!message || !message->data || message->data[message->len] != '\0') __builtin_trap();
    ++*static_cast<uint64_t *>(user);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *text = reinterpret_cast<const char *>(data);
    const char *nul = static_cast<const char *>(memchr(text, 0, size));
    size_t list_length = nul ? static_cast<size_t>(nul - text) : size;
    vq_string content{nul ? nul + 1 : text + size, nul ? size - list_length - 1 : 0};

    relish_engine *engine = relish_init();
    if (!engine) return 0;
    uint64_t warnings = 0;
    relish_set_warning_callback(engine, count_warning, &warnings);
    const char *message = nullptr;
    uint64_t line_number = 0;
    vq_string line{nullptr, 0};
    int rc = relish_import_rpl(engine, text, list_length, &message, &line_number, &line);
    vq_string list{text, list_length};
    if (rc == RELISH_REFUSED && (!message || line_number == 0 || !vq_string_contains_span(&list, &line)))
        __builtin_trap();
    if (rc != RELISH_OK && engine->parser_count != 0) __builtin_trap();

    if (rc == RELISH_OK && engine->sequence_count) {
        pinnix_object raw{};
        raw.kind = PINNIX_OBJECT_RAW;
        raw.content = content;
        raw.attributes.utf8 = content.len & 1;  // never trusted past the content subject
        pinnix_object url{};
        url.kind = PINNIX_OBJECT_URL;
        url.content = content;
        url_scratch_block *block = nullptr;
        bool parsed = url_match_parse(&content, &url.data.url, &block);
        pinnix_object *objects[] = {&raw, &url};
        std::vector<pinnix_object_sequence> inputs;
        for (uint64_t i = 0; i < engine->sequence_count; ++i)
            inputs.push_back(pinnix_object_sequence{engine->sequences[i].name, objects, parsed ? 2u : 1u});
        pinnix_object_sequence_array array{inputs.data(), inputs.size()};
        if (relish_scan *scan = relish_scan_begin(engine, &array, nullptr)) {
            relish_match m;
            while (relish_scan_next(scan, &m)) {
                if (m.signature_length != RELISH_SIGNATURE_LENGTH) __builtin_trap();
                // Matches in the raw object are views of its content.
                if (m.object == &raw && !m.error && !vq_string_contains_span(&content, &m.match)) __builtin_trap();
                relish_match_release(&m);
            }
            relish_scan_end(scan);
        }
        url_scratch_block_free(block);
    }
    relish_deinit(engine);
    return 0;
}
