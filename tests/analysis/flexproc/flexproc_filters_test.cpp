/*
 * Runs flexproc filter steps over a fixed set of named items and checks which items stay, how step
 * text parses and what a whole sequence returns. Fixture parses one message and builds the items;
 * Step and Evaluation each parse a sequence list into a state of their own. The matrix tests call
 * a step's apply function directly on copies of the items, so one Fixture serves many steps. The
 * evaluation tests go through an entity run instead, where object identity and failure become
 * visible. Runs are freed before the state, context and entities they were created from.
 */
#include "analysis/flexproc/flexproc_filters.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "analysis/flexproc/flexproc_eval.h"
#include "analysis/flexproc/flexproc_run.h"
#include "analysis/flexproc/flexproc_state.h"
#include "analysis/pinnix_context.h"
#include "analysis/pinnix_filetype.h"
#include "analysis/pinnix_mime_tree.h"
#include "analysis/url_match.h"
#include "tests/analysis/flexproc/flexproc_message_fixture.h"
#include "tests/test_support.h"

namespace {

// Registered during static initialization so that it is in place before RUN_ALL_TESTS starts.
// Googletest owns the pointer and runs the environment's SetUp ahead of the first test, so nothing
// here deletes it.
const auto *const k_env = ::testing::AddGlobalTestEnvironment(new FlexprocFiletypeEnvironment);

// One message with every kind of entity, and items of every kind on them.
const char kMessage[] =
    "From: a@example.com\n"
    "Subject: hello\n"
    "Content-Type: multipart/mixed; boundary=\"b1\"\n"
    "\n"
    "the preamble\n"
    "--b1\n"
    "Content-Type: text/html; charset=utf-8\n"
    "\n"
    "<p>hi</p>\n"
    "--b1\n"
    "Content-Type: application/pdf; name=\"report.pdf\"\n"
    "Content-Disposition: attachment; filename=\"report.pdf\"\n"
    "\n"
    "PDFDATA\n"
    "--b1\n"
    "Content-Type: multipart/alternative; boundary=\"b2\"\n"
    "\n"
    "--b2\n"
    "Content-Type: text/plain\n"
    "Content-Disposition: inline\n"
    "\n"
    "nested\n"
    "--b2--\n"
    "--b1\n"
    "X-Note: no type\n"
    "\n"
    "plain by default\n"
    "--b1--\n"
    "the epilogue\n";

// Item names in matrix order.
const char *const kItems[] = {"hdr", "html",   "pdf",     "nested", "default", "pre",      "multi",
                              "raw", "member", "attfile", "http",   "mailto",  "noscheme", "email"};

// Owns the message text, what is parsed from it, and one entry for each name in kItems, in the
// same order. Entity contents are views into the text member, and entries point at other members,
// so a copy would refer back to the original object; copying is therefore deleted.
class Fixture {
  public:
    Fixture() {
        vq_arena_init(&arena);
        text = kMessage;
        // The view points into the member string, not into kMessage, so text must not be
        // reassigned or modified after this line.
        vq_string all = fx_view(text);
        pinnix_header_list list;
        pinnix_header_list_init(&list);
        vq_string raw;
        const char *end = nullptr;
        EXPECT_TRUE(pinnix_header_block_parse(&all, &params, &list, &raw, &end));
        // Hands the parsed list over to the block, which is why the destructor frees
        // block.headers.items and nothing frees the local list.
        pinnix_header_block_take(&block, &raw, &list);
        // The body is whatever follows the header block: end marks its first byte, and the length
        // is the distance from there to the end of text.
        vq_string body = {end, static_cast<size_t>(text.data() + text.size() - end)};
        EXPECT_TRUE(pinnix_mime_parse(&block, &body, &params, &tree));
        EXPECT_TRUE(pinnix_entities_build(&entities, &arena, &block, pinnix_mime_tree_root(tree)));
        context = pinnix_context_set_new();
        // Only these two names are set, and the rows use "absent" for one that is not.
        // MatchContext,absent,internal therefore holds through internal alone, while
        // MatchContext,absent keeps nothing.
        for (const char *name : {"trusted", "internal"}) {
            vq_string n = {name, strlen(name)};
            EXPECT_TRUE(pinnix_context_set_add(context, &n));
        }
        EXPECT_EQ(flexproc_state_new(&state), FLEXPROC_OK);

        // Each needle occurs exactly once in kMessage, so the first hit of the right kind is the
        // wanted entity. Text added to the message must not repeat one of them.
        pinnix_entity *headers = find_entity(PINNIX_ENTITY_HEADERS, "From:");
        pinnix_entity *html = find_entity(PINNIX_ENTITY_MIME_PART, "<p>hi</p>");
        pinnix_entity *pdf = find_entity(PINNIX_ENTITY_MIME_PART, "PDFDATA");
        pinnix_entity *nested = find_entity(PINNIX_ENTITY_MIME_PART, "nested");
        pinnix_entity *plain = find_entity(PINNIX_ENTITY_MIME_PART, "plain by default");
        pinnix_entity *pre = find_entity(PINNIX_ENTITY_ARTIFACT, "the preamble");
        // A MIME-part entity whose part is not discrete.
        multi_entity.kind = PINNIX_ENTITY_MIME_PART;
        // The nested text part sits directly inside the multipart/alternative part, so going up
        // one level reaches the multipart without a search.
        multi_entity.data.part.part = nested->data.part.part->parent;
        multi_entity.content = multi_entity.data.part.part->body;

        // Order matters from here on. kept_by joins names in the order of entries, all_but in the
        // order of kItems, and the matrix compares the two strings whole, so a new item needs the
        // same position in both.
        add_root("hdr", headers);
        add_root("html", html);
        add_root("pdf", pdf);
        add_root("nested", nested);
        add_root("default", plain);
        add_root("pre", pre);
        add_root("multi", &multi_entity);

        // The item hangs on the html entity, so source filters judge it by that part while content
        // filters see its own 9 bytes. That is why raw appears beside html in the mime_type=^text/
        // row and also in EnsureSize,9.
        flexproc_item words{};
        words.kind = PINNIX_OBJECT_RAW;
        words.content = {"raw words", 9};
        add("raw", html, words);

        // Nesting 1 on a part at MIME depth 1 gives depth 2, so EnsureDepth,2-2 keeps this item.
        // Content type filters look at the file's own type, not at the pdf part's header, so ^PE32
        // finds it.
        member_file.origin = PINNIX_FILE_FROM_ARCHIVE;
        member_file.nesting = 1;
        member_file.kind = PINNIX_FILE_BLOB;
        member_file.content = {"MZ exe bytes", 12};
        member_file.file_type = {"PE32 executable (GUI)", 21};
        vq_string member_path = {"dir/evil.exe", 12};
        // The path is split into its pieces, yet filename filters can match across all of it: both
        // ^dir/ and \.exe$ find this item.
        pinnix_file_split_path(&member_file, &member_path);
        add_file("member", pdf, &member_file);

        // Stands for the attachment itself rather than something unpacked from it. Nesting stays
        // 0, and EnsureDepth sees 0 although the pdf entity is at depth 1. The content has 8 bytes
        // with its newline, against 7 in the part.
        part_file.origin = PINNIX_FILE_FROM_MIME_PART;
        part_file.kind = PINNIX_FILE_BLOB;
        part_file.content = {"PDFDATA\n", 8};
        part_file.file_type = {"PDF document, version 1.4", 25};
        vq_string part_path = {"report.pdf", 10};
        pinnix_file_split_path(&part_file, &part_path);
        add_file("attfile", pdf, &part_file);

        // The last argument is the URL's recursion depth. With 3, mailto passes EnsureDepth,2- and
        // 3-4294967295 but not 2-2. The www text has no scheme, which gives the matrix a URL that
        // no scheme name can match.
        add_url("http", html, "http://example.com/a", 0);
        add_url("mailto", html, "mailto:x@example.com", 3);
        add_url("noscheme", html, "www.example.com/x", 0);

        flexproc_item email{};
        // The address sits on the header entity, so EnsureHeaders keeps it along with hdr and
        // EnsureBody drops it. MatchType has no identifier for this kind, so a list of all its
        // identifiers still leaves it out.
        email.kind = PINNIX_OBJECT_EMAIL;
        email.content = {"x@example.com", 13};
        add("email", headers, email);
    }

    // Runs go first, since they were created from the state, the context and the entities released
    // below them. The arena goes last, after the entity list that was built with it.
    ~Fixture() {
        for (flexproc_entity_run *run : runs) flexproc_entity_run_free(run);
        for (url_scratch_block *b : url_blocks) url_scratch_block_free(b);
        flexproc_state_free(state);
        pinnix_context_set_free(context);
        pinnix_mime_tree_free(tree);
        free(block.headers.items);
        free(entities.items);
        vq_arena_free(&arena);
    }
    Fixture(const Fixture &) = delete;
    Fixture &operator=(const Fixture &) = delete;

    // The run is borrowed from the runs vector, which owns it. The item is held by value, so a
    // test can copy an Entry and replace the copy's content or attributes without touching the
    // fixture.
    struct Entry {
        std::string name;
        flexproc_entity_run *run;
        flexproc_item item;
    };

    // An unknown name is recorded as a non-fatal failure, so something must still be returned.
    // front() lets the test run on and report, and relies on the constructor having added at least
    // one entry.
    const Entry &entry(const std::string &name) const {
        for (const Entry &e : entries)
            if (e.name == name) return e;
        ADD_FAILURE() << "no item " << name;
        return entries.front();
    }

    // Whether the step keeps the item; *changed tells whether it touched it.
    static bool keeps(const flexproc_op &step, const Entry &e, bool *changed = nullptr) {
        // The step works on a copy, because a filter drops an item by setting eliminated on it.
        // The stored entry stays as built, and the next step starts from the same item.
        flexproc_item item = e.item;
        // The entry's run goes into the context beside the item. The item alone does not say which
        // entity it belongs to, and source, depth and message attribute filters need that.
        flexproc_ctx ctx = {e.run, &item, 0, item.kind, 0, 0, nullptr};
        // The result of apply tells whether the step could run, not whether the item stays: a
        // dropped item also returns true, with eliminated set.
        EXPECT_TRUE(step.op->apply(&item, &ctx, step.args)) << e.name;
        if (changed) *changed = ctx.changed;
        // A filter only judges an item, so it must not attach replacement content. Nothing here
        // would free such a buffer.
        EXPECT_EQ(item.buffer, nullptr);
        return !item.eliminated;
    }

    // Returns a pointer into entities.items, the first entity of that kind whose content holds the
    // needle. A miss is recorded as a failure and yields the first entity, so callers need no null
    // check but the list must not be empty.
    pinnix_entity *find_entity(uint32_t kind, const char *needle) {
        for (uint64_t i = 0; i < entities.count; ++i) {
            pinnix_entity &e = entities.items[i];
            if (e.kind == kind && fx_str(e.content).find(needle) != std::string::npos) return &e;
        }
        ADD_FAILURE() << "no entity with " << needle;
        return &entities.items[0];
    }

    // Makes a new run on each call, even when several items share an entity as raw, html and the
    // URLs do. The pointer stays valid until the destructor frees it.
    flexproc_entity_run *run_for(pinnix_entity *entity) {
        flexproc_entity_run *run = nullptr;
        EXPECT_EQ(flexproc_entity_run_create(state, entity, context, nullptr, 0, &params, &run), 0);
        runs.push_back(run);
        return run;
    }

    void add(const char *name, pinnix_entity *entity, const flexproc_item &item) {
        entries.push_back({name, run_for(entity), item});
    }

    // Takes kind, content and data from the root object that flexproc itself derived from the
    // entity, rather than setting them by hand. This is how hdr becomes a headers object and pre a
    // MIME part.
    void add_root(const char *name, pinnix_entity *entity) {
        flexproc_entity_run *run = run_for(entity);
        flexproc_item item{};
        item.kind = run->root.kind;
        item.content = run->root.content;
        item.data = run->root.data;
        entries.push_back({name, run, item});
    }

    // The item refers to the file and does not copy it, so the file must live as long as the
    // entries. Fill in its content and type before the call, as content is taken over here.
    void add_file(const char *name, pinnix_entity *entity, pinnix_file *file) {
        flexproc_item item{};
        item.kind = PINNIX_OBJECT_FILE;
        item.content = file->content;
        item.data.file = file;
        add(name, entity, item);
    }

    void add_url(const char *name, pinnix_entity *entity, const char *text_, uint32_t depth) {
        flexproc_item item{};
        item.kind = PINNIX_OBJECT_URL;
        item.content = {text_, strlen(text_)};
        // The scratch block is kept until the destructor instead of being freed here, because the
        // parsed URL stays in use through the entry.
        url_scratch_block *b = nullptr;
        EXPECT_TRUE(url_match_parse(&item.content, &item.data.url, &b));
        url_blocks.push_back(b);
        // Set after the parse, since url_match_parse is what fills in data.url.
        item.data.url.depth = depth;
        add(name, entity, item);
    }

    std::string text;
    mime_parse_params params = tarvik_test::builtin_params();
    pinnix_header_block block{};
    pinnix_mime_tree *tree = nullptr;
    pinnix_entity_list entities{};
    // This entity and the two files below are members, not constructor locals, because items and
    // runs hold their addresses for the whole life of the fixture.
    pinnix_entity multi_entity{};
    vq_arena arena{};
    pinnix_context_set *context = nullptr;
    flexproc_state *state = nullptr;
    pinnix_file member_file{};
    pinnix_file part_file{};
    std::vector<flexproc_entity_run *> runs;
    std::vector<url_scratch_block *> url_blocks;
    std::vector<Entry> entries;
};

// Parses "11 seq s <step>" into its own state.
class Step {
  public:
    // Each Step has its own state, so steps compared in one test cannot see each other's sequences
    // or patterns. The list text is gone by the time op() is used, so the parsed step must not
    // depend on it.
    explicit Step(const std::string &step) {
        EXPECT_EQ(flexproc_state_new(&state), FLEXPROC_OK);
        std::string list = "11 seq s " + step + "\n";
        const char *message = nullptr;
        ok = flexproc_state_parse(state, list.data(), list.size(), &message, nullptr, nullptr) == FLEXPROC_OK;
        EXPECT_TRUE(ok) << step << ": " << (message ? message : "");
    }
    ~Step() { flexproc_state_free(state); }
    Step(const Step &) = delete;
    Step &operator=(const Step &) = delete;
    // Use only when ok is true: after a failed parse there may be no first sequence to index.
    const flexproc_op &op() const { return state->sequences[0]->steps[0]; }

    flexproc_state *state = nullptr;
    bool ok = false;
};

// Names are joined with single spaces in the order of entries, ready to compare with a matrix row;
// an empty string means that everything was dropped. A failed parse returns a text no row expects,
// so it cannot pass for an empty result.
std::string kept_by(const Fixture &f, const std::string &step_text) {
    Step step(step_text);
    if (!step.ok) return "<parse failed>";
    std::string kept;
    for (const Fixture::Entry &e : f.entries) {
        if (!Fixture::keeps(step.op(), e)) continue;
        if (!kept.empty()) kept += ' ';
        kept += e.name;
    }
    return kept;
}

// Builds the expected string for rows where it is shorter to say what is missing. all_but({"hdr"})
// starts with "html pdf" and ends with "email". A name that is not in kItems has no effect, so a
// misspelt one leaves the expectation too long and the row fails.
std::string all_but(const std::vector<std::string> &left_out) {
    std::string s;
    for (const char *name : kItems) {
        bool out = false;
        for (const std::string &l : left_out) out = out || l == name;
        if (out) continue;
        if (!s.empty()) s += ' ';
        s += name;
    }
    return s;
}

// Built by a dynamic initializer; kItems holds only string literals and is constant-initialized,
// so it is already filled in at this point.
const std::string kAll = all_but({});

// Pins what the other matrix tests take for granted: names in the same order on both sides, and
// items that really are of the kind their name suggests.
TEST(FilterMatrix, FixtureHasEveryKind) {
    Fixture f;
    // Must be fatal, because the loop below indexes kItems by the size of entries.
    ASSERT_EQ(f.entries.size(), sizeof(kItems) / sizeof(kItems[0]));
    for (size_t i = 0; i < f.entries.size(); ++i) EXPECT_EQ(f.entries[i].name, kItems[i]);
    EXPECT_EQ(f.entry("hdr").item.kind, PINNIX_OBJECT_HEADERS);
    EXPECT_EQ(f.entry("pre").item.kind, PINNIX_OBJECT_MIME_PART);
    // The preamble comes from an artifact entity, yet its root is a MIME-part object. Having no
    // headers, it fails MatchMimeHeaders and passes the Unmatch twin.
    EXPECT_EQ(f.entry("pre").item.data.mime_part.raw_headers.len, 0u);
    EXPECT_EQ(f.entry("multi").item.kind, PINNIX_OBJECT_MIME_PART);
    EXPECT_EQ(f.entry("http").item.data.url.scheme.id, URL_SCHEME_HTTP);
    EXPECT_EQ(f.entry("mailto").item.data.url.scheme.id, URL_SCHEME_MAILTO);
    EXPECT_EQ(f.entry("noscheme").item.data.url.scheme.id, URL_SCHEME_NONE);
    // The stored value keeps the blank after the colon. This is why the content type row needs a
    // leading space in its pattern and why ^text/html$ matches nothing.
    EXPECT_EQ(fx_str(f.entry("html").item.data.mime_part.headers.items[0].value),
              " text/html; charset=utf-8");
}

// Applies each step to all items and compares the survivors as one string. The options of a
// MatchSource act as alternatives, so inline,filename=report keeps nested for its disposition and
// pdf for its name. With no options nothing matches, hence the bare UnmatchSource keeps
// everything.
TEST(FilterMatrix, EveryFilterOverEveryItem) {
    Fixture f;
    struct Row {
        std::string step;
        // Names in matrix order with single spaces between them, as kept_by builds them; empty
        // when the step drops everything.
        std::string kept;
    };
    // Step text is unescaped once before the pattern is compiled, on top of the C++ literal.
    // \\\\.exe$ in the source is \\.exe$ in the list and \.exe$ as a regex. A blank inside an
    // argument needs a backslash before it, because a bare blank starts the next step.
    const Row rows[] = {
        // Content, any kind.
        {"MatchContent,(?i)pdf|words", "pdf raw attfile"},
        {"UnmatchContent,(?i)pdf|words", all_but({"pdf", "raw", "attfile"})},
        {"MatchContent,^the\\ preamble", "pre"},
        // MIME headers: both twins drop every kind but mimepart.
        {"MatchMimeHeaders,(?im)^content-disposition:", "pdf nested"},
        {"UnmatchMimeHeaders,(?im)^content-disposition:", "html default pre multi"},
        // Content type: the raw stored header value (parameters included) or the file's type.
        {"MatchContentType,html", "html"},
        {"MatchContentType,^\\ text/html;\\ charset=utf-8$", "html"},
        {"MatchContentType,^text/html$", ""},
        {"MatchContentType,charset=utf-8", "html"},
        {"MatchContentType,(?i)pdf", "pdf attfile"},
        {"MatchContentType,.", "html pdf nested multi member attfile"},
        {"UnmatchContentType,(?i)pdf", "html nested default pre multi member"},
        {"UnmatchContentType,^PE32", "html pdf nested default pre multi attfile"},
        // File names: the Match twin drops other kinds, the Unmatch twin passes them.
        {"MatchFilename,\\\\.exe$", "member"},
        {"MatchFilename,^dir/", "member"},
        {"UnmatchFilename,\\\\.exe$", all_but({"member"})},
        {"UnmatchFilename,.", all_but({"member", "attfile"})},
        // Kinds.
        {"MatchType,url", "http mailto noscheme"},
        {"MatchType,mimepart,file", "html pdf nested default pre multi member attfile"},
        {"MatchType,raw,headers,mimepart,file,url", all_but({"email"})},
        {"UnmatchType,raw,headers,mimepart,file,url", "email"},
        {"UnmatchType,headers", all_but({"hdr"})},
        // URL schemes: other kinds pass both twins; no known scheme never matches.
        {"MatchUrlScheme,http", "hdr html pdf nested default pre multi raw member attfile http email"},
        {"MatchUrlScheme,mailto,https",
         "hdr html pdf nested default pre multi raw member attfile mailto email"},
        {"UnmatchUrlScheme,http", all_but({"http"})},
        {"UnmatchUrlScheme,http,https,ftp,ftps,sftp,tel,mailto", all_but({"http", "mailto"})},
        // Source: the items of the entity's MIME part.
        {"MatchSource,attachment", "pdf member attfile"},
        {"MatchSource,inline", "nested"},
        {"MatchSource,attachment,mime_type=^image/", "pdf member attfile"},
        // "x" does not match application/pdf, yet the attachment stays; it matches the text parts.
        {"MatchSource,attachment,mime_type=x",
         "html pdf nested default raw member attfile http mailto noscheme"},
        {"MatchSource,mime_type=^image/,attachment", "pdf member attfile"},
        {"MatchSource,mime_type=^text/", "html nested default raw http mailto noscheme"},
        {"MatchSource,attachment,mime_type=^text/html$", "html pdf raw member attfile http mailto noscheme"},
        {"MatchSource,filename=\\\\.pdf$", "pdf member attfile"},
        {"MatchSource,filename=\\\\.exe$", ""},
        {"MatchSource,inline,filename=report", "pdf nested member attfile"},
        {"MatchSource,mime_type=^multipart/alternative$", "multi"},
        {"MatchSource", ""},
        {"UnmatchSource,attachment", all_but({"pdf", "member", "attfile"})},
        {"UnmatchSource", kAll},
        // Context attributes of the message: trusted and internal are set.
        {"MatchContext,trusted", kAll},
        {"MatchContext,absent,internal", kAll},
        {"MatchContext,absent", ""},
        {"UnmatchContext,trusted,absent", kAll},
        {"UnmatchContext,trusted,internal", ""},
        {"UnmatchContext,absent", kAll},
        // Depth: parts by MIME depth, an artifact one below its multipart, archive members by
        // nesting, URLs by recursion depth, everything else 0.
        {"EnsureDepth,0", "hdr raw attfile http noscheme email"},
        {"EnsureDepth,1", "html pdf default pre multi"},
        {"EnsureDepth,2-", "nested member mailto"},
        {"EnsureDepth,2-2", "nested member"},
        {"EnsureDepth,0-1", all_but({"nested", "member", "mailto"})},
        {"EnsureDepth,3-4294967295", "mailto"},
        // The entity: the message's header block, or any other.
        {"EnsureHeaders", "hdr email"},
        {"EnsureBody", all_but({"hdr", "email"})},
        {"EnsureSize,0-", kAll},
        {"EnsureSize,9", "html raw"},
        {"EnsureSize,13-20", "default http mailto noscheme email"},
    };
    for (const Row &row : rows) EXPECT_EQ(kept_by(f, row.step), row.kept) << row.step;
}

// Which kinds each twin lets through untested differs on purpose.
TEST(FilterMatrix, TwinAsymmetries) {
    Fixture f;
    // Holds both answers for one item, since neither follows from the other. For raw,
    // MatchMimeHeaders and its twin both drop it, while MatchUrlScheme and its twin both keep it.
    struct Twin {
        const char *match;
        const char *unmatch;
        const char *item;
        bool match_keeps;
        bool unmatch_keeps;
    };
    const Twin twins[] = {
        {"MatchMimeHeaders,.", "UnmatchMimeHeaders,.", "raw", false, false},
        {"MatchMimeHeaders,.", "UnmatchMimeHeaders,.", "member", false, false},
        {"MatchContentType,.", "UnmatchContentType,.", "raw", false, false},
        {"MatchContentType,.", "UnmatchContentType,.", "http", false, false},
        {"MatchContentType,.", "UnmatchContentType,.", "default", false, true},  // no Content-Type
        {"MatchFilename,.", "UnmatchFilename,.", "raw", false, true},
        {"MatchFilename,.", "UnmatchFilename,.", "pdf", false, true},
        {"MatchUrlScheme,http", "UnmatchUrlScheme,http", "raw", true, true},
        {"MatchUrlScheme,http", "UnmatchUrlScheme,http", "noscheme", false, true},
        {"MatchType,url", "UnmatchType,url", "email", false, true},
        {"MatchType,raw,headers,mimepart,file,url", "UnmatchType,raw,headers,mimepart,file,url", "email",
         false, true},
        {"MatchSource,attachment", "UnmatchSource,attachment", "multi", false, true},  // not applicable
        {"MatchSource,attachment", "UnmatchSource,attachment", "hdr", false, true},
        {"MatchSource,attachment", "UnmatchSource,attachment", "pre", false, true},
        {"MatchContext,absent", "UnmatchContext,absent", "raw", false, true},
        {"MatchContent,.", "UnmatchContent,.", "email", true, false},
    };
    for (const Twin &t : twins) {
        SCOPED_TRACE(std::string(t.match) + " / " + t.unmatch + " on " + t.item);
        Step match(t.match), unmatch(t.unmatch);
        // Fatal, because op() reads the first parsed step of each state.
        ASSERT_TRUE(match.ok && unmatch.ok);
        EXPECT_EQ(Fixture::keeps(match.op(), f.entry(t.item)), t.match_keeps);
        EXPECT_EQ(Fixture::keeps(unmatch.op(), f.entry(t.item)), t.unmatch_keeps);
    }
}

// Runs over dropped items as well as kept ones, and the result of keeps is ignored on purpose:
// eliminating an item must not count as changing it either.
TEST(FilterMatrix, FiltersNeverChangeWhatTheyKeep) {
    Fixture f;
    for (const char *s : {"MatchContent,.", "MatchType,url", "EnsureSize,0-", "MatchSource,attachment",
                          "UnmatchFilename,x", "MatchContext,trusted"}) {
        Step step(s);
        for (const Fixture::Entry &e : f.entries) {
            // Starts as true so that the check fails unless keeps really writes the flag.
            bool changed = true;
            Fixture::keeps(step.op(), e, &changed);
            EXPECT_FALSE(changed) << s << " on " << e.name;
        }
    }
}

// Only the length is read, so views longer than any buffer are safe here.
TEST(Filters, EnsureSizeRanges) {
    Fixture f;
    static const char byte = 'x';
    struct Case {
        const char *step;
        uint64_t size;
        bool kept;
    };
    // Bounds are inclusive at both ends, and a single number is a range of one value. An open
    // range ends at 4294967295, so 0- keeps that size but drops 4294967296.
    const Case cases[] = {
        {"EnsureSize,0-", 0, true},
        {"EnsureSize,0-", 4294967295u, true},
        {"EnsureSize,0-", 4294967296u, false},
        {"EnsureSize,10", 10, true},
        {"EnsureSize,10", 9, false},
        {"EnsureSize,10", 11, false},
        {"EnsureSize,10-10", 10, true},
        {"EnsureSize,5-8", 4, false},
        {"EnsureSize,5-8", 5, true},
        {"EnsureSize,5-8", 8, true},
        {"EnsureSize,5-8", 9, false},
        {"EnsureSize,100-", 99, false},
        {"EnsureSize,100-", 100, true},
        {"EnsureSize,4294967295", 4294967295u, true},
        {"EnsureSize,0", 0, true},
        {"EnsureSize,0", 1, false},
    };
    const Fixture::Entry &raw = f.entry("raw");
    for (const Case &c : cases) {
        Step step(c.step);
        // Copies the entry so that only the copy's content is replaced; the run is still the one
        // of raw.
        Fixture::Entry e = raw;
        // The largest case needs a 64-bit size_t. With 32 bits the cast would turn 4294967296 into
        // 0, and the row that expects a drop would fail.
        e.item.content = {&byte, static_cast<size_t>(c.size)};
        EXPECT_EQ(Fixture::keeps(step.op(), e), c.kept) << c.step << " size " << c.size;
    }
}

struct ParseCase {
    const char *step;
    const char *message;
};

TEST(Filters, ParseErrors) {
    // A trailing comma passes one empty argument, not none. MatchContent alone fails on the
    // argument count, "MatchContent," on the empty pattern, and "TestEliminate," because that step
    // takes no arguments. Names are case-sensitive: URL, HTTP and Match are all refused.
    const ParseCase cases[] = {
        {"MatchContent", "invalid number of arguments"},
        {"MatchContent,a,b", "invalid number of arguments"},
        {"MatchContent,", "match pattern can not be zero length"},
        {"UnmatchContent,", "match pattern can not be zero length"},
        {"MatchContentType,", "match pattern can not be zero length"},
        {"UnmatchContentType,", "match pattern can not be zero length"},
        {"MatchFilename,", "match pattern can not be zero length"},
        {"UnmatchFilename,", "match pattern can not be zero length"},
        {"MatchMimeHeaders,", "match pattern can not be zero length"},
        {"UnmatchMimeHeaders,", "match pattern can not be zero length"},
        {"MatchContent,(", "missing )"},
        {"MatchContent,{nothing}", "undefined named-regex reference"},
        {"MatchContent,{bad-name}", "invalid named-regex identifier"},
        {"MatchContent,{}", "missing name for regex reference"},
        {"MatchContent,{open", "unmatched brace in named-regex reference"},
        {"MatchType", "invalid number of arguments"},
        {"MatchType,url,email", "unrecognized type identifier"},
        {"UnmatchType,URL", "unrecognized type identifier"},
        {"MatchType,", "unrecognized type identifier"},
        {"MatchUrlScheme", "invalid number of arguments"},
        {"MatchUrlScheme,HTTP", "unrecognized url scheme identifier"},
        {"UnmatchUrlScheme,http,gopher", "unrecognized url scheme identifier"},
        {"MatchSource,attachment,inline", "attachment or inline already specified"},
        {"UnmatchSource,inline,attachment", "attachment or inline already specified"},
        {"MatchSource,attachment,attachment", "option cannot be specified more than once"},
        {"MatchSource,filename=a,filename=b", "option cannot be specified more than once"},
        {"MatchSource,size=1", "unrecognized option"},
        {"MatchSource,attachment=yes", "option does not allow an argument"},
        {"MatchSource,filename", "option requires an argument"},
        {"MatchSource,mime_type=(", "missing )"},
        {"MatchSource,mime_type={none}", "undefined named-regex reference"},
        {"MatchContext", "invalid number of arguments"},
        {"MatchContext,a-b", "lexically invalid context attribute name"},
        {"UnmatchContext,ok,", "lexically invalid context attribute name"},
        {"MatchContext,one,two,one", "duplicate context attribute name"},
        {"EnsureSize", "invalid number of arguments"},
        {"EnsureSize,1,2", "invalid number of arguments"},
        {"EnsureSize,", "size specification can not be empty"},
        {"EnsureSize,x", "size minimum unparsable"},
        {"EnsureSize,-5", "size minimum unparsable"},
        {"EnsureSize,+5", "size minimum unparsable"},
        {"EnsureSize,4294967296", "size minimum unparsable"},
        {"EnsureSize,5-x", "size maximum unparsable"},
        {"EnsureSize,5--", "size maximum unparsable"},
        {"EnsureSize,5-4294967296", "size maximum unparsable"},
        {"EnsureSize,5-3", "maximum must be greater than minimum"},
        {"EnsureDepth,", "depth specification can not be empty"},
        {"EnsureDepth,a-1", "depth minimum unparsable"},
        {"EnsureDepth,1-a", "depth maximum unparsable"},
        {"EnsureDepth,2-1", "maximum must be greater than minimum"},
        {"FlexparseTruncate,10", "invalid number of arguments"},
        {"FlexparseTruncate,10,match,x,y", "invalid number of arguments"},
        {"FlexparseTruncate,-1,x", "length parameter not an unsigned integer"},
        {"FlexparseTruncate,ten,x", "length parameter not an unsigned integer"},
        {"FlexparseTruncate,10,Match,x", "negation parameter must be \"match\" or \"unmatch\""},
        {"FlexparseTruncate,10,match,(", "missing )"},
        {"TestMakeVirtuallyEmpty,x", "unexpected argument list"},
        {"TestAlwaysFails,x", "unexpected argument list"},
        {"TestEliminate,", "unexpected argument list"},
    };
    // One state takes all the failing lists and then the good ones, so a rejected list must leave
    // the state fit for the next parse.
    flexproc_state *state = nullptr;
    ASSERT_EQ(flexproc_state_new(&state), FLEXPROC_OK);
    for (const ParseCase &c : cases) {
        SCOPED_TRACE(c.step);
        std::string list = std::string("11 seq s ") + c.step + "\n";
        const char *message = nullptr;
        uint64_t number = 0;
        EXPECT_EQ(flexproc_state_parse(state, list.data(), list.size(), &message, &number, nullptr),
                  FLEXPROC_PARSE_ERROR);
        EXPECT_STREQ(message, c.message);
        EXPECT_EQ(number, 1u);
    }
    // Limits that must still parse: equal bounds, the largest 32-bit maximum and an open maximum.
    // An empty filename= value is accepted here, although "MatchContent," refuses an empty
    // pattern. All these lists define the same name s, so a later parse may repeat one.
    const char *good[] = {
        "EnsureSize,5-5",        "EnsureSize,0-4294967295",
        "EnsureDepth,7-",        "MatchSource,inline,mime_type=\"\"",
        "MatchSource,filename=", "CvtdExtractText,a,b",
        "MatchContext,A_1,b",
    };
    for (const char *g : good) {
        std::string list = std::string("11 seq s ") + g + "\n";
        const char *message = nullptr;
        EXPECT_EQ(flexproc_state_parse(state, list.data(), list.size(), &message, nullptr, nullptr),
                  FLEXPROC_OK)
            << g << ": " << (message ? message : "");
    }
    flexproc_state_free(state);
}

// Reads the argument structs behind the parsed steps. The cast in each block must name the struct
// that belongs to that operator, as the compiler cannot check it.
TEST(Filters, ParsedArguments) {
    {
        Step s("EnsureSize,7");
        const auto *a = static_cast<const flexproc_range_args *>(s.op().args);
        EXPECT_EQ(a->minimum, 7u);
        EXPECT_EQ(a->maximum, 7u);
    }
    {
        Step s("EnsureDepth,3-");
        const auto *a = static_cast<const flexproc_range_args *>(s.op().args);
        EXPECT_EQ(a->minimum, 3u);
        EXPECT_EQ(a->maximum, 4294967295u);
    }
    {
        Step s("MatchType,url,raw");
        // Identifiers combine into one bit mask whatever their order: url gives 16 and raw gives
        // 1, 17 together.
        EXPECT_EQ(static_cast<const flexproc_mask_args *>(s.op().args)->mask, 16u | 1u);
    }
    {
        Step s("MatchUrlScheme,http,https,ftp,ftps,sftp,tel,mailto");
        // The seven scheme names fill the bits from 2 to 128, 254 in total, and leave bit 0 clear.
        EXPECT_EQ(static_cast<const flexproc_mask_args *>(s.op().args)->mask,
                  2u | 4u | 8u | 16u | 32u | 64u | 128u);
    }
    {
        Step s("MatchSource");
        const auto *a = static_cast<const flexproc_source_args *>(s.op().args);
        // Without options there is no disposition to require, and both patterns stay null instead
        // of becoming patterns that match everything.
        EXPECT_EQ(a->disposition, FLEXPROC_SOURCE_EITHER);
        EXPECT_EQ(a->content_type, nullptr);
        EXPECT_EQ(a->file_name, nullptr);
    }
    {
        Step s("UnmatchContext,b,a_2");
        const auto *a = static_cast<const flexproc_context_args *>(s.op().args);
        ASSERT_EQ(a->count, 2u);
        // Names keep the order in which they were written; they are not sorted.
        EXPECT_EQ(fx_str(a->names[0]), "b");
        EXPECT_EQ(fx_str(a->names[1]), "a_2");
    }
    {
        // A named regex is shared, not copied.
        flexproc_state *state = nullptr;
        ASSERT_EQ(flexproc_state_new(&state), FLEXPROC_OK);
        const std::string list =
            "11 regex pdf options ci \\.pdf$\n11 seq s MatchFilename,{pdf} MatchContent,{pdf}\n";
        ASSERT_EQ(flexproc_state_parse(state, list.data(), list.size(), nullptr, nullptr, nullptr),
                  FLEXPROC_OK);
        ASSERT_EQ(state->named.count, 1u);
        // Comparing pointers shows that both steps refer to the one compiled regex. The anonymous
        // count of 0 confirms that no second pattern was compiled for either of them.
        EXPECT_EQ(state->sequences[0]->steps[0].args, state->named.items[0].regex);
        EXPECT_EQ(state->sequences[0]->steps[1].args, state->named.items[0].regex);
        EXPECT_EQ(state->anonymous.count, 0u);
        flexproc_state_free(state);
    }
}

// A named regex defined with utf8, used by a filter, sees only valid UTF-8, whatever the item's
// attribute says.
TEST(Filters, Utf8PatternsNeedValidContent) {
    // The same pattern ^.$ reaches the filter in three ways: as a named regex with the utf8
    // option, with an inline (*UTF8) prefix, and as plain bytes. The first two must agree with
    // each other on all contents.
    Fixture f;
    flexproc_state *state = nullptr;
    ASSERT_EQ(flexproc_state_new(&state), FLEXPROC_OK);
    const std::string list =
        "11 regex any options utf8 ^.$\n"
        "11 seq a MatchContent,{any}\n"
        "11 seq b MatchContent,(*UTF8)^.$\n"
        "11 seq c MatchContent,^.$\n";
    ASSERT_EQ(flexproc_state_parse(state, list.data(), list.size(), nullptr, nullptr, nullptr), FLEXPROC_OK);
    struct Case {
        std::string content;
        uint8_t utf8_attribute;
        bool utf8_kept;   // a and b
        bool bytes_kept;  // c
    };
    // A two-byte character is a single dot in UTF-8 mode but two in byte mode, so only a and b
    // keep it. A lone lead byte is the reverse, invalid as UTF-8 yet one byte long. The three-byte
    // invalid sequence fails in both modes. Several contents appear with both attribute values to
    // show that the attribute makes no difference.
    const Case cases[] = {
        {"\xc3\xa9", 0, true, false},     {"\xc3\xa9", 1, true, false}, {"\xc3", 0, false, true},
        {"\xc3", 1, false, true},         {"\xff", 1, false, true},     {"\xed\xa0\x80", 1, false, false},
        {"\xe3\x80\x82", 0, true, false}, {"a", 0, true, true},
    };
    for (const Case &c : cases) {
        Fixture::Entry e = f.entry("raw");
        e.item.content = fx_view(c.content);
        e.item.attributes.utf8 = c.utf8_attribute;
        for (uint64_t i = 0; i < 3; ++i) {
            bool kept = Fixture::keeps(state->sequences[i]->steps[0], e);
            // Sequences are indexed in list order, so 0 and 1 are the UTF-8 forms and 2 is the
            // byte form.
            EXPECT_EQ(kept, i < 2 ? c.utf8_kept : c.bytes_kept)
                << "sequence " << i << " on " << testing::PrintToString(c.content) << " attribute "
                << int(c.utf8_attribute);
        }
    }
    flexproc_state_free(state);
}

// ---- Through evaluation ----

struct Evaluation {
    // Owns a state and at most one run. Declare it after the Fixture it is used with, so that it
    // is destroyed first: its run was created from the fixture's context, parameters and entity.
    explicit Evaluation(const std::string &list) {
        EXPECT_EQ(flexproc_state_new(&state), FLEXPROC_OK);
        const char *message = nullptr;
        EXPECT_EQ(flexproc_state_parse(state, list.data(), list.size(), &message, nullptr, nullptr),
                  FLEXPROC_OK)
            << (message ? message : "");
    }
    ~Evaluation() {
        flexproc_entity_run_free(run);
        flexproc_state_free(state);
    }
    Evaluation(const Evaluation &) = delete;
    Evaluation &operator=(const Evaluation &) = delete;

    // The run is created on the first call and reused afterwards, so the entity argument counts
    // only that first time; use a new Evaluation for another entity. The returned pointers are for
    // use while this object lives.
    std::vector<pinnix_object *> evaluate(Fixture &f, pinnix_entity *entity, uint64_t sequence = 0) {
        if (!run) {
            EXPECT_EQ(flexproc_entity_run_create(state, entity, f.context, nullptr, 0, &f.params, &run), 0);
        }
        pinnix_object *const *objects = nullptr;
        uint64_t count = 0;
        ok = flexproc_sequence_evaluate(run, state->sequences[sequence], &objects, &count);
        // A failed evaluation yields an empty vector, just like a sequence that dropped
        // everything. Only ok tells the two apart.
        return std::vector<pinnix_object *>(objects, objects + (ok ? count : 0));
    }

    flexproc_state *state = nullptr;
    flexproc_entity_run *run = nullptr;
    bool ok = false;
};

TEST(FilterEvaluation, KeptObjectsPassByIdentity) {
    Fixture f;
    pinnix_entity *pdf = f.find_entity(PINNIX_ENTITY_MIME_PART, "PDFDATA");
    // The part is application/pdf, so the image pattern does not match, but attachment alone is
    // enough to pass the first step. Its content then satisfies the other two.
    Evaluation e("11 seq s MatchSource,attachment,mime_type=^image/ EnsureSize,0- MatchContent,PDF\n");
    std::vector<pinnix_object *> out = e.evaluate(f, pdf);
    ASSERT_TRUE(e.ok);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], &e.run->root);
    // Filtering creates no objects: the root itself is the result, and the run has nothing beyond
    // it.
    EXPECT_EQ(e.run->object_count, 0u);
}

TEST(FilterEvaluation, DroppedObjectsLeaveTheSequenceEmpty) {
    Fixture f;
    pinnix_entity *html = f.find_entity(PINNIX_ENTITY_MIME_PART, "<p>hi</p>");
    Evaluation e(
        "11 seq a MatchSource,attachment\n"
        "11 seq b UnmatchSource,attachment\n");
    EXPECT_EQ(e.evaluate(f, html, 0).size(), 0u);
    // Dropping every object is a normal result and not a failure, so ok must stay true.
    EXPECT_TRUE(e.ok);
    EXPECT_EQ(e.evaluate(f, html, 1).size(), 1u);
}

TEST(FilterEvaluation, MakeVirtuallyEmpty) {
    Fixture f;
    pinnix_entity *html = f.find_entity(PINNIX_ENTITY_MIME_PART, "<p>hi</p>");
    // The second step checks the replacement from inside the sequence: it keeps the object only if
    // it sees the new blank content, not the original markup.
    Evaluation e("11 seq s TestMakeVirtuallyEmpty MatchContent,^\\\\x20{3}\\\\t\\\\n\\\\x20{3}\\\\n$\n");
    std::vector<pinnix_object *> out = e.evaluate(f, html);
    ASSERT_TRUE(e.ok);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NE(out[0], &e.run->root);
    // Nine bytes: three spaces, a tab, a newline, three spaces and a newline. The explicit length
    // makes the comparison exact.
    EXPECT_EQ(fx_str(out[0]->content), std::string("   \t\n   \n", 9));
    EXPECT_EQ(out[0]->kind, PINNIX_OBJECT_MIME_PART);
    // An owned copy, not a view of the message or of a constant.
    const char *c = out[0]->content.data;
    EXPECT_FALSE(c >= f.text.data() && c < f.text.data() + f.text.size());
    // The new object is linked to the root it came from, and the entity's own content must remain
    // as it was.
    EXPECT_EQ(out[0]->parent, &e.run->root);
    EXPECT_EQ(fx_str(html->content), "<p>hi</p>");
}

TEST(FilterEvaluation, TestOperators) {
    Fixture f;
    pinnix_entity *html = f.find_entity(PINNIX_ENTITY_MIME_PART, "<p>hi</p>");
    Evaluation e(
        "11 seq a TestEliminate\n"
        "11 seq b CvtdExtractText,x\n"
        "11 seq c TestAlwaysFails\n");
    // One Evaluation runs three sequences on the same run. ok is overwritten by each call, so it
    // has to be checked before the next one.
    EXPECT_EQ(e.evaluate(f, html, 0).size(), 0u);
    EXPECT_TRUE(e.ok);
    EXPECT_EQ(e.evaluate(f, html, 1).size(), 0u);
    EXPECT_TRUE(e.ok);
    e.evaluate(f, html, 2);
    EXPECT_FALSE(e.ok);
}

TEST(FilterEvaluation, FlexparseTruncate) {
    Fixture f;
    pinnix_entity *pdf = f.find_entity(PINNIX_ENTITY_MIME_PART, "PDFDATA");     // 7 bytes, attachment
    pinnix_entity *html = f.find_entity(PINNIX_ENTITY_MIME_PART, "<p>hi</p>");  // 9 bytes
    struct Case {
        const char *step;
        pinnix_entity *entity;
        const char *content;
        bool same;
    };
    // The pattern is searched in the part's headers, not in its content, and match is the default
    // when no negation word is given. The pdf part has 7 bytes, so length 7 returns the root
    // unchanged while 6 makes a new object. Length 0 still yields an object, with empty content.
    const Case cases[] = {
        {"FlexparseTruncate,3,(?i)attachment", pdf, "PDF", false},
        {"FlexparseTruncate,3,match,(?i)attachment", pdf, "PDF", false},
        {"FlexparseTruncate,3,unmatch,(?i)attachment", pdf, "PDFDATA", true},
        {"FlexparseTruncate,3,unmatch,(?i)attachment", html, "<p>", false},
        {"FlexparseTruncate,3,(?i)attachment", html, "<p>hi</p>", true},
        {"FlexparseTruncate,7,(?i)attachment", pdf, "PDFDATA", true},  // not longer than the length
        {"FlexparseTruncate,6,(?i)attachment", pdf, "PDFDAT", false},
        {"FlexparseTruncate,0,^Content-Type", pdf, "", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.step);
        Evaluation e(std::string("11 seq s ") + c.step + "\n");
        std::vector<pinnix_object *> out = e.evaluate(f, c.entity);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(fx_str(out[0]->content), c.content);
        EXPECT_EQ(out[0] == &e.run->root, c.same);
        // A narrowed view, no copy.
        EXPECT_EQ(out[0]->content.data, c.entity->content.data);
    }
    // Other kinds pass: the header entity's root is a headers object.
    Evaluation e("11 seq s FlexparseTruncate,1,.\n");
    std::vector<pinnix_object *> out = e.evaluate(f, f.find_entity(PINNIX_ENTITY_HEADERS, "From:"));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], &e.run->root);
}

TEST(FilterEvaluation, ContentTypeOfAPartWithBlanksAroundTheSlash) {
    std::string message =
        "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text / html ; x=y\n\nbody\n--b--\n";
    mime_parse_params params = tarvik_test::builtin_params();
    vq_string all = fx_view(message);
    pinnix_header_list list;
    pinnix_header_list_init(&list);
    vq_string raw;
    const char *end = nullptr;
    ASSERT_TRUE(pinnix_header_block_parse(&all, &params, &list, &raw, &end));
    pinnix_header_block block{};
    pinnix_header_block_take(&block, &raw, &list);
    vq_string body = {end, static_cast<size_t>(message.data() + message.size() - end)};
    pinnix_mime_tree *tree = nullptr;
    ASSERT_TRUE(pinnix_mime_parse(&block, &body, &params, &tree));
    // Reaches the part through the tree rather than through an entity list, so the entity below is
    // filled in by hand with the part and its body.
    pinnix_mime_part *part = tree->root->data.multipart.children[0].part;
    // Confirms that the parser stores the blanks. Without this the test would pass even if there
    // were nothing to remove before matching.
    ASSERT_EQ(fx_str(part->type.media_type), "text / html");
    pinnix_entity entity{};
    entity.kind = PINNIX_ENTITY_MIME_PART;
    entity.data.part.part = part;
    entity.content = part->body;
    flexproc_state *state = nullptr;
    ASSERT_EQ(flexproc_state_new(&state), FLEXPROC_OK);
    // The first sequence needs the type without blanks and the second looks for any blank left in
    // it. Together they show that MatchSource matches against text/html.
    const std::string steps =
        "11 seq a MatchSource,mime_type=^text/html$\n"
        "11 seq b MatchSource,mime_type=\\\\x20\n";
    ASSERT_EQ(flexproc_state_parse(state, steps.data(), steps.size(), nullptr, nullptr, nullptr),
              FLEXPROC_OK);
    flexproc_entity_run *run = nullptr;
    ASSERT_EQ(flexproc_entity_run_create(state, &entity, nullptr, nullptr, 0, &params, &run), 0);
    // Starts at a value neither check expects, so a call that leaves it unwritten cannot pass. The
    // object pointer is null because only the count is needed.
    uint64_t count = 9;
    ASSERT_TRUE(flexproc_sequence_evaluate(run, state->sequences[0], nullptr, &count));
    EXPECT_EQ(count, 1u);
    ASSERT_TRUE(flexproc_sequence_evaluate(run, state->sequences[1], nullptr, &count));
    EXPECT_EQ(count, 0u);
    // Released in the same order as in Fixture: the run before the state and the tree, then the
    // header array that the block took over.
    flexproc_entity_run_free(run);
    flexproc_state_free(state);
    pinnix_mime_tree_free(tree);
    free(block.headers.items);
}

}  // namespace
