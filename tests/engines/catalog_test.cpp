/*
 * Checks how an atc text, made of a slab of replacement bytes and a table of code points that
 * refer into it, becomes the map that lookups use in the current thread. The tests build an
 * Imported from text, put its map in force with CatalogMapScope or catalog_select_map, and read it
 * back through look; malformed texts are checked by their result code. The last test takes the
 * same text through a pinnix instance, where the catalog reaches an analyzer by way of the rule
 * state.
 */
#include "engines/catalog/catalog.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "analysis/pinnix_instance.h"
#include "analysis/pinnix_registry.h"

namespace {

// Owns the catalog that one import made and frees it on scope exit; the pointer starts null, which
// catalog_deinit accepts. slab() reads through the pointer, so call it only once result is
// CATALOG_OK. Callers pass temporaries that are gone after construction, so the catalog must hold
// its own copy of the bytes it needs.
struct Imported {
    int result = -1;
    catalog_engine *catalog = nullptr;
    explicit Imported(const std::string &text) {
        vq_string s = {text.data(), text.size()};
        result = catalog_import_atc(&s, &catalog);
    }
    ~Imported() { catalog_deinit(catalog); }
    std::string slab() const { return std::string(catalog->slab->data, catalog->slab->len); }
};

// In the calling thread's current map; "<none>" without a row.
std::string look(uint32_t cp) {
    vq_string s = {"junk", 4};
    if (!vq_cpmap_lookup(cp, &s)) return "<none>";
    return std::string(s.data ? s.data : "", s.len);
}

int import_result(const std::string &text) {
    return Imported(text).result;
}

// The slab header gives the length after tokens are replaced: ab, a space and c are 4 bytes. The
// table header gives two rows up to U+FFFF, one above, and the highest code point, 66560 or
// 0x10400. Each row is code point, offset and length, so u+0431 1 2 takes two bytes from offset 1,
// b and the space.
const char kSimple[] =
    "# look-alikes\n"
    "/utf8_to_ascii_slab:4\n"
    "ab<space>c\n"
    "/utf8_to_ascii_table:2:1:66560\n"
    "U+00E0 0 1\n"
    "u+0431 1 2\n"
    "U+10400 2 2\n";

TEST(CatalogImport, SlabAndTableBecomeTheThreadMap) {
    Imported im(kSimple);
    ASSERT_EQ(im.result, CATALOG_OK);
    ASSERT_NE(im.catalog, nullptr);
    EXPECT_EQ(im.slab(), std::string("ab c"));
    EXPECT_EQ(im.catalog->map->bmp.count, 2u);
    EXPECT_EQ(im.catalog->map->supp.count, 1u);
    {
        CatalogMapScope scope(im.catalog);
        EXPECT_EQ(look(0xE0), "a");
        EXPECT_EQ(look(0x431), "b ");
        EXPECT_EQ(look(0x10400), " c");
        EXPECT_EQ(look(0x430), "<none>");  // the built-in map is not consulted
    }
    EXPECT_EQ(look(0x430), "a");  // built-in map back
    EXPECT_EQ(look(0xE0), "a");
    EXPECT_EQ(look(0x10400), "<none>");
}

TEST(CatalogImport, SelectWithoutCatalogIsTheBuiltInMap) {
    Imported im(kSimple);
    ASSERT_EQ(im.result, CATALOG_OK);
    catalog_select_map(im.catalog);
    EXPECT_EQ(look(0x430), "<none>");
    catalog_select_map(nullptr);
    EXPECT_EQ(look(0x430), "a");
    EXPECT_EQ(look(0x1D400), "A");
}

TEST(CatalogImport, ScopeRestoresBuiltInOnEveryExit) {
    Imported im(kSimple);
    ASSERT_EQ(im.result, CATALOG_OK);
    // Both ways out of the lambda run the scope's destructor. The early return builds its string
    // while the imported map is in force, and the checks after it must see the built-in one again.
    auto early = [&](bool leave) {
        CatalogMapScope scope(im.catalog);
        if (leave) return look(0x10400);
        return std::string("not left early");
    };
    EXPECT_EQ(early(true), " c");
    EXPECT_EQ(look(0x10400), "<none>");
    EXPECT_EQ(look(0x430), "a");
    EXPECT_EQ(early(false), "not left early");
    EXPECT_EQ(look(0x430), "a");
}

TEST(CatalogImport, CurrentMapIsPerThread) {
    Imported im(kSimple);
    ASSERT_EQ(im.result, CATALOG_OK);
    CatalogMapScope scope(im.catalog);
    std::string other;
    // The new thread selects the built-in map for itself while the scope on this thread is still
    // open; neither choice may reach the other.
    std::thread t([&] {
        vq_cpmap_use_builtin();
        other = look(0x430);
    });
    t.join();
    EXPECT_EQ(other, "a");
    EXPECT_EQ(look(0x430), "<none>");
    EXPECT_EQ(look(0x431), "b ");
}

struct SlabCase {
    const char *line;
    unsigned n;
    int result;
    std::string bytes;
};

TEST(CatalogImport, SlabTokens) {
    // The header length has to be met exactly: ab, a space token and c make 4 bytes, so 5 and 3
    // both fail. Tokens match in mixed case. The TAB kind is not run again over its own output, so
    // the nested TAB case keeps 6 bytes. Results with zero bytes need an explicit std::string
    // length, or they would end at the first one.
    const SlabCase cases[] = {
        {"ab<space>c", 4, CATALOG_OK, std::string("ab c")},
        {"ab<space>c", 5, CATALOG_FORMAT_ERROR, ""},
        {"ab<space>c", 3, CATALOG_FORMAT_ERROR, ""},
        {"<null>x<TAB>", 3, CATALOG_OK, std::string("\0x\t", 3)},
        {"<ELIDE>", 0, CATALOG_OK, ""},
        {"<Newline><SPACE><sPaCe>", 3, CATALOG_OK, "\n  "},
        // Tokens are replaced one kind after another, so an elided token can join two halves.
        {"<<ELIDE>NULL>", 1, CATALOG_OK, std::string("\0", 1)},
        {"<<TAB>TAB>", 6, CATALOG_OK, "<\tTAB>"},
        {"<TAB", 4, CATALOG_OK, "<TAB"},
        {"x<NULL><NULL><NULL>y", 5, CATALOG_OK, std::string("x\0\0\0y", 5)},
        {"a  b", 4, CATALOG_OK, "a  b"},
    };
    for (const SlabCase &c : cases) {
        // A table whose one row uses no slab bytes, so any slab length validates.
        std::string text = "/utf8_to_ascii_slab:" + std::to_string(c.n) + "\n" + c.line +
                           "\n/utf8_to_ascii_table:1:0:128\nU+0080 0 0\n";
        Imported im(text);
        EXPECT_EQ(im.result, c.result) << c.line << " n=" << c.n;
        if (im.result == CATALOG_OK) {
            EXPECT_EQ(im.slab(), c.bytes) << c.line;
        }
    }
}

TEST(CatalogImport, SlabLineIsTrimmedAndCrlfAccepted) {
    Imported im(
        "  /UTF8_TO_ASCII_SLAB:3 \r\n"
        " \t x<tab>y\x0B\r\n"
        "/Utf8_To_Ascii_Table:1:0:255\r\n"
        "\tU+00FF   1    1 \r\n");
    ASSERT_EQ(im.result, CATALOG_OK);
    EXPECT_EQ(im.slab(), "x\ty");
    CatalogMapScope scope(im.catalog);
    EXPECT_EQ(look(0xFF), "\t");
}

TEST(CatalogImport, EntriesEndAtBlankLineOrNextHeader) {
    // The table comes first; its entries end at the blank line, the slab header after it is read.
    Imported a(
        "/utf8_to_ascii_table:2:0:200\n"
        "U+0080 0 1\n"
        "U+00C8 1 1\n"
        "\n"
        "/utf8_to_ascii_slab:2\n"
        "xy\n");
    ASSERT_EQ(a.result, CATALOG_OK);
    {
        CatalogMapScope scope(a.catalog);
        EXPECT_EQ(look(0xC8), "y");
    }
    // Entries ending directly at the next header.
    Imported b(
        "/utf8_to_ascii_table:1:0:128\n"
        "U+0080 0 1\n"
        "/utf8_to_ascii_slab:1\n"
        "z\n");
    ASSERT_EQ(b.result, CATALOG_OK);
    // An entry-like line after the blank line is outside the section: format error.
    EXPECT_EQ(
        import_result("/utf8_to_ascii_table:1:0:128\nU+0080 0 1\n\nU+0081 0 1\n/utf8_to_ascii_slab:1\nz\n"),
        CATALOG_FORMAT_ERROR);
}

TEST(CatalogImport, LastEntryMustBeHighest) {
    // The first table promises 129 but ends at U+0080, which is 128. A table with no rows has no
    // last entry to compare and fails too.
    EXPECT_EQ(import_result("/utf8_to_ascii_slab:1\nz\n/utf8_to_ascii_table:1:0:129\nU+0080 0 1\n"),
              CATALOG_FORMAT_ERROR);
    EXPECT_EQ(import_result("/utf8_to_ascii_slab:1\nz\n/utf8_to_ascii_table:0:0:128\n"),
              CATALOG_FORMAT_ERROR);
    EXPECT_EQ(import_result("/utf8_to_ascii_slab:1\nz\n/utf8_to_ascii_table:1:0:128\nU+0080 0 1\n"),
              CATALOG_OK);
}

TEST(CatalogImport, SkippedSections) {
    // Unknown sections, //notes among them, are passed over up to the next known header. Rows
    // inside them must not reach the table: U+0080 comes before it, and U+0083 follows /unknown,
    // which has already ended the table at U+0082, or 130.
    Imported im(
        "//notes\n"
        "U+0080 0 1\n"
        "anything at all\n"
        "   \n"
        "/other_section:7\n"
        "more text\n"
        "/utf8_to_ascii_slab:1\n"
        "q\n"
        "/utf8_to_ascii_table:1:0:130\n"
        "U+0082 0 1\n"
        "/unknown\n"
        "U+0083 0 1\n");
    ASSERT_EQ(im.result, CATALOG_OK);
    CatalogMapScope scope(im.catalog);
    EXPECT_EQ(look(0x82), "q");
    EXPECT_EQ(look(0x80), "<none>");
}

TEST(CatalogImport, LaterSectionReplacesEarlier) {
    // The first table reads offset 2, which the second slab of 2 bytes no longer has. The import
    // still succeeds, so a replaced table must not be checked against the later slab.
    Imported im(
        "/utf8_to_ascii_slab:3\nabc\n"
        "/utf8_to_ascii_table:1:0:128\nU+0080 2 1\n"
        "/utf8_to_ascii_slab:2\nxy\n"
        "/utf8_to_ascii_table:1:0:129\nU+0081 1 1\n");
    ASSERT_EQ(im.result, CATALOG_OK);
    EXPECT_EQ(im.slab(), "xy");
    CatalogMapScope scope(im.catalog);
    EXPECT_EQ(look(0x81), "y");
    EXPECT_EQ(look(0x80), "<none>");
}

TEST(CatalogImport, FormatErrors) {
    // These two parts make a valid text together, so a case that keeps one of them has its fault
    // elsewhere. Several numbers sit just past a limit: 1114112 is 0x110000, one above U+10FFFF;
    // offset 1 with length 2 needs 3 bytes of a 2-byte slab; 127 is one below the first code point
    // allowed. The length of 8 comes with an 8-byte slab, so that the slab is not what fails.
    const std::string slab = "/utf8_to_ascii_slab:2\nxy\n";
    const std::string table = "/utf8_to_ascii_table:1:0:128\nU+0080 0 1\n";
    const struct {
        const char *what;
        std::string text;
    } cases[] = {
        {"empty text", ""},
        {"only comments", "# nothing\n\n"},
        {"no table", slab},
        {"no slab", table},
        {"line without slash", slab + "junk\n" + table},
        {"lone slash", slab + "/\n" + table},
        {"slab without colon", "/utf8_to_ascii_slab\nxy\n" + table},
        {"slab length not a number", "/utf8_to_ascii_slab:2x\nxy\n" + table},
        {"slab length empty", "/utf8_to_ascii_slab:\nxy\n" + table},
        {"slab header last line", table + "/utf8_to_ascii_slab:0"},
        {"table missing field", slab + "/utf8_to_ascii_table:1:128\nU+0080 0 1\n"},
        {"table no colon", slab + "/utf8_to_ascii_table\nU+0080 0 1\n"},
        {"table extra field", slab + "/utf8_to_ascii_table:1:0:128:5\nU+0080 0 1\n"},
        {"table not a number", slab + "/utf8_to_ascii_table:1:zero:128\nU+0080 0 1\n"},
        {"table blank number", slab + "/utf8_to_ascii_table:1: 0:128\nU+0080 0 1\n"},
        {"highest beyond unicode", slab + "/utf8_to_ascii_table:1:0:1114112\nU+0080 0 1\n"},
        {"row past the slab", slab + "/utf8_to_ascii_table:1:0:128\nU+0080 1 2\n"},
        {"rows not filled", slab + "/utf8_to_ascii_table:2:0:128\nU+0080 0 1\n"},
        {"supplementary rows not filled", slab + "/utf8_to_ascii_table:1:1:128\nU+0080 0 1\n"},
        {"descending entry", slab + "/utf8_to_ascii_table:2:0:129\nU+0081 0 1\nU+0080 0 1\n"},
        {"entry below 128", slab + "/utf8_to_ascii_table:1:0:127\nU+007F 0 1\n"},
        {"length above 7", "/utf8_to_ascii_slab:8\n12345678\n/utf8_to_ascii_table:1:0:128\nU+0080 0 8\n"},
        {"entry with four words", slab + "/utf8_to_ascii_table:1:0:128\nU+0080 0 1 x\n"},
        {"entry without U+", slab + "/utf8_to_ascii_table:1:0:128\n0080 0 1\n"},
        {"entry with nine hex digits", slab + "/utf8_to_ascii_table:1:0:128\nU+000000080 0 1\n"},
        {"entry bad hex", slab + "/utf8_to_ascii_table:1:0:128\nU+00G0 0 1\n"},
        {"huge row count", slab + "/utf8_to_ascii_table:4294967295:0:128\nU+0080 0 1\n"},
        {"huge supplementary count", slab + "/utf8_to_ascii_table:1:4000000000:128\nU+0080 0 1\n"},
    };
    for (const auto &c : cases) EXPECT_EQ(import_result(c.text), CATALOG_FORMAT_ERROR) << c.what;
}

TEST(CatalogImport, EntryForms) {
    // Lower-case "u+", 1 and 8 hex digits, an entry with length 0 (no replacement).
    Imported im(
        "/utf8_to_ascii_slab:2\nxy\n"
        "/utf8_to_ascii_table:2:1:65537\n"
        "u+80 0 0\n"
        "U+0000ffff 1 1\n"
        "U+00010001 0 2\n");
    ASSERT_EQ(im.result, CATALOG_OK);
    CatalogMapScope scope(im.catalog);
    // A length of 0 is still a row: look gives an empty string here, not its marker for a code
    // point without a row.
    EXPECT_EQ(look(0x80), "");
    EXPECT_EQ(look(0xFFFF), "y");
    EXPECT_EQ(look(0x10001), "xy");
}

TEST(CatalogImport, BadArguments) {
    catalog_engine *c = nullptr;
    EXPECT_EQ(catalog_import_atc(nullptr, &c), CATALOG_FORMAT_ERROR);
    vq_string s = {kSimple, sizeof(kSimple) - 1};
    EXPECT_EQ(catalog_import_atc(&s, nullptr), CATALOG_FORMAT_ERROR);
    catalog_deinit(nullptr);
    EXPECT_EQ(c, nullptr);
}

// ---- Through the engine registry ----

struct Reports {
    int count = 0;
};

void on_report(const pinnix_list_type *, const vq_string *, const pinnix_load_report *, void *user) {
    ++static_cast<Reports *>(user)->count;
}

TEST(CatalogRuntime, AtcListsThroughTheInstance) {
    ASSERT_TRUE(engines_register_catalog());
    pinnix_instance *instance = pinnix_instance_new();
    ASSERT_NE(instance, nullptr);
    const pinnix_list_type *atc = pinnix_list_type_find("atc");
    pinnix_load_callbacks callbacks = {.error = on_report};
    Reports reports;

    // Made before the first load, so it starts on a state without a catalog and its worker is null
    // until the rebind below.
    pinnix_analyzer *analyzer = pinnix_analyzer_new(instance);
    ASSERT_NE(analyzer, nullptr);
    EXPECT_EQ(pinnix_analyzer_worker(analyzer, PINNIX_RUNTIME_CATALOG), nullptr);  // no catalog yet

    vq_string text = {kSimple, sizeof(kSimple) - 1};
    EXPECT_EQ(pinnix_instance_load_list(instance, atc, false, &text, &callbacks, &reports), PINNIX_LOAD_OK);
    pinnix_rule_state *state = pinnix_instance_acquire_state(instance);
    pinnix_engine_data *data = pinnix_rule_state_engine_data(state, PINNIX_RUNTIME_CATALOG);
    ASSERT_NE(data, nullptr);
    catalog_engine *catalog = static_cast<catalog_engine *>(data->data);
    ASSERT_NE(catalog, nullptr);
    // Rebinding to the loaded state gives the analyzer its worker, which is the catalog itself and
    // not a copy, as the pointer check shows.
    ASSERT_TRUE(pinnix_analyzer_rebind(analyzer, state));
    EXPECT_EQ(pinnix_analyzer_worker(analyzer, PINNIX_RUNTIME_CATALOG), catalog);
    {
        CatalogMapScope scope(static_cast<const catalog_engine *>(pinnix_analyzer_worker(analyzer, 10)));
        EXPECT_EQ(look(0x431), "b ");
    }

    // The header claims 9 bytes and the line has 2, so the import fails. The load must then keep
    // the former catalog: a newly acquired state still gives the same pointer.
    const char bad[] = "/utf8_to_ascii_slab:9\nab\n";
    vq_string bad_text = {bad, sizeof(bad) - 1};
    EXPECT_EQ(pinnix_instance_load_list(instance, atc, false, &bad_text, &callbacks, &reports),
              PINNIX_LOAD_LIST_ERRORS);
    EXPECT_EQ(reports.count, 0);  // atc loads report nothing
    pinnix_rule_state *after = pinnix_instance_acquire_state(instance);
    EXPECT_EQ(pinnix_rule_state_engine_data(after, PINNIX_RUNTIME_CATALOG)->data,
              catalog);  // old catalog stays

    // Both acquired states are released and the analyzer freed before the instance; the catalog
    // slot is set to null last, when nothing made here can still use it.
    pinnix_rule_state_release(after);
    pinnix_rule_state_release(state);
    pinnix_analyzer_free(analyzer);
    pinnix_instance_free(instance);
    pinnix_runtime_install(PINNIX_RUNTIME_CATALOG, nullptr);
}

}  // namespace
