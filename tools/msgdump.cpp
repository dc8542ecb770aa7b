// msgdump FILE...: analyses each message with the built-in content and prints what the analysis
// found as one JSON array: headers, the MIME parts with their numbers, the entities, for each
// engine the objects of its sequences, the URLs with their flags, and the disposition. A file
// that starts with "From " is an mbox, read as tarvik reads it: one entry per message, named
// FILE#N.
// Exit status 0, or 1 when a file cannot be read or the engine cannot be started.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/flexproc/flexproc_eval.h"
#include "analysis/flexproc/flexproc_run.h"
#include "analysis/pinnix_analyze.h"
#include "analysis/pinnix_index.h"
#include "analysis/pinnix_mime_tree.h"
#include "analysis/url_match.h"
#include "engines/engines_startup.h"
#include "tools/common/mbox_reader.h"

namespace {

// Reads each file, splits it into messages, runs the analysis on each and collects everything in
// one JSON text that is printed at the end. main owns the engine objects and passes each finished
// analysis to dump, which walks its headers, MIME parts, entities and kept runs in turn. URL
// objects met while listing the engines' sequences are gathered on the way and printed last.
// Commas are handled by "first" flags or indexes at each nesting level, because the Json writer
// knows nothing of structure.
constexpr size_t k_first_bytes = 32;

// Appends pieces of JSON to out. Only text() escapes; raw() copies as is, so brackets, commas and
// balance are up to the caller, and data from a message must go through text().
class Json {
  public:
    std::string out;
    void raw(const char *text) { out += text; }
    void text(const char *data, size_t len) {
        out += '"';
        for (size_t i = 0; i < len; ++i) {
            unsigned char c = static_cast<unsigned char>(data[i]);
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                default:
                    if (c < 0x20 || c >= 0x7F) {
                        // An escape takes six characters and a terminator, so eight bytes are
                        // enough.
                        char buf[8];
                        snprintf(buf, sizeof(buf), "\\u%04x", c);
                        out += buf;
                    } else {
                        out += static_cast<char>(c);
                    }
            }
        }
        out += '"';
    }
    // A string without data prints as "", whatever its length says.
    void text(const vq_string &s) { text(s.data ? s.data : "", s.data ? s.len : 0); }
    void text(const char *s) { text(s, strlen(s)); }
    void key(const char *name) {
        text(name);
        out += ": ";
    }
    void number(uint64_t n) { out += std::to_string(n); }
};

// The position in the table is the numeric value of the major type, so the order must follow that
// numbering. A value past the end gives "unknown" instead of reading outside the table.
const char *major_name(uint32_t major) {
    static const char *const names[] = {"text",      "image",   "audio", "video", "application",
                                        "multipart", "message", "model", "other"};
    return major < sizeof(names) / sizeof(names[0]) ? names[major] : "unknown";
}

const char *disposition_text(uint32_t d) {
    switch (d) {
        case PINNIX_MIME_DISPOSITION_INLINE:
            return "inline";
        case PINNIX_MIME_DISPOSITION_ATTACHMENT:
            return "attachment";
        case PINNIX_MIME_DISPOSITION_OTHER:
            return "other";
        default:
            return "";
    }
}

// Indexed by the object kind in the same way, so a new kind has to be added at its own number.
const char *object_kind(uint32_t kind) {
    static const char *const names[] = {"raw", "headers", "mime_part", "file", "url", "email"};
    return kind < sizeof(names) / sizeof(names[0]) ? names[kind] : "unknown";
}

const char *class_name(uint32_t c) {
    return c == PINNIX_MIME_MULTIPART ? "multipart" : c == PINNIX_MIME_MESSAGE ? "message" : "discrete";
}

// Carries the writer through the MIME walk's user pointer, together with the comma state that has
// to survive from one callback to the next.
struct PartWalk {
    Json *json;
    bool first;
};

// Prints one part as a flat object. Nesting is not shown by brackets but can be read from the
// part's number and depth.
void part(PartWalk *w, pinnix_mime_part *p, const vq_string *number) {
    Json &j = *w->json;
    j.raw(w->first ? "\n    {" : ",\n    {");
    w->first = false;
    j.key("number");
    j.text(*number);
    j.raw(", ");
    j.key("class");
    j.text(class_name(p->part_class));
    j.raw(", ");
    j.key("depth");
    j.number(p->depth);
    j.raw(", ");
    j.key("type");
    // The discrete data is read only for a discrete part; the other classes take charset and file
    // name from the part itself and get an empty disposition.
    bool discrete = p->part_class == PINNIX_MIME_DISCRETE;
    // A media type kept as text is printed as it stands. Otherwise one is put together from the
    // major type and the subtype: major 0 with subtype "plain" gives "text/plain".
    if (p->type.media_type.len) {
        j.text(p->type.media_type);
    } else {
        std::string type = std::string(major_name(p->type.major)) + "/" +
                           std::string(p->type.subtype.data ? p->type.subtype.data : "", p->type.subtype.len);
        j.text(type.data(), type.size());
    }
    j.raw(", ");
    j.key("charset");
    j.text(discrete ? p->data.discrete.charset : p->charset);
    j.raw(", ");
    j.key("disposition");
    j.text(discrete ? disposition_text(p->data.discrete.disposition) : "");
    j.raw(", ");
    j.key("file_name");
    j.text(discrete ? p->data.discrete.file_name : p->file_name);
    j.raw(", ");
    j.key("size");
    j.number(p->body.len);
    j.raw("}");
}

bool on_discrete(pinnix_mime_part *p, void *user, void *, const vq_string *number) {
    part(static_cast<PartWalk *>(user), p, number);
    return true;
}

// Serves two callbacks of the walk, so containers are printed through the same part() as discrete
// parts and share their comma state.
bool on_enter(pinnix_mime_part *p, void *user, const vq_string *number) {
    part(static_cast<PartWalk *>(user), p, number);
    return true;
}

// A kind that is neither headers nor a MIME part is taken as an artifact, the same fallback that
// dump uses for the kind's name.
std::string entity_name(const pinnix_entity &e) {
    if (e.kind == PINNIX_ENTITY_HEADERS) return "headers";
    if (e.kind == PINNIX_ENTITY_MIME_PART)
        return std::string(e.data.part.number.data ? e.data.part.number.data : "", e.data.part.number.len);
    return std::string(e.data.artifact.name.data ? e.data.artifact.name.data : "", e.data.artifact.name.len);
}

void dump_url(Json &j, const pinnix_object *object, bool first) {
    j.raw(first ? "\n    {" : ",\n    {");
    j.key("url");
    j.text(object->data.url.text);
    j.raw(", ");
    j.key("host");
    j.text(object->data.url.host);
    j.raw(", ");
    j.key("flags");
    j.raw("[");
    url_flag_union_t flags;
    // Merges the URL's flags into one set of words, against which the table of names is then
    // tested bit by bit.
    url_flag_union_build(&object->data.url, &flags);
    bool any = false;
    for (const url_flag_name &f : url_flag_table) {
        // The word index is checked first, so a table entry with an index of 10 or more is skipped
        // before it can be used on the words.
        if (f.word < 10 && (flags.words[f.word] & f.bit)) {
            if (any) j.raw(", ");
            j.text(f.name);
            any = true;
        }
    }
    j.raw("]}");
}

void dump(Json &j, const char *path, const vq_string &message, uint32_t disposition, pinnix_analysis *a) {
    j.raw("{\n  ");
    j.key("file");
    j.text(path);
    j.raw(",\n  ");
    j.key("disposition");
    j.number(disposition);
    j.raw(",\n  ");
    j.key("disposition_name");
    const char *name = pinnix_analyze_disposition_name(disposition);
    j.text(name ? name : "");
    j.raw(",\n  ");
    j.key("size");
    j.number(message.len);
    // Without an analysis there is nothing more to list, so the object closes after the size and
    // lacks the later keys.
    if (!a) {
        j.raw("\n}");
        return;
    }
    j.raw(",\n  ");
    j.key("headers");
    j.raw("[");
    for (uint64_t i = 0; i < a->headers.headers.count; ++i) {
        const pinnix_header &h = a->headers.headers.items[i];
        j.raw(i ? ",\n    {" : "\n    {");
        j.key("name");
        j.text(h.name);
        j.raw(", ");
        j.key("value");
        j.text(h.value);
        j.raw("}");
    }
    j.raw("],\n  ");
    j.key("mime");
    j.raw("[");
    PartWalk walk{&j, true};
    if (a->mime_root)
        pinnix_mime_walk(a->mime_root, on_discrete, on_enter, nullptr, on_enter, nullptr, &walk, nullptr);
    j.raw("],\n  ");
    j.key("entities");
    j.raw("[");
    for (uint64_t i = 0; i < a->entity_count; ++i) {
        const pinnix_entity &e = a->entities[i];
        j.raw(i ? ",\n    {" : "\n    {");
        j.key("index");
        j.number(i);
        j.raw(", ");
        j.key("kind");
        j.text(e.kind == PINNIX_ENTITY_HEADERS     ? "headers"
               : e.kind == PINNIX_ENTITY_MIME_PART ? "part"
                                                   : "artifact");
        j.raw(", ");
        j.key("name");
        std::string n = entity_name(e);
        j.text(n.data(), n.size());
        j.raw(", ");
        j.key("size");
        j.number(e.content.len);
        j.raw("}");
    }
    j.raw("],\n  ");

    // Every kept entity run evaluated for each engine in run order.
    std::vector<const pinnix_object *> urls;
    j.key("engines");
    j.raw("[");
    bool first_engine = true;
    pinnix_run_record_array order = pinnix_run_order();
    for (uint64_t r = 0; r < order.count; ++r) {
        const pinnix_engine *engine = order.items[r]->engine;
        std::string body;
        // The engine's sequences are written to a buffer of their own, because it is not known
        // until all runs are visited whether the engine has any.
        Json ej;
        bool first_seq = true;
        // The index doubles as the entity number in the output, so empty slots are skipped without
        // renumbering: if run 1 is null, the next one is still printed as entity 2.
        for (uint64_t i = 0; a->kept_runs && i < a->kept_run_count; ++i) {
            flexproc_entity_run *er = a->kept_runs[i];
            if (!er) continue;
            pinnix_object_sequence_array seqs{nullptr, 0};
            // An engine that gives no sequences for this entity is passed over, and the remaining
            // entities are still tried.
            if (flexproc_engine_sequences(er, engine->id, &seqs, nullptr) != FLEXPROC_OK) continue;
            for (uint64_t s = 0; s < seqs.count; ++s) {
                const pinnix_object_sequence &seq = seqs.items[s];
                ej.raw(first_seq ? "\n      {" : ",\n      {");
                first_seq = false;
                ej.key("entity");
                ej.number(i);
                ej.raw(", ");
                ej.key("sequence");
                ej.text(seq.name);
                ej.raw(", ");
                ej.key("objects");
                ej.raw("[");
                for (uint64_t k = 0; k < seq.count; ++k) {
                    const pinnix_object *o = seq.objects[k];
                    ej.raw(k ? ",\n        {" : "\n        {");
                    ej.key("kind");
                    ej.text(object_kind(o->kind));
                    ej.raw(", ");
                    ej.key("size");
                    ej.number(o->content.len);
                    ej.raw(", ");
                    ej.key("first");
                    ej.text(o->content.data ? o->content.data : "",
                            o->content.len < k_first_bytes ? o->content.len : k_first_bytes);
                    ej.raw("}");
                    if (o->kind == PINNIX_OBJECT_URL) {
                        bool seen = false;
                        // Compares addresses, not text. An object listed by several sequences or
                        // engines is printed once, while two objects with the same URL text both
                        // appear.
                        for (const pinnix_object *u : urls) seen = seen || u == o;
                        if (!seen) urls.push_back(o);
                    }
                }
                ej.raw("]}");
            }
            flexproc_engine_sequences_free(&seqs);
        }
        // No sequence was written, so the engine is left out and first_engine stays as it was,
        // which keeps the commas right.
        if (first_seq) continue;
        j.raw(first_engine ? "\n    {" : ",\n    {");
        first_engine = false;
        j.key("engine");
        j.text(engine->name);
        j.raw(", ");
        j.key("sequences");
        j.raw("[");
        j.out += ej.out;
        j.raw("]}");
    }
    j.raw("],\n  ");
    j.key("urls");
    j.raw("[");
    for (size_t i = 0; i < urls.size(); ++i) dump_url(j, urls[i], i == 0);
    j.raw("]\n}");
}

// Appends the whole file to out in blocks of up to 64 KiB. After a read error it returns false,
// and out may already hold the part read so far.
bool read_file(const char *path, std::string *out) {
    FILE *f = fopen(path, "rb");
    if (!f) return false;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out->append(buf, n);
    // fread returns 0 at the end of the file and on an error alike, so ferror has to tell them
    // apart, and before the file is closed.
    bool ok = !ferror(f);
    fclose(f);
    return ok;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: msgdump FILE...\n");
        return 1;
    }
    if (!engines_install_all()) {
        fprintf(stderr, "msgdump: cannot register the runtimes\n");
        return 1;
    }
    pinnix_instance *instance = pinnix_instance_new();
    pinnix_analyzer *analyzer = instance ? pinnix_analyzer_new(instance) : nullptr;
    // One test covers both failures, since the analyzer is also null when there is no instance.
    if (!analyzer) {
        fprintf(stderr, "msgdump: cannot start the analysis library\n");
        pinnix_instance_free(instance);
        return 1;
    }
    // Keep every entity run so that each engine's sequence objects can be listed afterwards.
    pinnix_setting_overrides overrides{};
    overrides.count = 1;
    overrides.entries[0].setting = pinnix_setting_find("experimental_mode");
    overrides.entries[0].value[0] = 1;

    int status = 0;
    Json json;
    json.raw("[");
    bool first = true;
    for (int i = 1; i < argc; ++i) {
        std::string content;
        if (!read_file(argv[i], &content)) {
            fprintf(stderr, "msgdump: cannot read %s\n", argv[i]);
            status = 1;
            // An unreadable file sets the exit status but does not stop the run; the files after
            // it are still analysed.
            continue;
        }
        std::vector<std::string_view> parts;
        bool mbox = mbox_split(content, &parts) == MboxKind::kMbox;
        for (size_t k = 0; k < parts.size(); ++k) {
            // Messages are numbered from 1, so the second message of "in.mbox" is "in.mbox#2". An
            // mbox with a single message still gets "#1", while a plain file keeps its bare path.
            std::string name = mbox ? std::string(argv[i]) + "#" + std::to_string(k + 1) : argv[i];
            // Points into content without copying, so content must stay alive and unchanged until
            // the message has been analysed and dumped.
            vq_string message{parts[k].data(), parts[k].size()};
            pinnix_analyze_options options;
            pinnix_analyze_options_init(&options);
            pinnix_analysis *analysis = nullptr;
            pinnix_analyze_disposition disposition = pinnix_analyze(analyzer, &message, nullptr, &options,
                                                                    &overrides, nullptr, nullptr, &analysis);
            // The flag spans files as well as messages, so a skipped file leaves no stray comma.
            json.raw(first ? "\n" : ",\n");
            first = false;
            dump(json, name.c_str(), message, disposition, analysis);
            pinnix_analysis_free(analysis);
        }
    }
    // The array is closed even when no file could be read, so the output is still valid JSON: an
    // empty array.
    json.raw("\n]\n");
    fwrite(json.out.data(), 1, json.out.size(), stdout);
    // The analyzer was created from the instance, so it is freed first.
    pinnix_analyzer_free(analyzer);
    pinnix_instance_free(instance);
    return status;
}
