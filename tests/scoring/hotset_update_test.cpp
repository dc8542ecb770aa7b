// Hot-set updates: entry lines, chunked feeding, complete and incremental updates through the
// "signatures" listener callbacks, category files, the sources' registration and the
// outbreak-filter feed.
#include "scoring/hotset/hotset_update.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "scoring/checks/single_gene.h"
#include "scoring/deploy_keys.h"
#include "scoring/hotset/hotset_sources.h"
#include "scoring/hotset/sigstore.h"
#include "foundation/vq_strbuf.h"
#include "tests/config/cfe_support.h"

namespace {

// What a parse produced. signatures[i] is the test's own copy of the text of entries[i], so checks
// after the parse do not depend on how long an entry's signature pointer stays valid.
struct Seen {
    std::vector<hotset_entry_t> entries;
    std::vector<std::string> signatures;
    std::vector<std::string> messages;  // "text|token"
};

// Entry callback for the line parser; user must be a Seen. A null signature pointer becomes an
// empty string, and returning true lets the feed go on.
bool collect(const hotset_entry_t *e, void *user) {
    auto *seen = static_cast<Seen *>(user);
    seen->entries.push_back(*e);
    seen->signatures.emplace_back(e->signature.data ? e->signature.data : "", e->signature.len);
    return true;
}

// Joins the message and the offending token with a bar. A missing token leaves nothing after the
// bar, which is why some expected messages end in "|".
void collect_message(const hotset_message *m, const vq_string *, const vq_string *token, void *user) {
    auto *seen = static_cast<Seen *>(user);
    std::string t = token && token->data ? std::string(token->data, token->len) : "";
    seen->messages.push_back(std::string(m->text) + "|" + t);
}

// Drives one parser through its whole life: init, one feed per chunk, finish, free. The finish
// matters because a last line without a newline is delivered there. Every step must return true,
// even when lines are bad, since bad lines surface as messages and not as failures.
Seen parse_text(const std::vector<std::string> &chunks) {
    Seen seen;
    hotset_line_parser_t parser;
    EXPECT_TRUE(hotset_line_parser_init(&parser, collect, &seen));
    for (const std::string &c : chunks) EXPECT_TRUE(hotset_feed(&parser, c.data(), c.size(), collect_message, &seen));
    EXPECT_TRUE(hotset_feed_finish(&parser, collect_message, &seen));
    hotset_line_parser_free(&parser);
    return seen;
}

// Builds the expected packed verdict with the library's own packer, so the rows can state plain
// field values and stay independent of the bit layout.
uint32_t pack(uint32_t score, uint32_t category, uint32_t sub, bool rescan) {
    hotset_verdict_t v{score, category, sub, static_cast<uint8_t>(rescan)};
    return hotset_verdict_pack(&v);
}

TEST(HotsetEntry, Lines) {
    // One input line and what it must yield. Rows with entries set to 0 are refused lines; for
    // them just the messages count and the middle fields are fillers.
    struct Row {
        const char *line;
        int entries;
        int32_t engine;
        const char *signature;
        uint32_t address;
        uint32_t verdict;
        int32_t action;
        std::vector<std::string> messages;
    };
    // Numbers too large for their field are cut to its width: a score of 200 becomes 200 - 128 =
    // 72, category 300 becomes 44 and subcategory 70000 becomes 4464. A nonzero re sets the flag.
    // Only the first '=' splits key and value, so "s=a=b" has the signature "a=b". Engine 17 takes
    // its signature as a hexadecimal address of at most eight digits, and the entry's signature is
    // then empty. Each bad element gets its own message, followed by a single one for the dropped
    // line.
    const Row rows[] = {
        {"s=ABC&e=10&scr=200", 1, 10, "ABC", 0, pack(72, 0, 0, false), 0, {}},
        {"s=AbCdEfGhIjKl&e=8&scr=90&c=3&sc=12&a=add", 1, 8, "AbCdEfGhIjKl", 0, pack(90, 3, 12, false), 1, {}},
        {"s=x&e=8&re=5&c=300&sc=70000&a=rem", 1, 8, "x", 0, pack(0, 300 & 0xFF, 70000 & 0xFFFF, true), 2, {}},
        {"s=a=b&e=9&a=upd", 1, 9, "a=b", 0, pack(0, 0, 0, false), 3, {}},
        {"s=&e=8", 1, 8, "", 0, 0, 0, {}},
        {"s=C0A80001&e=17&scr=50", 1, 17, "", 0xC0A80001u, pack(50, 0, 0, false), 0, {}},
        {"s=1&e=17", 1, 17, "", 1, 0, 0, {}},
        {"s=192.168.0.1&e=17&scr=50", 0, 0, "", 0, 0, 0, {"ignoring entry due to invalid ip address|192.168.0.1"}},
        {"s=123456789&e=17", 0, 0, "", 0, 0, 0, {"ignoring entry due to invalid ip address|123456789"}},
        {"s=&e=17", 0, 0, "", 0, 0, 0, {"ignoring entry due to invalid ip address|"}},
        {"e=8&scr=10", 0, 0, "", 0, 0, 0, {"ignoring entry due to missing required fields|"}},
        {"s=x&scr=10", 0, 0, "", 0, 0, 0, {"ignoring entry due to missing required fields|"}},
        {"s=x&e=0", 0, 0, "", 0, 0, 0, {"ignoring entry due to missing required fields|"}},
        {"s=x&e=8&foo=1", 0, 0, "", 0, 0, 0,
         {"unrecognized key token|foo", "ignoring entry due to unparsable elements|"}},
        {"s=x&e=8&scr", 0, 0, "", 0, 0, 0,
         {"key without associated value|scr", "ignoring entry due to unparsable elements|"}},
        {"s=x&e=eight&scr=-1&re=x&c=&sc=1x&a=del", 0, 0, "", 0, 0, 0,
         {"unparsable engine number|eight", "unparsable score value|-1", "unparsable rescan value|x",
          "unparsable category identifier|", "unparsable subcategory identifier|1x", "unrecognized action|del",
          "ignoring entry due to unparsable elements|"}},
        {"s=x&e=4294967296", 0, 0, "", 0, 0, 0,
         {"unparsable engine number|4294967296", "ignoring entry due to unparsable elements|"}},
        {"S=x&e=8", 0, 0, "", 0, 0, 0,
         {"unrecognized key token|S", "ignoring entry due to unparsable elements|"}},
    };
    for (const Row &r : rows) {
        // A new parser for each row, so one line's messages cannot leak into the next row.
        Seen seen = parse_text({std::string(r.line) + "\n"});
        // Has to be an ASSERT, because entries[0] is read below when the row expects an entry.
        ASSERT_EQ(static_cast<int>(seen.entries.size()), r.entries) << r.line;
        EXPECT_EQ(seen.messages, r.messages) << r.line;
        if (!r.entries) continue;
        const hotset_entry_t &e = seen.entries[0];
        EXPECT_EQ(e.engine, r.engine) << r.line;
        EXPECT_EQ(e.ipv4, r.engine == 17 ? 1 : 0) << r.line;
        EXPECT_EQ(seen.signatures[0], r.signature) << r.line;
        // The address is compared for IP entries alone; for the others the row's 0 is a filler.
        if (e.ipv4) {
            EXPECT_EQ(e.address, r.address) << r.line;
        }
        EXPECT_EQ(e.verdict, r.verdict) << r.line;
        EXPECT_EQ(e.action, r.action) << r.line;
    }
}

// 1,000 lines with LF and CRLF ends, comments, empty lines and a last line without LF.
std::string fixture(std::vector<std::string> *expected) {
    std::string text;
    for (int i = 0; i < 1000; ++i) {
        std::string sig = "s" + std::to_string(i);
        // Of each five lines one is a comment, one is empty and three are entries. That makes 600
        // signatures, and the line added after the loop is number 601.
        switch (i % 5) {
            case 0:
                text += "# comment " + std::to_string(i) + "\n";
                break;
            case 1:
                // Empty lines come in both forms: i = 1 gives CRLF and i = 6 gives LF.
                text += (i % 2) ? "\r\n" : "\n";
                break;
            default:
                // The line end follows i % 3, so i = 2 ends in CRLF and i = 3 in LF. Scores stay
                // within 0 to 127, the range that is stored without being cut.
                text += "s=" + sig + "&e=8&scr=" + std::to_string(i % 128) + (i % 3 ? "\r\n" : "\n");
                expected->push_back(sig);
        }
    }
    // No newline here, so this entry shows up only if the finish step delivers the pending line.
    text += "s=last&e=8";
    expected->push_back("last");
    return text;
}

TEST(HotsetFeed, ChunkingNeverChangesTheEntries) {
    std::vector<std::string> expected;
    const std::string text = fixture(&expected);
    EXPECT_EQ(parse_text({text}).signatures, expected);
    std::vector<std::string> bytes;
    // One chunk per byte: each line, key and value is then put together across calls.
    for (char c : text) bytes.emplace_back(1, c);
    Seen one = parse_text(bytes);
    EXPECT_EQ(one.signatures, expected);
    // A piece of a line parsed on its own would leave a warning, even if the signatures happened
    // to match.
    EXPECT_TRUE(one.messages.empty());
    // Cuts the text at each position, both ends included, where one of the two chunks is empty. An
    // empty chunk must change nothing.
    for (size_t at = 0; at <= text.size(); ++at) {
        Seen split = parse_text({text.substr(0, at), text.substr(at)});
        ASSERT_EQ(split.signatures, expected) << "split at " << at;
    }
}

TEST(HotsetFeed, LineEndsAcrossChunks) {
    // A CR and its LF in different chunks; the rest of a line alone in the next chunk.
    Seen a = parse_text({"s=abc&e=8\r", "\ns=de", "f&e=8\n"});
    // The CR must be dropped although its LF comes a call later; kept, it would make the engine
    // "8\r" unparsable. The second line is joined from "s=de" and "f&e=8".
    EXPECT_EQ(a.signatures, (std::vector<std::string>{"abc", "def"}));
    // A comment split across chunks stays a comment, even when its LF ends the chunk.
    Seen b = parse_text({"# s=x&", "e=8\n", "#", "\n", "s=y&e=8"});
    EXPECT_EQ(b.signatures, (std::vector<std::string>{"y"}));
    // Had the parser forgotten the comment at the chunk border, "e=8" would have been read as a
    // line and warned about missing fields.
    EXPECT_TRUE(b.messages.empty());
}

// ---- Updates through the listener callbacks ----

class HotsetUpdate : public ::testing::Test {
  protected:
    // Keys and signature store are set up once for the suite, the keys from a directory that is
    // empty and is removed after the load.
    static void SetUpTestSuite() {
        char dir[] = "/tmp/hotset_update_test.XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        ASSERT_EQ(deploy_keys_load(dir), 0);
        rmdir(dir);
        ASSERT_TRUE(sigstore_init());
    }
    // The callbacks get the database through the service, so the two must be tied together before
    // each test. The service's other fields stay zero.
    void SetUp() override {
        ASSERT_NE(db_ = hotset_db_create(), nullptr);
        service_.db = db_;
    }
    void TearDown() override { hotset_db_destroy(db_); }

    // Plays the loader for one file: begin, one entry call per chunk, end. Returns -1 if begin
    // refuses, 1 if a chunk is refused, and otherwise what end returns.
    int run(int index, const std::vector<std::string> &chunks, bool abort = false) {
        void *state = nullptr;
        char error[128] = "";
        // No update was started, so there is nothing to end.
        if (hotset_update_begin(&service_, index, error, sizeof error, &state) != 0) return -1;
        int rc = 0;
        for (const std::string &c : chunks)
            if (hotset_update_entry(&service_, index, c.data(), c.size(), 0, error, sizeof error, state) != 0) {
                rc = 1;
                break;
            }
        // Called after a refused chunk as well, so the state made by begin always reaches its end
        // callback. The third argument is 1 for an abort, whether the test asked for it or a chunk
        // failed.
        int end = hotset_update_end(&service_, index, abort || rc ? 1 : 0, 0, error, sizeof error, state);
        // The refusal is reported first because ending an aborted update returns 0 and would hide
        // it.
        return rc ? rc : end;
    }

    // The store is held just for the lookup, so each call sees the tables in force at that moment.
    bool lookup(uint32_t engine, const std::string &sig, hotset_verdict_t *v = nullptr) {
        hotset_store *s = hotset_acquire(db_);
        hotset_verdict_t tmp;
        bool hit = hotset_lookup(s, engine, sig.data(), sig.size(), v ? v : &tmp);
        hotset_release(s);
        return hit;
    }

    // IP entries are found by number, not by signature text, and so need their own lookup.
    bool lookup_ip(uint32_t address, hotset_verdict_t *v) {
        hotset_store *s = hotset_acquire(db_);
        bool hit = hotset_lookup_ipv4(s, address, v);
        hotset_release(s);
        return hit;
    }

    hotset_db *db_ = nullptr;
    signature_service service_{};
};

TEST_F(HotsetUpdate, CompleteUpdateSwapsInWholeOrNotAtAll) {
    // Covers the three kinds of entry at once. The last one sits in a second chunk without a
    // newline, so it is added when the update ends.
    ASSERT_EQ(run(HOTSET_UPDATE_COMPLETE, {"s=AAAAAAAAAAAA&e=8&scr=90&c=3\ns=C0A80001&e=17&scr=50\n", "s=rel&e=10"}),
              0);
    hotset_verdict_t v{};
    ASSERT_TRUE(lookup(8, "AAAAAAAAAAAA", &v));
    EXPECT_EQ(v.score, 90u);
    EXPECT_EQ(v.category, 3u);
    EXPECT_TRUE(lookup(10, "rel"));
    ASSERT_TRUE(lookup_ip(0xC0A80001u, &v));
    EXPECT_EQ(v.score, 50u);
    // An entry for an engine without a table fails the update; the tables in force stay.
    EXPECT_NE(run(HOTSET_UPDATE_COMPLETE, {"s=BBBBBBBBBBBB&e=8\ns=x&e=5\n"}), 0);
    // The same bad entry without its newline is parsed only at the end, so here the end callback
    // has to refuse the update rather than an entry call.
    EXPECT_NE(run(HOTSET_UPDATE_COMPLETE, {"s=BBBBBBBBBBBB&e=8\ns=x&e=5"}), 0);
    // An over-long signature fails it too.
    EXPECT_NE(run(HOTSET_UPDATE_COMPLETE, {"s=BBBBBBBBBBBB&e=8\ns=CCCCCCCCCCCCC&e=8\n"}), 0);
    // Aborted by the loader: nothing changes either.
    EXPECT_EQ(run(HOTSET_UPDATE_COMPLETE, {"s=BBBBBBBBBBBB&e=8\n"}, true), 0);
    // After three failed updates and an aborted one, the first tables still answer and nothing of
    // the later files shows.
    EXPECT_TRUE(lookup(8, "AAAAAAAAAAAA"));
    EXPECT_FALSE(lookup(8, "BBBBBBBBBBBB"));
    // Bad lines never fail an update.
    ASSERT_EQ(run(HOTSET_UPDATE_COMPLETE, {"junk\ns=x&e=8&foo=1\ns=BBBBBBBBBBBB&e=8\n"}), 0);
    // A complete update replaces the tables: what the new file does not list is gone.
    EXPECT_FALSE(lookup(8, "AAAAAAAAAAAA"));
    EXPECT_TRUE(lookup(8, "BBBBBBBBBBBB"));
}

TEST_F(HotsetUpdate, UpdateMessagesAreDebugLines) {
    cfe_test::capture_logs();
    ASSERT_EQ(run(HOTSET_UPDATE_COMPLETE, {"s=x&e=8&foo=1\n"}), 0);
    ASSERT_EQ(run(HOTSET_UPDATE_INCREMENTAL, {"s=AAAAAAAAAAAA&e=8&a=rem\n"}), 0);
    cfe_test::stop_capture();
    EXPECT_TRUE(cfe_test::logged(HOST_LOG_DEBUG, 2001, "warning in complete hotset: unrecognized key token"));
    EXPECT_TRUE(cfe_test::logged(HOST_LOG_DEBUG, 2001,
                                 "warning in complete hotset: ignoring entry due to unparsable elements"));
    EXPECT_TRUE(cfe_test::logged(HOST_LOG_DEBUG, 2001,
                                 "warning in incremental hotset: attempting to remove fingerprint that is not present"));
    // Even a message of the error kind is logged at debug level; the kind changes just the first
    // word of the line.
    const hotset_message error{HOTSET_MSG_ERROR, "boom"};
    // The callback's user pointer leads to the update's index, from which it picks the word
    // "incremental" or "complete".
    int32_t kind = HOTSET_UPDATE_INCREMENTAL;
    cfe_test::capture_logs();
    hotset_update_message_cb(&error, nullptr, nullptr, &kind);
    cfe_test::stop_capture();
    EXPECT_TRUE(cfe_test::logged(HOST_LOG_DEBUG, 2001, "error in incremental hotset: boom"));
}

TEST_F(HotsetUpdate, ReaderKeepsItsStoreAcrossACompleteSwap) {
    ASSERT_EQ(run(HOTSET_UPDATE_COMPLETE, {"s=AAAAAAAAAAAA&e=8&scr=1\n"}), 0);
    // Taken before the swap. From here the held store and the database's current one are
    // different.
    hotset_store *held = hotset_acquire(db_);
    ASSERT_EQ(run(HOTSET_UPDATE_COMPLETE, {"s=BBBBBBBBBBBB&e=8&scr=2\n"}), 0);
    hotset_verdict_t v;
    // The held store answers exactly as before the update, with neither the new entry added nor
    // the old one removed.
    EXPECT_TRUE(hotset_lookup(held, 8, "AAAAAAAAAAAA", 12, &v));
    EXPECT_FALSE(hotset_lookup(held, 8, "BBBBBBBBBBBB", 12, &v));
    // Each acquire needs its release; the reader gives up the old tables here.
    hotset_release(held);
    EXPECT_TRUE(lookup(8, "BBBBBBBBBBBB"));
}

struct Fed {
    std::vector<std::string> order;  // "engine:signature"
};

// Feed callback that notes the order of the calls. Returning 0 lets the apply go on.
int record_feed(const hotset_signature_record *r, const hotset_verdict_t *, void *user) {
    static_cast<Fed *>(user)->order.push_back(std::to_string(r->engine) + ":" + r->signature);
    return 0;
}

// Parses the text into an update without applying it, so a test can pass its own callbacks to the
// apply step. The caller frees the result. The checks are EXPECT because an ASSERT cannot be used
// in a function that returns a value.
hotset_incremental_update_t *incremental(hotset_db *db, const std::string &text) {
    hotset_incremental_update_t *u = hotset_incremental_update_new(db);
    EXPECT_NE(u, nullptr);
    EXPECT_TRUE(hotset_feed(&u->parser, text.data(), text.size(), nullptr, nullptr));
    EXPECT_TRUE(hotset_feed_finish(&u->parser, nullptr, nullptr));
    return u;
}

TEST_F(HotsetUpdate, IncrementalAppliesEngineByEngineInFileOrder) {
    // The file order is engines 22, 8, 8, 17, but they are applied as 8, 8, 17, 22. Within engine
    // 8 the two lines keep their order, so the insert with score 7 comes before the update to 9.
    hotset_incremental_update_t *u =
        incremental(db_, "s=chip&e=22&scr=5\ns=AAAAAAAAAAAA&e=8&scr=7\ns=AAAAAAAAAAAA&e=8&scr=9&a=upd\n"
                         "s=0A000001&e=17&scr=60");
    Fed fed;
    Seen seen;
    // Apply does not free the update; that is a separate call afterwards.
    ASSERT_TRUE(hotset_apply_incremental(db_, u, record_feed, &fed, collect_message, &seen));
    hotset_incremental_update_free(u);
    sigstore_ip_text_t ip{};
    // The feed receives an address as text, so the expected string is made with the same encoder
    // and the test assumes nothing about its form.
    sigstore_ipv4_encoder(0x0A000001u, &ip);
    EXPECT_EQ(fed.order, (std::vector<std::string>{"8:AAAAAAAAAAAA", "8:AAAAAAAAAAAA", "17:" + std::string(ip.buf),
                                                   "22:chip"}));
    hotset_verdict_t v{};
    ASSERT_TRUE(lookup(8, "AAAAAAAAAAAA", &v));
    EXPECT_EQ(v.score, 9u);  // the update came second in the file
    EXPECT_TRUE(lookup(22, "chip"));
    ASSERT_TRUE(lookup_ip(0x0A000001u, &v));
    EXPECT_EQ(v.score, 60u);
    // This is what proves the order within an engine. Reversed, the update would insert 9 with a
    // warning and the insert would warn and leave 9 in place, so the score alone would look right.
    EXPECT_TRUE(seen.messages.empty());
}

TEST_F(HotsetUpdate, IncrementalWarningsAndActions) {
    ASSERT_EQ(run(HOTSET_UPDATE_COMPLETE, {"s=AAAAAAAAAAAA&e=8&scr=10\ns=0A000001&e=17&scr=20\n"}), 0);
    // Each line clashes with the tables: for both engines there is an update of something absent,
    // an insert of something present and a removal of something absent. A line without an action
    // counts as an insert.
    hotset_incremental_update_t *u = incremental(
        db_, "s=BBBBBBBBBBBB&e=8&scr=30&a=upd\ns=AAAAAAAAAAAA&e=8&scr=99&a=add\ns=CCCCCCCCCCCC&e=8&a=rem\n"
             "s=0A000001&e=17&scr=99\ns=0A000002&e=17&a=rem\ns=0A000003&e=17&scr=5&a=upd\n");
    Seen seen;
    // A null feed callback is allowed; the entries are then just applied.
    ASSERT_TRUE(hotset_apply_incremental(db_, u, nullptr, nullptr, collect_message, &seen));
    hotset_incremental_update_free(u);
    // Warnings come engine by engine in file order. For an address the token is the text as it
    // stood in the line.
    EXPECT_EQ(seen.messages, (std::vector<std::string>{
                                 "attempting to update fingerprint that is not present|BBBBBBBBBBBB",
                                 "attempting to insert fingerprint that is already present|AAAAAAAAAAAA",
                                 "attempting to remove fingerprint that is not present|CCCCCCCCCCCC",
                                 "attempting to insert ip address that is already present|0A000001",
                                 "attempting to remove ip address that is not present|0A000002",
                                 "attempting to update ip address that is not present|0A000003",
                             }));
    hotset_verdict_t v{};
    ASSERT_TRUE(lookup(8, "BBBBBBBBBBBB", &v));
    // An update of an absent entry warns and still inserts it with its score of 30.
    EXPECT_EQ(v.score, 30u);
    ASSERT_TRUE(lookup(8, "AAAAAAAAAAAA", &v));
    EXPECT_EQ(v.score, 10u);  // the old verdict stays
    ASSERT_TRUE(lookup_ip(0x0A000001u, &v));
    EXPECT_EQ(v.score, 20u);
    // The same holds for addresses: the update of the absent one has added it.
    EXPECT_TRUE(lookup_ip(0x0A000003u, &v));
    // Removal through the listener.
    ASSERT_EQ(run(HOTSET_UPDATE_INCREMENTAL, {"s=BBBBBBBBBBBB&e=8&a=rem\n"}), 0);
    // Removes the entry that the warned update had put in, which shows that it was a normal entry.
    EXPECT_FALSE(lookup(8, "BBBBBBBBBBBB"));
}

// An incremental update is all or nothing. Its first line, a valid removal, must not take effect
// when a later line names an engine without a table.
TEST_F(HotsetUpdate, RefusedIncrementalEntryAppliesNothing) {
    ASSERT_EQ(run(HOTSET_UPDATE_COMPLETE, {"s=AAAAAAAAAAAA&e=8&scr=10\n"}), 0);
    EXPECT_NE(run(HOTSET_UPDATE_INCREMENTAL,
                  {"s=AAAAAAAAAAAA&e=8&a=rem\ns=BBBBBBBBBBBB&e=8\ns=x&e=5\ns=chip&e=22\ns=0A000001&e=17\n"}),
              0);
    // Here a signature of 13 characters is refused where 12 fit, and the valid line before it is
    // not applied either.
    EXPECT_NE(run(HOTSET_UPDATE_INCREMENTAL, {"s=BBBBBBBBBBBB&e=8\ns=CCCCCCCCCCCCC&e=8\n"}), 0);
    hotset_verdict_t v;
    EXPECT_TRUE(lookup(8, "AAAAAAAAAAAA"));
    EXPECT_FALSE(lookup(8, "BBBBBBBBBBBB"));
    EXPECT_FALSE(lookup(22, "chip"));
    EXPECT_FALSE(lookup_ip(0x0A000001u, &v));
}

// ---- Categories ----

std::string category_name(hotset_db *db, uint32_t number) {
    hotset_store *s = hotset_acquire(db);
    const hotset_category_t *c = hotset_category_by_number(s, number);
    std::string name = c ? std::string(c->desc.name.data, c->desc.name.len) : "<none>";
    hotset_release(s);
    return name;
}

// A subcategory is looked up by its category and its own number together. The name is copied
// before the release, as above.
std::string sub_name(hotset_db *db, uint32_t category, uint32_t number) {
    hotset_store *s = hotset_acquire(db);
    const hotset_subcategory_t *c = hotset_subcategory_by_number(s, category, number);
    std::string name = c ? std::string(c->name.data, c->name.len) : "<none>";
    hotset_release(s);
    return name;
}

TEST_F(HotsetUpdate, CategoryFiles) {
    // Blanks and the CR at the end of a name are dropped and the blank inside it is kept. 255 and
    // 65535 are the highest numbers accepted, and the last line needs no newline.
    const std::string good = "# categories\n\ncat 3 Retail Offers  \r\nsubcat 3 7 Coupons\ncat 255 Top\nsubcat 255 65535 Last";
    ASSERT_TRUE(hotset_parse_categories(db_, good.data(), good.size()));
    EXPECT_EQ(category_name(db_, 3), "Retail Offers");
    EXPECT_EQ(sub_name(db_, 3, 7), "Coupons");
    EXPECT_EQ(category_name(db_, 255), "Top");
    EXPECT_EQ(sub_name(db_, 255, 65535), "Last");
    // One rule broken in each: a subcategory before its category, numbers above 255 or 65535, a
    // missing name, a number that is none, an unknown keyword, a category not in the file and a
    // capital letter.
    const char *refused[] = {
        "subcat 3 7 Coupons\ncat 3 Retail Offers\n",
        "cat 256 x\n",
        "cat 3 x\nsubcat 3 65536 x\n",
        "cat 4000000000 x\n",
        "cat 3\n",
        "cat x Name\n",
        "category 3 Name\n",
        "cat 3 A\nsubcat 4 1 B\n",
        "Cat 3 A\n",
    };
    for (const char *text : refused) {
        EXPECT_FALSE(hotset_parse_categories(db_, text, strlen(text))) << text;
        // Several of these files begin with a valid line that renames category 3. The old name
        // shows that nothing is taken over from a refused file.
        EXPECT_EQ(category_name(db_, 3), "Retail Offers") << text;
    }
    // Every file replaces the whole table, an empty one included.
    const std::string other = "cat 5 Other\n";
    ASSERT_EQ(hotset_categories_cb(&service_, "cats", 1, other.data(), other.size(), nullptr, 0), 0);
    EXPECT_EQ(category_name(db_, 3), "<none>");
    EXPECT_EQ(category_name(db_, 5), "Other");
    // The callback returns 1 when the parser refuses the file; 9 is the length of the text.
    EXPECT_EQ(hotset_categories_cb(&service_, "cats", 0, "cat 256 x", 9, nullptr, 0), 1);
    // An empty file is valid and clears the table.
    ASSERT_TRUE(hotset_parse_categories(db_, "", 0));
    EXPECT_EQ(category_name(db_, 5), "<none>");
}

TEST_F(HotsetUpdate, CategoryFileTakesThePrecedenceRanks) {
    uint_list *list = uint_list_new();
    // Order matters: of the two listed categories, the first, 4, gets rank 2 and the second, 3,
    // gets rank 1. Category 5 is not listed and gets 0.
    ASSERT_TRUE(uint_list_add_unique(list, 4));
    ASSERT_TRUE(uint_list_add_unique(list, 3));
    ASSERT_TRUE(hotset_set_category_precedence(db_, list));
    // Freed before the file is parsed, so the ranks must not depend on the caller's list staying
    // alive.
    uint_list_free(list);
    const std::string text = "cat 3 A\ncat 4 B\ncat 5 C\n";
    ASSERT_TRUE(hotset_parse_categories(db_, text.data(), text.size()));
    hotset_store *s = hotset_acquire(db_);
    EXPECT_EQ(hotset_category_by_number(s, 4)->desc.rank, 2u);
    EXPECT_EQ(hotset_category_by_number(s, 3)->desc.rank, 1u);
    EXPECT_EQ(hotset_category_by_number(s, 5)->desc.rank, 0u);
    hotset_release(s);
}

// ---- Sources and listeners ----

struct FakeLoader {
    // The fakes are plain function pointers without state of their own, so what they record and
    // what they return sits in one global.
    std::vector<std::string> calls;
    const mu_listener_ops *signatures = nullptr;
    int remove_result = 0;
    void *mediator = nullptr;
    std::vector<std::string> fed;
} g_loader;

// The lambdas capture nothing, which lets them convert to the function pointers of the services
// struct. Members not set here stay null.
single_gene_services fake_services() {
    single_gene_services s{};
    s.mu_add_source = [](const char *name, const char *dir, const char *ext, uint32_t kind, const mu_source_ops *ops,
                         download_machine_fn, void *) {
        // Writes the whole registration into one string; " decode" is added just when the source
        // brings a decode callback.
        g_loader.calls.push_back(std::string("source ") + name + " " + dir + " " + ext + " " + std::to_string(kind) +
                                 (ops && ops->decode ? " decode" : ""));
    };
    s.mu_add_listener = [](const char *source, const mu_listener_ops *ops, void *, mu_listener_handle *out) {
        g_loader.calls.push_back(std::string("listener ") + source);
        // Keeps the callbacks of this one listener so that the test can look at them after
        // registration.
        if (std::string(source) == "signatures") g_loader.signatures = ops;
        *out = mu_listener_handle{1, 1};
        return 0;
    };
    // The test sets this result; a nonzero one stands for a listener that could not be removed.
    s.mu_remove_listener = [](mu_listener_handle) { return g_loader.remove_result; };
    s.fxm_mediator = [] { return g_loader.mediator; };
    // Keeps engine, signature and score and ignores the last two numbers.
    s.fxm_feed_sig = [](void *, const char *sig, uint32_t engine, uint32_t score, uint32_t, uint32_t) {
        g_loader.fed.push_back(std::to_string(engine) + ":" + sig + ":" + std::to_string(score));
        return 0;
    };
    return s;
}

TEST_F(HotsetUpdate, SourcesAndListeners) {
    // The recorder is global, so it is reset before use.
    g_loader = FakeLoader{};
    single_gene_services services = fake_services();
    single_gene_services_install(&services);
    signature_sources_register(&service_);
    // Each source is registered before its listener. Only the category source has a decode step.
    EXPECT_EQ(g_loader.calls, (std::vector<std::string>{"source signatures sp_sender_rep.4 hs2.z.aes 1",
                                                         "listener signatures",
                                                         "source signature categories cats cats 3 decode",
                                                         "listener signature categories"}));
    ASSERT_NE(g_loader.signatures, nullptr);
    EXPECT_EQ(g_loader.signatures->begin, hotset_update_begin);
    EXPECT_EQ(g_loader.signatures->receive, nullptr);
    // Without the "enable flurrix" key on (no configuration here) nothing is fed.
    int mediator = 0;
    // Any pointer that is not null will do, since the fake feed never looks at it. With a mediator
    // present, the key that is off is what keeps the feed empty.
    g_loader.mediator = &mediator;
    ASSERT_EQ(run(HOTSET_UPDATE_INCREMENTAL, {"s=AAAAAAAAAAAA&e=8&scr=3\n"}), 0);
    EXPECT_TRUE(lookup(8, "AAAAAAAAAAAA"));
    EXPECT_TRUE(g_loader.fed.empty());
    // The feed callback hands the record to the mediator's feed.
    hotset_signature_record record{8, "AAAAAAAAAAAA", 12};
    hotset_verdict_t verdict{3, 0, 0, 0};
    // The mediator travels as the callback's user pointer, and the result of its feed, 0, is
    // passed back.
    EXPECT_EQ(hotset_fxm_feed_cb(&record, &verdict, &mediator), 0);
    EXPECT_EQ(g_loader.fed, (std::vector<std::string>{"8:AAAAAAAAAAAA:3"}));

    // Makes both removals fail. Each must be logged, so the first failure may not stop the second
    // attempt.
    g_loader.remove_result = 1;
    cfe_test::capture_logs();
    signature_sources_unregister(&service_);
    cfe_test::stop_capture();
    EXPECT_TRUE(cfe_test::logged(HOST_LOG_ERR, 2508, "Could not stop receiving signature updates"));
    EXPECT_TRUE(cfe_test::logged(HOST_LOG_ERR, 2519, "Could not stop receiving signature category updates"));
    // Takes the fakes out again so that later tests in this process do not reach them.
    single_gene_services_install(nullptr);
}

// The category file is plain text, so decoding appends the 8 given bytes to the builder unchanged,
// the newline included, and returns 0.
TEST(HotsetSources, CategoryDecodeCopiesTheBytes) {
    vq_strbuilder *b = vq_strbuilder_new(nullptr, 16);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(hotset_categories_decode_cb(nullptr, "cat 1 x\n", 8, b, nullptr, 0), 0);
    EXPECT_EQ(std::string(b->data, b->len), "cat 1 x\n");
    vq_strbuilder_free(b);
}

}  // namespace
