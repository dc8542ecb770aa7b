/*
 * Loads rule text into a relish engine, wraps test data as objects and runs scans whose results
 * outlive the scan. Loaded owns the engine and gathers its notices, while the URL, email and file
 * wrappers own the text their objects point into. Pointers to those objects go into a named
 * sequence, and scan_all drains the matches of such sequences into Hits. Sequences and objects
 * only borrow their data, so names, vectors and wrappers must stay alive and in place until the
 * scan has ended.
 */
#pragma once
// Shared by the relish tests: an engine loaded from a list text with its notices collected,
// and objects of each kind to scan.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "analysis/email_address.h"
#include "analysis/pinnix_analysis.h"
#include "analysis/pinnix_file.h"
#include "analysis/url_match.h"
#include "engines/relish/relish.h"
#include "engines/relish/relish_scan.h"

namespace relish_test {

// Null data becomes an empty string, so a test cannot tell null from empty afterwards.
inline std::string str(const vq_string &s) {
    return s.data ? std::string(s.data, s.len) : std::string();
}

struct Notice {
    std::string message;
    uint64_t line;
    std::string parser;
    std::string sequence;
    const pinnix_object *object;
};

// A notice without a parser or sequence is recorded with an empty name, but the message must not
// be null. The user pointer is the notices vector registered by Loaded.
inline void collect(const vq_string *message, uint64_t line, const relish_parser *parser,
                    const vq_string *sequence, const pinnix_object *object, void *user) {
    static_cast<std::vector<Notice> *>(user)->push_back(
        Notice{str(*message), line, parser ? str(parser->name) : "", sequence ? str(*sequence) : "", object});
}

struct Loaded {
    relish_engine *engine = relish_init();
    std::vector<Notice> notices;
    // Stays -1 until the first load.
    int result = -1;
    const char *message = nullptr;
    uint64_t line_number = 0;
    std::string line;

    Loaded() { relish_set_warning_callback(engine, collect, &notices); }
    // Delegating first puts the callback in place, so notices raised while this text loads are
    // collected as well.
    explicit Loaded(const std::string &text) : Loaded() { load(text); }
    ~Loaded() { relish_deinit(engine); }
    // A copy would deinit the same engine twice, and the callback holds the address of this
    // object's notices.
    Loaded(const Loaded &) = delete;
    Loaded &operator=(const Loaded &) = delete;

    // Notices are not cleared here, so they add up over several loads.
    int load(const std::string &text) {
        vq_string l{nullptr, 0};
        message = nullptr;
        result = relish_import_rpl(engine, text.data(), text.size(), &message, &line_number, &l);
        line = str(l);
        return result;
    }
    std::string error() const { return message ? message : ""; }
    // Returns the first parser of that name, or null. The pointer leads into the engine's own
    // array and must not outlive it.
    const relish_parser *parser(const std::string &name) const {
        for (uint64_t i = 0; i < engine->parser_count; ++i)
            if (str(engine->parsers[i].name) == name) return &engine->parsers[i];
        return nullptr;
    }
};

// An object of the given kind over text; the caller keeps the text alive.
inline pinnix_object object_of(const std::string &text, uint32_t kind = PINNIX_OBJECT_RAW) {
    // Zeroing leaves the kind-specific data unset, so the wrappers fill it in afterwards.
    pinnix_object o{};
    o.kind = kind;
    o.content = vq_string{text.data(), text.size()};
    return o;
}

// A URL object parsed from its own text.
struct UrlObject {
    std::string text;
    pinnix_object object{};
    url_scratch_block *block = nullptr;
    explicit UrlObject(std::string t) : text(std::move(t)) {
        vq_string s{text.data(), text.size()};
        // Must come before the parse, which writes into object.data.url; assigning the object
        // later would wipe the result.
        object = object_of(text, PINNIX_OBJECT_URL);
        EXPECT_TRUE(url_match_parse(&s, &object.data.url, &block));
    }
    ~UrlObject() { url_scratch_block_free(block); }
    UrlObject(const UrlObject &) = delete;
    UrlObject &operator=(const UrlObject &) = delete;
};

// The object points at this struct's own text and address, so use it only where it was built.
struct EmailObject {
    std::string text;
    email_address address{};
    pinnix_object object{};
    explicit EmailObject(std::string t) : text(std::move(t)) {
        vq_string s{text.data(), text.size()};
        EXPECT_TRUE(email_address_parse(&s, 0, &address));
        object = object_of(text, PINNIX_OBJECT_EMAIL);
        object.data.email = &address;
    }
};

struct FileObject {
    std::string path, content;
    pinnix_file file{};
    pinnix_object object{};
    FileObject(std::string p, std::string c) : path(std::move(p)), content(std::move(c)) {
        vq_string s{path.data(), path.size()};
        pinnix_file_split_path(&file, &s);
        // The object's content is the file's bytes; the path is reached only through data.file.
        object = object_of(content, PINNIX_OBJECT_FILE);
        object.data.file = &file;
    }
};

// The strings are copies, but object is the pointer from the match, so it can be compared with the
// address of a scanned object.
struct Hit {
    std::string parser, sequence, hashed, captures, match, signature;
    const pinnix_object *object;
    int silent, error;
};

// Scans the inputs to the end.
inline std::vector<Hit> scan_all(const relish_engine *engine, std::vector<pinnix_object_sequence> inputs,
                                 pinnix_context_set *context = nullptr) {
    std::vector<Hit> hits;
    pinnix_object_sequence_array array{inputs.data(), inputs.size()};
    // The scan takes the address of a context pointer, so this local lives until the scan has
    // ended.
    pinnix_context_set *const holder = context;
    relish_scan *scan = relish_scan_begin(engine, &array, &holder);
    EXPECT_NE(scan, nullptr);
    // EXPECT does not stop the function, so a null scan has to return here, with no hits.
    if (!scan) return hits;
    relish_match m;
    while (relish_scan_next(scan, &m)) {
        // The copies are made before the match is released below.
        hits.push_back(Hit{str(m.parser), str(m.sequence), str(m.hashed), str(m.captures), str(m.match),
                           std::string(m.signature, m.signature_length), m.object, m.silent, m.error});
        relish_match_release(&m);
    }
    relish_scan_end(scan);
    return hits;
}

// Borrows the name and the vector's storage: adding to objects afterwards leaves the old count and
// may leave a dangling pointer.
inline pinnix_object_sequence sequence(const char *name, std::vector<pinnix_object *> &objects) {
    return pinnix_object_sequence{vq_string{name, strlen(name)}, objects.data(), objects.size()};
}

}  // namespace relish_test
