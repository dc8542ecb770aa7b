// libFuzzer target: the eastbaysig list readers. The first byte picks the mode:
//   0: the rest is an ebl text;
//   1: the rest is the body of an ebl image (rule count, version, records), given its integrity
//      prefix and hex-encoded, so the record and dictionary checks are reached;
//   2: the rest is an lgl text, applied to an engine with one rule (list version 0, rule 0), then
//      a second ebl of version 0 replays any kept text.
// Whatever loads is then scanned over the input as object content: fingerprints must stay in
// their buffer and be NUL-terminated.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "analysis/pinnix_analysis.h"
#include "engines/eastbaysig/eastbaysig.h"
#include "tests/engines/engine_lists.h"

namespace {

// One rule of each mode over sequence "s", number "0", with an empty dictionary of 2 entries.
std::string base_body() {
    std::string body;
    body += '\x03';
    body.append(4, '\0');
    std::vector<uint32_t> words(EASTBAYSIG_DICT_ENTRIES + 10, 0);
    words[EASTBAYSIG_DICT_MARK] = 1;
    words[EASTBAYSIG_DICT_CAPACITY] = 2;
    words[EASTBAYSIG_DICT_NEXT_FREE] = 1;
    std::string blob(reinterpret_cast<const char *>(words.data()), words.size() * 4);
    for (char mode : {'\x01', '\x02', '\x03'}) {
        std::string rec;
        rec += static_cast<char>(mode == 3 ? 2 : 0);  // kind
        rec += '\x04';                                // step
        rec += '\x00';                                // threshold
        rec += '\x01';                                // silent
        rec += mode;
        rec += '\x01';
        rec += ' ';
        rec += '\x01';
        rec += 's';
        rec += '\x01';
        rec += '0';
        uint32_t n = static_cast<uint32_t>(blob.size());
        rec.append(reinterpret_cast<const char *>(&n), 4);
        rec += blob;
        uint32_t length = static_cast<uint32_t>(rec.size() + 4);
        body.append(reinterpret_cast<const char *>(&length), 4);
        body += rec;
    }
    return body;
}

void scan_all(const eastbaysig_engine *engine, const char *text, size_t size) {
    vq_string name{"s", 1};
    pinnix_object object{};
    object.content = vq_string{text, size};
    object.sequences = vq_string_list{&name, 1};
    pinnix_object *items[] = {&object};
    eastbaysig_scan scan;
    if (eastbaysig_scan_begin(engine, &scan, items, 1) != 0) abort();
    std::vector<char> buffer(EASTBAYSIG_FINGERPRINT_MAX + 1);
    char signature[EASTBAYSIG_SIGNATURE_LENGTH + 1];
    size_t length = 0;
    uint8_t number = 0, silent = 0;
    pinnix_object *found = nullptr;
    while (eastbaysig_scan_next(engine, &scan, signature, buffer.data(), buffer.size(), &length, &number,
                                &silent, &found) == 1) {
        if (length > EASTBAYSIG_FINGERPRINT_MAX || buffer[length] != '\0' || found != &object) abort();
        if (strlen(signature) != EASTBAYSIG_SIGNATURE_LENGTH) abort();
    }
    eastbaysig_scan_end(engine, &scan);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const char *rest = reinterpret_cast<const char *>(data + 1);
    size_t n = size - 1;
    eastbaysig_engine *engine = nullptr;
    if (!eastbaysig_init(&engine)) return 0;
    switch (data[0] % 3) {
        case 0:
            eastbaysig_import_ebl(&engine, rest, n);
            break;
        case 1: {
            std::string text = engine_lists::ebl_text(std::string(rest, n));
            eastbaysig_import_ebl(&engine, text.data(), text.size());
            break;
        }
        default: {
            static const std::string base = engine_lists::ebl_text(base_body());
            if (eastbaysig_import_ebl(&engine, base.data(), base.size()) != 0) abort();
            eastbaysig_import_lgl(&engine, rest, n, false);
            scan_all(engine, rest, n);
            eastbaysig_import_ebl(&engine, base.data(), base.size());
            break;
        }
    }
    scan_all(engine, rest, n);
    eastbaysig_deinit(&engine);
    return 0;
}
