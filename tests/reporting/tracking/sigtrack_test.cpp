// The tracking line and queue: every field of the line, the switches and keys that decide
// whether one is queued, the cleaning of rule and message texts, the ring's bounds and the
// record layout.
#include "reporting/tracking/sigtrack.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/reporting/tracking/sigtrack_support.h"

using namespace sigtrack_test;

namespace {

// Client tokens in the form the line carries them. The two differ in their type suffix, :117 for
// an IPv4 address and :617 for an IPv6 one, and ClientAddressToken relies on that to tell which
// one was picked.
const char kClient4[] = "a=PTUTKApECWUlBL4wRwaSpA==:117";
const char kClient6[] = "a=QUFBQUFBQUFBQUFBQUFBQQ==:617";

class Tracking : public ::testing::Test {
  protected:
    // The second key is what lets MarkersInOrder get its "po=1" and gives
    // WhitelistOverrideNeedsCategorySeven its meaning. Both service switches are zero after
    // start(), so without sigtrack_set_switches() no line would be queued at all.
    void SetUp() override {
        start({{"enable fingerprint tracking", "yes"}, {"virus overrides whitelist", "yes"}});
        sigtrack_set_switches(1, 1);
    }
    void TearDown() override { stop(); }
    // The one line queued for the record, "" when none; the append's result must be rc.
    static std::string line_of(Record &record, void *message = nullptr, int rc = 0) {
        // The fixed time 1 is the "t=1" that opens the expected lines. Draining afterwards leaves
        // the queue empty, so one test can call this repeatedly without seeing an earlier record's
        // line.
        EXPECT_EQ(sigtrack_append_message_at(&record.r, message, 1), rc);
        std::vector<std::string> lines = drain();
        EXPECT_LE(lines.size(), 1u);
        return lines.empty() ? "" : lines[0];
    }
};

// Two categories are in play: the record's own 3 travels only in the queued item, while the hit's
// 4 and 1 become "c=4,1" in the text. The recipient count appears in both, as "rc=2" and in the
// item.
TEST_F(Tracking, OneExactLine) {
    Message message{{"a@example.com", "b@example.com"}, {}};
    Record record(0xFFFF);
    record.r.mode = MSGSTATS_MODE_PLAIN;
    record.r.complete = 1;
    record.r.score = 80;
    record.r.category = 3;
    record.hit(true, "ABC", 10, "", 4, 1);
    record.client(kClient4);
    // The time is wider than 32 bits on purpose: 0x1234567890 loses its top byte, and 0x34567890
    // is the 878082192 expected below.
    ASSERT_EQ(sigtrack_append_message_at(&record.r, &message, 0x1234567890ull), 0);
    std::vector<sigtrack_item> items;
    std::vector<std::string> lines = drain(&items);
    ASSERT_EQ(lines.size(), 1u);
    // The time keeps its low 32 bits.
    EXPECT_EQ(lines[0],
              std::string("t=878082192 c=1 rc=2 sm=0 m=0000FFFF p=ABC:10::c=4,1 ") + kClient4 + "\n");
    EXPECT_EQ(items[0].category, 3u);
    EXPECT_EQ(items[0].positive, 1);
    EXPECT_EQ(items[0].recipients, 2u);
}

TEST_F(Tracking, TheRealClockGivesTheTime) {
    Record record;
    // Cut to 32 bits like the time in the line, so the two values can be compared directly. The
    // upper bound allows five seconds for a slow run.
    const uint32_t before = static_cast<uint32_t>(time(nullptr));
    ASSERT_EQ(sigtrack_append_message(&record.r, nullptr), 0);
    std::vector<std::string> lines = drain();
    ASSERT_EQ(lines.size(), 1u);
    uint32_t t = 0;
    ASSERT_EQ(sscanf(lines[0].c_str(), "t=%u ", &t), 1);
    EXPECT_GE(t, before);
    EXPECT_LE(t, before + 5);
}

// One hit and the token it must produce. The name is "N" throughout, so a row varies only the
// type, text, category pair and source.
struct HitCase {
    const char *what;
    uint32_t type;
    const char *text;
    uint32_t category, subcategory;
    const char *source;
    const char *token;
};

// A token is name:type, then the text, then "c=category,subcategory". When there is a category but
// no text, the text's place stays empty, which gives the double colon in "N:10::c=4,1". Types 10,
// 21 and 22 carry their text and type 3 drops it. For type 22, a source starting with "ERROR:"
// suppresses the text but keeps the category.
const HitCase kHits[] = {
    {"short form, no category", 17, "", 0, 0, "", " p=N:17"},
    {"short form, category", 10, "", 4, 1, "", " p=N:10::c=4,1"},
    {"long form, no category", 10, "txt", 0, 0, "", " p=N:10:txt"},
    {"long form, category", 10, "txt", 4, 1, "", " p=N:10:txt:c=4,1"},
    {"type 21 long form", 21, "txt", 0, 0, "", " p=N:21:txt"},
    {"chipotle long form", 22, "txt", 2, 5, "rule", " p=N:22:txt:c=2,5"},
    {"chipotle error source", 22, "txt", 2, 5, "ERROR: bad", " p=N:22::c=2,5"},
    {"other engine with text", 3, "txt", 0, 0, "", " p=N:3"},
    {"relish text cleaned", 10, "x y\nz", 0, 0, "", " p=N:10:x_y_z"},
};

TEST_F(Tracking, HitTokens) {
    for (const HitCase &c : kHits) {
        SCOPED_TRACE(c.what);
        Record record;
        record.hit(true, "N", c.type, c.text, c.category, c.subcategory, c.source);
        EXPECT_EQ(line_of(record), std::string("t=1 c=0 sm=0") + c.token + "\n");
    }
}

// Spaces separate fields and a line feed ends the line, so either one inside a name or text would
// forge a field or a second line. Space, line feed, tab and 0x7F each become one underscore, in
// hit names, hit texts and cc abbreviations alike.
TEST_F(Tracking, RuleAndMessageTextsCannotAddFields) {
    Record record;
    record.hit(true, "x y\nz", 10);
    record.hit(false, "q\x7f", 22, "a\tb", 0, 0, "rule");
    record.cc("c c\n");
    EXPECT_EQ(line_of(record), "t=1 c=0 sm=0 cc=c_c_ p=x_y_z:10 a=q_:22:a_b\n");
}

TEST_F(Tracking, ScoredThenUnscoredHitsAndNoSilentOnes) {
    Record record;
    record.hit(false, "U1", 3);
    record.hit(true, "S1", 3);
    record.hit(true, "S2", 3);
    // Record::hit() reaches only the scored and unscored lists, so the silent hit is filled in by
    // hand. The two bytes copied are the letter and its terminator.
    msgstats_hit *silent = msgstats_hit_append(&record.r.silent_hits, &record.r.silent_hit_count);
    memcpy(silent->name, "Q", 2);
    silent->type = 3;
    EXPECT_EQ(line_of(record), "t=1 c=0 sm=0 p=S1:3 p=S2:3 a=U1:3\n");
}

// The token would need 3 + 31 + 4 characters for " p=", the name and ":10:", plus 255 of text, 293
// in all. The cut at 99 leaves 61 characters of text, and the line feed is still added after it.
TEST_F(Tracking, LongTokensAreCutTo99Characters) {
    Record record;
    record.hit(true, std::string(31, 'n').c_str(), 10, std::string(255, 't').c_str());
    std::string line = line_of(record);
    const std::string head = "t=1 c=0 sm=0";
    ASSERT_EQ(line.substr(0, head.size()), head);
    EXPECT_EQ(line.size(), head.size() + 99 + 1);
    EXPECT_EQ(line.substr(head.size(), 3 + 31 + 4), " p=" + std::string(31, 'n') + ":10:");
}

// Bit 40 makes the mask wider than 32 bits, so it is written with 16 digits. "po=1" needs the
// whitelist hits, category 7 and the override key together.
TEST_F(Tracking, MarkersInOrder) {
    Record record(1ull << 40 | 1);
    record.r.complete = 1;
    record.context("alpha");
    record.context("beta");
    record.r.wl_header_hits = 1;
    record.r.wl_header_entry = 5;
    record.r.awl_body_hits = 2;
    record.r.awl_body_entry = 3;
    record.r.wl_host_entry = 9;  // an entry without hits writes no marker
    record.r.category = 7;
    record.r.bulk_sender = 1;
    record.cc("AB");
    record.cc("CD");
    EXPECT_EQ(line_of(record),
              "t=1 c=1 sm=0 cx=alpha:beta wl=hdr:5 awl=body:3 po=1 m=0000010000000001 b=1 cc=AB cc=CD\n");
}

// The override key is on and there is a whitelist hit, so category 6 is the only reason "po=1" is
// absent.
TEST_F(Tracking, WhitelistOverrideNeedsCategorySeven) {
    Record record;
    record.r.wl_envelope_hits = 1;
    record.r.wl_envelope_entry = 2;
    record.r.category = 6;
    EXPECT_EQ(line_of(record), "t=1 c=0 sm=0 wl=env:2\n");
}

// A mask of all ones writes no field, whereas zero does. Values up to 0xFFFFFFFF take 8 digits and
// larger ones take 16.
TEST_F(Tracking, EngineMask) {
    struct Case {
        uint64_t mask;
        const char *field;
    };
    for (const Case &c : {Case{UINT64_MAX, ""}, Case{0xFFFF, " m=0000FFFF"}, Case{0, " m=00000000"},
                          Case{0xFFFFFFFF, " m=FFFFFFFF"}, Case{1ull << 40, " m=0000010000000000"}}) {
        Record record(c.mask);
        EXPECT_EQ(line_of(record), std::string("t=1 c=0 sm=0") + c.field + "\n") << c.mask;
    }
}

// The message does have a recipient, but in this mode neither the "rc" field nor the item's count
// reflects it.
TEST_F(Tracking, IpScoringWritesNoRecipients) {
    Message message{{"a@example.com"}, {}};
    Record record;
    record.r.mode = MSGSTATS_MODE_IP;
    record.hit(false, "SIG", 17);
    ASSERT_EQ(sigtrack_append_message_at(&record.r, &message, 1), 0);
    std::vector<sigtrack_item> items;
    std::vector<std::string> lines = drain(&items);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "t=1 c=0 sm=4 a=SIG:17\n");
    EXPECT_EQ(items[0].recipients, 0u);
    EXPECT_EQ(items[0].positive, 0);
}

TEST_F(Tracking, HostWithoutRecipientsWritesNone) {
    // With an empty list the fake host's callback returns a null pointer, and the line then omits
    // "rc" instead of writing "rc=0".
    Message message;
    Record record;
    EXPECT_EQ(line_of(record, &message), "t=1 c=0 sm=0\n");
}

// The token is cut out of the surrounding text, whether it starts the text or follows a space or
// tab, and ends at the next space. Text without a token adds nothing to the line.
TEST_F(Tracking, ClientAddressToken) {
    struct Case {
        std::string text;
        std::string token;
    };
    const Case cases[] = {
        {kClient4, kClient4},
        {kClient6, kClient6},
        {std::string(kClient6) + " " + kClient4, kClient4},  // the IPv4 token wins
        {std::string("x=1\t") + kClient4 + " tail", kClient4},
        {"no tag here", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        Record record;
        record.client(c.text.c_str());
        EXPECT_EQ(line_of(record), "t=1 c=0 sm=0" + (c.token.empty() ? "" : " " + c.token) + "\n");
    }
}

// Skipping a record is not a failure: line_of() also checks that the append returned 0 in these
// cases.
TEST_F(Tracking, NothingQueuedForOptionsOrBeforeSettings) {
    Record record;
    record.r.options = 1;
    EXPECT_EQ(line_of(record), "");
    record.r.options = 0;
    sigtrack_set_switches(0, 0);
    EXPECT_EQ(line_of(record), "");
    record.hit(true, "SIG", 17);
    EXPECT_EQ(line_of(record), "");
}

// A lone type 10 hit queues nothing, and next to IP hits it is left out of the line. A client
// token is enough to queue a line even when the record has no hits.
TEST_F(Tracking, IpStatisticsAloneQueuesOnlyIpTokens) {
    sigtrack_set_switches(0, 1);
    Record plain;
    plain.hit(true, "REL", 10, "text");
    EXPECT_EQ(line_of(plain), "");
    Record ip;
    ip.hit(true, "REL", 10, "text");
    ip.hit(true, "V4", 17);
    ip.hit(false, "V6", 6017);
    ip.hit(false, "NONE", 1017);
    EXPECT_EQ(line_of(ip), "t=1 c=0 sm=0 p=V4:17 a=V6:6017 a=NONE:1017\n");
    Record client;
    client.client(kClient4);
    EXPECT_EQ(line_of(client), std::string("t=1 c=0 sm=0 ") + kClient4 + "\n");
}

TEST_F(Tracking, NullRecordFails) {
    EXPECT_EQ(sigtrack_append_message(nullptr, nullptr), 1);
}

TEST(TrackingSetUp, NotSetUpFails) {
    Record record;
    EXPECT_EQ(sigtrack_append_message(&record.r, nullptr), 1);
    // Starts as a non-null dummy so that the check proves sigtrack_take_line() clears the pointer
    // even when the module is not set up.
    sigtrack_item *item = reinterpret_cast<sigtrack_item *>(1);
    EXPECT_EQ(sigtrack_take_line(&item), 0);
    EXPECT_EQ(item, nullptr);
}

// The service's switches are both on here, so the empty queue comes from the configuration keys
// alone.
TEST(TrackingSetUp, BothKeysOffQueueNothing) {
    start({{"enable fingerprint tracking", "no"}, {"enable ip statistics", "no"}});
    sigtrack_set_switches(1, 1);
    Record record;
    record.hit(true, "SIG", 17);
    EXPECT_EQ(sigtrack_append_message_at(&record.r, nullptr, 1), 0);
    EXPECT_TRUE(drain().empty());
    stop();
}

// Size zero is a valid setting: the module still counts as set up, code 2368 is not logged, and
// appends succeed while storing nothing.
TEST(TrackingSetUp, QueueSizeZeroMakesNoRings) {
    start({{"enable fingerprint tracking", "yes"}, {"tracking input queue size", "0"}});
    EXPECT_TRUE(sigtrack_state_get()->set_up);
    EXPECT_EQ(sigtrack_state_get()->input_queue, nullptr);
    EXPECT_EQ(sigtrack_state_get()->random_queue, nullptr);
    EXPECT_TRUE(cfe_test::lines_with_code(2368).empty());
    sigtrack_set_switches(1, 1);
    Record record;
    EXPECT_EQ(sigtrack_append_message_at(&record.r, nullptr, 1), 0);
    EXPECT_TRUE(drain().empty());
    stop();
    EXPECT_FALSE(sigtrack_state_get()->set_up);
}

TEST(TrackingSetUp, InitialState) {
    start({{"enable fingerprint tracking", "yes"}});
    sigtrack_state *s = sigtrack_state_get();
    EXPECT_TRUE(s->set_up);
    ASSERT_NE(s->input_queue, nullptr);
    ASSERT_NE(s->random_queue, nullptr);
    // A ring's size in bytes is the queue size times the average line length of 280, so 28,000
    // bytes stand for 100 lines.
    EXPECT_EQ(s->input_queue->size, 28000u);
    EXPECT_EQ(s->random_queue->size, 28000u);
    EXPECT_EQ(s->average_line_length, 280u);
    EXPECT_DOUBLE_EQ(s->encoding_ratio, 0.6);
    EXPECT_EQ(s->settings_interval, 3600u);
    EXPECT_EQ(s->report_serial, 1u);
    EXPECT_EQ(s->tracking_switch, 0u);
    EXPECT_EQ(s->ipstats_switch, 0u);
    EXPECT_NE(s->rule_files, nullptr);
    stop();
    // A second shutdown does nothing.
    sigtrack_shutdown();
}

// A line of exactly length bytes: the head "t=1 c=0 sm=0 cc=", padding and the line feed.
std::string append_line_of(size_t length, char fill) {
    Record record;
    // The head is 16 characters and the line feed one more, hence the 17 taken off the padding. A
    // length below 17 would wrap around.
    record.cc(std::string(length - 17, fill).c_str());
    EXPECT_EQ(sigtrack_append_message_at(&record.r, nullptr, 1), length > 276 ? 1 : 0) << length;
    return "t=1 c=0 sm=0 cc=" + std::string(length - 17, fill) + "\n";
}

// The limit is in bytes, not lines. A 100-byte line takes 109 with its 9-byte record header, so
// two fit in 280 bytes but a third does not, and the oldest makes room.
TEST(TrackingRing, OneElementHolds280Bytes) {
    start({{"enable fingerprint tracking", "yes"}, {"tracking input queue size", "1"}});
    sigtrack_set_switches(1, 0);
    EXPECT_EQ(sigtrack_state_get()->input_queue->size, 280u);
    append_line_of(300, 'x');  // refused: larger than the ring
    EXPECT_TRUE(drain().empty());
    append_line_of(100, 'a');
    std::string second = append_line_of(100, 'b');
    std::string third = append_line_of(100, 'c');
    // The third push dropped the oldest line.
    EXPECT_EQ(drain(), (std::vector<std::string>{second, third}));
    // The largest line the ring takes: 276 payload bytes.
    std::string largest = append_line_of(267, 'd');
    // 267 bytes of text and the 9-byte header make exactly those 276.
    EXPECT_EQ(drain(), std::vector<std::string>{largest});
    stop();
}

// The packed layout is the category in bytes 0 to 3, the recipients in 4 to 7, the positive flag
// in byte 8 and the text from byte 9. The text is packed without a terminator, so unpacking has to
// add one for the result to be a C string.
TEST(TrackingItem, PackAndUnpack) {
    char text[] = "t=1 c=0 sm=0\n";
    sigtrack_item item{text, 7, 1, 3};
    const size_t length = strlen(text) + SIGTRACK_ITEM_HEADER;
    std::vector<unsigned char> payload(length);
    sigtrack_item_pack(payload.data(), &item, length);
    uint32_t category = 0, recipients = 0;
    memcpy(&category, payload.data(), 4);
    memcpy(&recipients, payload.data() + 4, 4);
    EXPECT_EQ(category, 7u);
    EXPECT_EQ(recipients, 3u);
    EXPECT_EQ(payload[8], 1);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(payload.data()) + 9, length - 9), text);

    void *out = nullptr;
    sigtrack_item_unpack(&out, payload.data(), length);
    auto *back = static_cast<sigtrack_item *>(out);
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(back->text, text);
    EXPECT_EQ(back->category, 7u);
    EXPECT_EQ(back->recipients, 3u);
    EXPECT_EQ(back->positive, 1);
    sigtrack_item_free(back);

    // Lengths that hold no record header give nothing.
    for (size_t bad : {size_t{0}, size_t{8}}) {
        // Cleared on each pass because it still holds the address of the freed item. Length 8 is
        // one byte short of the header.
        out = nullptr;
        sigtrack_item_unpack(&out, payload.data(), bad);
        EXPECT_EQ(out, nullptr) << bad;
    }
    // A null output pointer must be tolerated; the test passes if this call returns.
    sigtrack_item_unpack(nullptr, payload.data(), length);
}

// The item needs 9 + 10 = 19 bytes but is given 13. The header is written in full and the text is
// cut to the 4 bytes left.
TEST(TrackingItem, SizeMismatchIsLoggedAndStaysInBounds) {
    // Capture is switched on here because this test does not go through start(), which otherwise
    // does it.
    cfe_test::capture_logs();
    char text[] = "0123456789";
    sigtrack_item item{text, 0, 0, 0};
    std::vector<unsigned char> payload(9 + 4, 0xEE);
    sigtrack_item_pack(payload.data(), &item, payload.size());
    EXPECT_TRUE(cfe_test::logged(HOST_LOG_ERR, 2373, "size mismatch for queue element (19 != 13)"));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(payload.data()) + 9, 4), "0123");
    cfe_test::stop_capture();
}

}  // namespace
