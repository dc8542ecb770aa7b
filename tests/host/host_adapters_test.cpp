// Host service adapters over the tables of interface versions 11 to 14, with null slots, null
// records and the per-message body offset cell.
#include "host/host_adapters.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "foundation/vq_textproc.h"
#include "host/host_boot.h"
#include "tests/host/fake_host.h"

namespace {

// What one message handle answers. The slots below read it and record their calls in the fake
// host, so a test sees which slot of which layout was used.
struct FakeMessage {
    // The defaults describe a complete envelope, so a test changes just the fields it is about.
    // The fixtures hold the message as a member and gtest builds a new fixture object per test, so
    // changes do not carry over.
    int present = 1;
    const char *client_name = "relay.example";
    sockaddr_in addr{};
    int family = HOST_AF_INET;
    const char *helo = "helo.example";
    const char *mail_from = "sender@example";
    // The list ends with a null pointer and is not tied to rcpt_count; a test may set a count that
    // differs from the two entries here.
    const char *rcpts[3] = {"a@example", "b@example", nullptr};
    int rcpt_count = 2;
    // Versions 10 to 12.
    const char *body = nullptr;
    uint32_t body_length = 0;
    // Unrelated to body as far as the slots go: a test that wants a consistent message has to
    // point body into this buffer itself.
    const char *data = nullptr;
    uint32_t size = 0;
    // Versions 13 and 14.
    host_message_t record{};
    // Makes the message_record slot answer null, which is a different case from a record whose
    // data is null.
    bool no_record = false;
    // The host's side of the body offset cell: set_user_data stores the pointer here and
    // get_user_data hands the same pointer back. The fake does not free it, so the fixtures
    // release it in TearDown.
    void *user_data = nullptr;
    // Nonzero on purpose, so a forwarded answer differs from the 0 that host_env_set gives without
    // a slot.
    int set_envelope_answer = 7;
    void *last_envelope = nullptr;
};

// Handles are untyped in the slot signatures. The cast holds because the tests that reach these
// slots pass the address of a FakeMessage.
FakeMessage *fm(void *msg) {
    return static_cast<FakeMessage *>(msg);
}

// What iteration yields and what kv_add receives are kept apart, so an added pair does not turn up
// in a later read.
struct FakeKv {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::vector<std::pair<std::string, std::string>> added;
};

// Borrows the store, which has to outlive it; next is the index of the pair handed out by the
// following kv_iter_next call.
struct FakeIter {
    FakeKv *kv;
    size_t next;
};

// The functions are static because the table slots are plain function pointers. Each value of L
// gives its own set of functions, which is how a call gets recorded under the layout whose table
// held the pointer.
template <int L>
struct Services {
    static void note(const char *slot) { fake_host::record_call(L, slot); }
    static int envelope_present(void *m) {
        note("envelope_present");
        return fm(m)->present;
    }
    static int set_envelope(void *m, void *e) {
        note("set_envelope");
        fm(m)->last_envelope = e;
        return fm(m)->set_envelope_answer;
    }
    static const char *client_host_name(void *m) {
        note("client_host_name");
        return fm(m)->client_name;
    }
    static const sockaddr *client_address(void *m) {
        note("client_address");
        return reinterpret_cast<const sockaddr *>(&fm(m)->addr);
    }
    static int client_family(void *m) {
        note("client_family");
        return fm(m)->family;
    }
    static const char *helo(void *m) {
        note("helo");
        return fm(m)->helo;
    }
    static const char *mail_from(void *m) {
        note("mail_from");
        return fm(m)->mail_from;
    }
    static const char **recipients(void *m) {
        note("recipients");
        return fm(m)->rcpts;
    }
    static int recipient_count(void *m) {
        note("recipient_count");
        return fm(m)->rcpt_count;
    }
    static const char *body(void *m) {
        note("body");
        return fm(m)->body;
    }
    static uint32_t body_length(void *m) {
        note("body_length");
        return fm(m)->body_length;
    }
    static const char *message_data(void *m) {
        note("message_data");
        return fm(m)->data;
    }
    static uint32_t message_size(void *m) {
        note("message_size");
        return fm(m)->size;
    }
    // Hands out the address of the record inside the message, so a test can change the record
    // between two adapter calls and the second call sees the change.
    static const host_message_t *message_record(void *m) {
        note("message_record");
        return fm(m)->no_record ? nullptr : &fm(m)->record;
    }
    // Overwrites the stored pointer without freeing the old one; storing null is how a cell is
    // taken off the handle.
    static void set_user_data(void *m, void *cell) {
        note("set_user_data");
        fm(m)->user_data = cell;
    }
    static void *get_user_data(void *m) {
        note("get_user_data");
        return fm(m)->user_data;
    }
    // Copies exactly length bytes and does not look for a terminator: "value" with length 3 is
    // stored as "val".
    static void kv_add(void *kv, const char *key, const char *value, uint32_t length) {
        note("kv_add");
        static_cast<FakeKv *>(kv)->added.emplace_back(key, std::string(value, length));
    }
    // Allocates the iterator, so a successful begin has to be paired with kv_iter_free even when
    // no pair is read.
    static void *kv_iter_begin(void *kv) {
        note("kv_iter_begin");
        return new FakeIter{static_cast<FakeKv *>(kv), 0};
    }
    static void kv_iter_free(void *it) {
        note("kv_iter_free");
        delete static_cast<FakeIter *>(it);
    }
    // Does no range check: the caller asks kv_iter_done first, or the index runs past the pairs.
    // Key and value point into the store and stay valid while its pairs are unchanged. The
    // explicit length lets a value contain null bytes.
    static void kv_iter_next(void *it, const char **key, const char **value, uint32_t *length) {
        note("kv_iter_next");
        auto *i = static_cast<FakeIter *>(it);
        const auto &p = i->kv->pairs[i->next++];
        *key = p.first.c_str();
        *value = p.second.data();
        *length = static_cast<uint32_t>(p.second.size());
    }
    // An empty store is done at once, since 0 >= 0. With two pairs it turns true after the second
    // kv_iter_next.
    static int kv_iter_done(void *it) {
        note("kv_iter_done");
        auto *i = static_cast<FakeIter *>(it);
        return i->next >= i->kv->pairs.size();
    }
};

// Starts from the fake host's own table, so slots not replaced here, such as the log slot, keep
// their fake. Returned by value, like the other tables, so a test can clear a slot in its own copy
// before booting.
host_sdi_v11_t services_v11() {
    using S = Services<11>;
    host_sdi_v11_t t = fake_host::table_v11();
    t.envelope_present = S::envelope_present;
    t.client_host_name = S::client_host_name;
    t.client_address = S::client_address;
    t.helo = S::helo;
    t.mail_from = S::mail_from;
    t.recipients = S::recipients;
    t.body = S::body;
    t.body_length = S::body_length;
    t.message_data = S::message_data;
    t.message_size = S::message_size;
    return t;
}

// Versions 13 and 14 share these slot names but not their positions, so the assignments are
// compiled once per table type. Table and L must name the same version: a mismatch would still
// compile and record the calls under the wrong layout.
template <typename Table, int L>
void fill_record_services(Table &t) {
    using S = Services<L>;
    t.envelope_present = S::envelope_present;
    t.client_host_name = S::client_host_name;
    t.client_address = S::client_address;
    t.client_family = S::client_family;
    t.helo = S::helo;
    t.mail_from = S::mail_from;
    t.recipients = S::recipients;
    t.recipient_count = S::recipient_count;
    t.message_record = S::message_record;
    t.set_user_data = S::set_user_data;
    t.get_user_data = S::get_user_data;
}

host_sdi_v13_t services_v13() {
    host_sdi_v13_t t = fake_host::table_v13();
    fill_record_services<host_sdi_v13_t, 13>(t);
    return t;
}

// Adds the slots that the tests expect in version 14 alone: set_envelope and the KV functions.
host_sdi_v14_t services_v14() {
    using S = Services<14>;
    host_sdi_v14_t t = fake_host::table_v14();
    fill_record_services<host_sdi_v14_t, 14>(t);
    t.set_envelope = S::set_envelope;
    t.kv_add = S::kv_add;
    t.kv_iter_begin = S::kv_iter_begin;
    t.kv_iter_free = S::kv_iter_free;
    t.kv_iter_next = S::kv_iter_next;
    t.kv_iter_done = S::kv_iter_done;
    return t;
}

// The layout a version's calls are recorded under.
int layout_of(int version) {
    // Versions 11 and 12 both boot with the version 11 table, so 12 maps to 11, while 13 and 14
    // map to themselves.
    return version <= 12 ? 11 : version;
}

// Builds fresh tables on every call and boots with the one for the version, so a slot cleared by
// an earlier test does not stay cleared.
void boot(int version) {
    static host_sdi_v11_t v11;
    static host_sdi_v13_t v13;
    static host_sdi_v14_t v14;
    v11 = services_v11();
    v13 = services_v13();
    v14 = services_v14();
    const void *table = version <= 12   ? static_cast<const void *>(&v11)
                        : version == 13 ? static_cast<const void *>(&v13)
                                        : static_cast<const void *>(&v14);
    // A gtest ASSERT returns from the function it stands in, so a failure here ends boot and not
    // the test that called it.
    ASSERT_EQ(TARVIK_BOOT_SDI(version, table), version);
    // Comes after the boot, so the call counts in a test start from zero.
    fake_host::reset();
}

// Keeps the call order and drops calls recorded under other layouts. A test that must rule those
// out also compares the total number of calls.
std::vector<std::string> slots_called(int layout) {
    std::vector<std::string> out;
    for (const auto &c : fake_host::calls())
        if (c.layout == layout) out.push_back(c.slot);
    return out;
}

// Counts over all layouts, unlike slots_called.
size_t count_calls(const char *slot) {
    size_t n = 0;
    for (const auto &c : fake_host::calls()) n += c.slot == slot;
    return n;
}

// Runs each case once per version and boots again before every test, so a case may boot a
// different table without affecting the next. The release in TearDown goes through the table in
// force at that moment, while msg is still alive.
class HostAdapters : public ::testing::TestWithParam<int> {
  protected:
    void SetUp() override { boot(GetParam()); }
    void TearDown() override {
        // Leave no cell behind for the next case.
        host_body_offset_release(&msg);
    }
    int version() const { return GetParam(); }
    // Versions 13 and 14 deliver the message through one host_message_t; 11 and 12 have separate
    // slots for data, size, body and body length. Most cases branch on this.
    bool record_layout() const { return version() >= 13; }
    FakeMessage msg;
};

INSTANTIATE_TEST_SUITE_P(Versions, HostAdapters, ::testing::Values(11, 12, 13, 14));

TEST_P(HostAdapters, EnvelopeFieldsComeFromTheLayoutsSlots) {
    msg.addr.sin_family = AF_INET;
    EXPECT_EQ(host_env_present(&msg), 1);
    EXPECT_STREQ(host_env_client_name(&msg), "relay.example");
    // Compares addresses, not contents: the adapter passes on the host's pointer instead of a
    // copy. The recipients below are checked the same way.
    EXPECT_EQ(host_env_client_addr(&msg), reinterpret_cast<const sockaddr *>(&msg.addr));
    EXPECT_STREQ(host_env_helo(&msg), "helo.example");
    EXPECT_STREQ(host_env_mail_from(&msg), "sender@example");
    EXPECT_EQ(host_env_rcpts(&msg), msg.rcpts);
    std::vector<std::string> expected = {"envelope_present", "client_host_name", "client_address", "helo",
                                         "mail_from",        "recipients"};
    // Vector equality fixes the order as well as the names, and shows that each adapter asked its
    // slot exactly once.
    EXPECT_EQ(slots_called(layout_of(version())), expected);
    // The list above is filtered by layout; the equal total proves that no slot of another layout
    // was called.
    EXPECT_EQ(fake_host::calls().size(), expected.size());

    // Null strings have to come through as null, not as empty strings.
    msg.present = 0;
    msg.client_name = nullptr;
    msg.helo = nullptr;
    EXPECT_EQ(host_env_present(&msg), 0);
    EXPECT_EQ(host_env_client_name(&msg), nullptr);
    EXPECT_EQ(host_env_helo(&msg), nullptr);
}

// The third case is a translation: a host that answers with the platform's AF_INET6 is reported as
// HOST_AF_INET6. An answer of 0 passes through unchanged.
TEST_P(HostAdapters, FamilyAndRecipientCountOnlyFromLayoutsThatHaveThem) {
    struct Case {
        int answer;
        int expected;
    } cases[] = {
        {HOST_AF_INET, HOST_AF_INET}, {HOST_AF_INET6, HOST_AF_INET6}, {AF_INET6, HOST_AF_INET6}, {0, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer);
        // Without this the counts of 1 below would hold for the first case alone.
        fake_host::reset();
        msg.family = c.answer;
        // Differs from the two entries in rcpts, so a count made by walking the list would give 2
        // and fail.
        msg.rcpt_count = 5;
        if (record_layout()) {
            EXPECT_EQ(host_env_family(&msg), c.expected);
            EXPECT_EQ(host_env_rcpt_count(&msg), 5);
            EXPECT_EQ(count_calls("client_family"), 1u);
            EXPECT_EQ(count_calls("recipient_count"), 1u);
        } else {
            // Versions 10 to 12 carry only IPv4 and no count; the host is not asked.
            EXPECT_EQ(host_env_family(&msg), HOST_AF_INET);
            EXPECT_EQ(host_env_rcpt_count(&msg), 0);
            EXPECT_TRUE(fake_host::calls().empty());
        }
    }
}

TEST_P(HostAdapters, SetEnvelopeOnlyInVersion14) {
    int envelope = 0;
    if (version() == 14) {
        EXPECT_EQ(host_env_set(&msg, &envelope), 7);
        EXPECT_EQ(msg.last_envelope, &envelope);
        EXPECT_EQ(count_calls("set_envelope"), 1u);
    } else {
        // Without the slot the answer is 0 and the envelope does not reach the host.
        EXPECT_EQ(host_env_set(&msg, &envelope), 0);
        EXPECT_EQ(msg.last_envelope, nullptr);
        EXPECT_TRUE(fake_host::calls().empty());
    }
}

TEST_P(HostAdapters, MessageDataAndBody) {
    static const char raw[] = "Subject: hi\r\nX-A: 1\r\n\r\nbody text\r\n";
    // sizeof counts the terminating null byte, which is not part of the message.
    const uint64_t raw_len = sizeof raw - 1;
    const uint64_t body_off = std::strlen("Subject: hi\r\nX-A: 1\r\n\r\n");
    if (record_layout()) {
        msg.record.data = raw;
        msg.record.size = raw_len;
    } else {
        msg.data = raw;
        msg.size = static_cast<uint32_t>(raw_len);
        msg.body = raw + body_off;
        msg.body_length = static_cast<uint32_t>(raw_len - body_off);
    }
    EXPECT_EQ(host_msg_data(&msg), raw);
    EXPECT_EQ(host_msg_size(&msg), raw_len);
    EXPECT_EQ(host_msg_body(&msg), raw + body_off);
    EXPECT_EQ(host_msg_body_len(&msg), raw_len - body_off);
    if (record_layout()) {
        // The header scan ran once: one cell handed to the host, read back afterwards.
        EXPECT_EQ(count_calls("set_user_data"), 1u);
        ASSERT_NE(msg.user_data, nullptr);
        EXPECT_EQ(*static_cast<uint64_t *>(msg.user_data), body_off);
        EXPECT_EQ(count_calls("body"), 0u);
        host_body_offset_release(&msg);
        EXPECT_EQ(msg.user_data, nullptr);
        // The second call is the release storing null, so the handle no longer points at the cell.
        EXPECT_EQ(count_calls("set_user_data"), 2u);
    } else {
        EXPECT_EQ(count_calls("message_record"), 0u);
        EXPECT_EQ(count_calls("body"), 2u);  // body, and again for the length's null test
        host_body_offset_release(&msg);
        // The version 11 layout has no user data slots, so a release has nothing to look up.
        EXPECT_EQ(count_calls("get_user_data"), 0u);
    }
}

// Size and body length must be 0 whenever the pointer is null. Otherwise the 40 left in the record
// would have a caller read 40 bytes from a null pointer.
TEST_P(HostAdapters, AbsentMessageIsEmpty) {
    if (record_layout()) {
        struct Case {
            bool no_record;
            const char *data;
            uint64_t size;
        } cases[] = {{true, nullptr, 0}, {false, nullptr, 40}};
        for (const Case &c : cases) {
            msg.no_record = c.no_record;
            msg.record.data = c.data;
            msg.record.size = c.size;
            EXPECT_EQ(host_msg_data(&msg), nullptr);
            EXPECT_EQ(host_msg_size(&msg), 0u);
            EXPECT_EQ(host_msg_body(&msg), nullptr);
            EXPECT_EQ(host_msg_body_len(&msg), 0u);
            EXPECT_EQ(msg.user_data, nullptr);  // nothing cached for a missing message
        }
    } else {
        // Null data or body with a size still set: empty.
        msg.data = nullptr;
        msg.size = 40;
        msg.body = nullptr;
        msg.body_length = 30;
        EXPECT_EQ(host_msg_data(&msg), nullptr);
        EXPECT_EQ(host_msg_size(&msg), 0u);
        EXPECT_EQ(host_msg_body(&msg), nullptr);
        EXPECT_EQ(host_msg_body_len(&msg), 0u);
    }
}

// Versions 11 and 12 get the same record filled in, which shows that the adapter leaves it alone
// there and answers no edits without calling a slot.
TEST_P(HostAdapters, HeaderEdits) {
    static const host_header_edit_t edits[2] = {{"X-One: 1", 8, HOST_HEADER_EDIT_INSERT_TOP},
                                                {"X-Two: 2", 8, HOST_HEADER_EDIT_REPLACE}};
    msg.record.data = "A: b\n\nc";
    msg.record.size = 7;
    msg.record.header_edits = edits;
    msg.record.header_edit_count = 2;
    // Both outputs start with values that are not a valid answer, so an adapter that leaves them
    // unwritten fails the checks.
    const host_header_edit_t *got = reinterpret_cast<const host_header_edit_t *>(1);
    uint32_t count = 99;
    host_msg_header_edits(&msg, &got, &count);
    if (record_layout()) {
        // The host's array is passed on by address, so it is valid only as long as the host keeps
        // it.
        EXPECT_EQ(got, edits);
        EXPECT_EQ(count, 2u);
        // A count without an array is no edit at all.
        msg.record.header_edits = nullptr;
        host_msg_header_edits(&msg, &got, &count);
        EXPECT_EQ(got, nullptr);
        EXPECT_EQ(count, 0u);
        msg.no_record = true;
        // The previous call left 0 here; a new nonzero value proves that the null record path
        // writes the count too.
        count = 5;
        host_msg_header_edits(&msg, &got, &count);
        EXPECT_EQ(got, nullptr);
        EXPECT_EQ(count, 0u);
    } else {
        EXPECT_EQ(got, nullptr);
        EXPECT_EQ(count, 0u);
        EXPECT_TRUE(fake_host::calls().empty());
    }
    host_msg_header_edits(&msg, nullptr, nullptr);  // outputs are optional
}

// The loop the scoring road runs over the host's KV data.
std::vector<std::pair<std::string, std::string>> read_kv(void *kv) {
    // Calls begin, done, next and free in the order a caller must use. The three outputs are
    // uninitialised, so next has to write all of them, and begin may return null, so done and free
    // have to accept a null iterator.
    std::vector<std::pair<std::string, std::string>> out;
    void *it = host_kv_iter_begin(kv);
    // Any nonzero answer ends the loop. For a null iterator done must therefore not answer 0, or
    // the loop would not stop.
    while (host_kv_iter_done(it) == 0) {
        const char *key;
        const char *value;
        uint32_t length;
        host_kv_iter_next(it, &key, &value, &length);
        out.emplace_back(key, std::string(value, length));
    }
    host_kv_iter_free(it);
    return out;
}

TEST_P(HostAdapters, KvDataOnlyInVersion14) {
    FakeKv kv;
    // The length 3 keeps the null byte inside the value; treating it as a C string would cut it to
    // "t".
    kv.pairs = {{"one", "1"}, {"two", std::string("t\0o", 3)}};
    auto got = read_kv(&kv);
    // The length is shorter than the text, so "val" must arrive and not "value".
    host_kv_add(&kv, "k", "value", 3);
    if (version() == 14) {
        EXPECT_EQ(got, kv.pairs);
        ASSERT_EQ(kv.added.size(), 1u);
        EXPECT_EQ(kv.added[0].first, "k");
        EXPECT_EQ(kv.added[0].second, "val");
        EXPECT_EQ(count_calls("kv_iter_free"), 1u);
    } else {
        EXPECT_TRUE(got.empty());
        EXPECT_TRUE(kv.added.empty());
        EXPECT_TRUE(fake_host::calls().empty());
        // A non-null iterator must not matter in a version without KV slots: done still answers 1,
        // and next still clears all three outputs.
        int dummy = 0;
        EXPECT_EQ(host_kv_iter_done(&dummy), 1);
        const char *key = "x";
        const char *value = "y";
        uint32_t length = 9;
        host_kv_iter_next(&dummy, &key, &value, &length);
        EXPECT_EQ(key, nullptr);
        EXPECT_EQ(value, nullptr);
        EXPECT_EQ(length, 0u);
    }
}

TEST_P(HostAdapters, ReleaseCallsDoNothing) {
    // Neither a string literal nor an array inside msg is heap memory, so these calls may not free
    // what they are given.
    host_msg_data_release("x");
    host_env_rcpts_release(msg.rcpts);
    EXPECT_TRUE(fake_host::calls().empty());
}

// For the versions whose body start is computed by the engine and cached in the host's user data
// cell. cell() picks the accessor that belongs to the booted version, since the other one answers
// null.
class RecordBody : public ::testing::TestWithParam<int> {
  protected:
    void SetUp() override { boot(GetParam()); }
    void TearDown() override { host_body_offset_release(&msg); }
    uint64_t *cell() { return GetParam() == 13 ? host_body_offset_v13(&msg) : host_body_offset_v14(&msg); }
    FakeMessage msg;
};

INSTANTIATE_TEST_SUITE_P(Versions, RecordBody, ::testing::Values(13, 14));

TEST_P(RecordBody, TheCellIsMadeOnceAndReadBack) {
    static const char raw[] = "From x\nA: 1\n\nB";
    msg.record.data = raw;
    msg.record.size = sizeof raw - 1;
    uint64_t *first = cell();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(*first, 13u);
    EXPECT_EQ(cell(), first);
    EXPECT_EQ(host_msg_body(&msg), raw + 13);
    EXPECT_EQ(host_msg_body_len(&msg), 1u);
    EXPECT_EQ(count_calls("set_user_data"), 1u);
    // Four accesses, four reads: two through cell(), one for the body and one for its length. The
    // pointer is fetched from the host each time and not remembered.
    EXPECT_EQ(count_calls("get_user_data"), 4u);
}

// An offset of 5000 cannot belong to a 10-byte message, so it has to be dropped. The scan gives 5
// + 1 = 6, which leaves 4 bytes of body.
TEST_P(RecordBody, CachedOffsetBeyondTheMessageIsRecomputed) {
    // The handle now carries a shorter record than the one the cell was made for.
    auto *stale = static_cast<uint64_t *>(std::malloc(sizeof(uint64_t)));
    ASSERT_NE(stale, nullptr);
    *stale = 5000;
    // The handle takes over the cell from here; the test does not free it, and TearDown releases
    // it like one the engine made.
    msg.user_data = stale;
    static const char raw[] = "A: 1\n\nbody";
    msg.record.data = raw;
    msg.record.size = sizeof raw - 1;
    EXPECT_EQ(host_msg_body(&msg), raw + 6);
    EXPECT_EQ(host_msg_body_len(&msg), 4u);
    // The new offset is written into the existing cell, so the host's pointer stays valid.
    EXPECT_EQ(*stale, 6u);
    EXPECT_EQ(count_calls("set_user_data"), 0u);  // the host's cell was reused
}

TEST_P(RecordBody, NoBlankLineAfterTheHeaders) {
    struct Case {
        const char *raw;
        uint64_t body_off;
    } cases[] = {
        {"Subject: hi\nX-A: 1\n", 19},                   // headers to the end: an empty body
        {"Subject: hi\nnot a header line\nrest\n", 12},  // the first non-header line starts the body
        {"Subject: hi\nX-A: 1", 12},  // an unterminated last header ends the scan at its start
        {"", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.raw);
        // Needed between cases because a cached offset that still fits is reused. The first case
        // caches 19, which lies inside the 35 bytes of the second, so its body would start at 19
        // instead of 12.
        host_body_offset_release(&msg);
        msg.record.data = c.raw;
        msg.record.size = std::strlen(c.raw);
        const char *expected = vq_message_body_start(c.raw, std::strlen(c.raw));
        // The scanner may answer null when it finds no body start. The expected offset is then
        // checked through the adapters below alone.
        if (expected) {
            EXPECT_EQ(static_cast<uint64_t>(expected - c.raw), c.body_off);
        }
        // Even an empty body has a non-null pointer: for the first case it is the end of the data,
        // with length 0.
        EXPECT_EQ(host_msg_body(&msg), c.raw + c.body_off);
        EXPECT_EQ(host_msg_body_len(&msg), msg.record.size - c.body_off);
    }
}

// Version 13 loses the reading slot and version 14 the writing slot, so both halves of the pair
// are tried. One missing slot is enough to turn caching off, and the body is then found by a scan
// on each call.
TEST_P(RecordBody, WithoutUserDataSlotsNothingIsCached) {
    static const char raw[] = "A: 1\n\nbody";
    msg.record.data = raw;
    msg.record.size = sizeof raw - 1;
    if (GetParam() == 13) {
        host_sdi_v13_t t = services_v13();
        t.get_user_data = nullptr;
        ASSERT_EQ(TARVIK_BOOT_SDI(13, &t), 13);
    } else {
        host_sdi_v14_t t = services_v14();
        t.set_user_data = nullptr;
        ASSERT_EQ(TARVIK_BOOT_SDI(14, &t), 14);
    }
    fake_host::reset();
    EXPECT_EQ(cell(), nullptr);
    EXPECT_EQ(host_msg_body(&msg), raw + 6);
    EXPECT_EQ(host_msg_body_len(&msg), 4u);
    EXPECT_EQ(msg.user_data, nullptr);
    host_body_offset_release(&msg);
    // The slot that is still present is not called either, since a cell that can be written but
    // not read back, or the reverse, is of no use.
    EXPECT_EQ(count_calls("set_user_data") + count_calls("get_user_data"), 0u);
}

// Asking through the accessor of the other layout must answer null without calling a slot, even
// though the message has a valid record.
TEST_P(RecordBody, OnlyTheCopyOfTheVersionInForceIsRead) {
    static const char raw[] = "A: 1\n\nbody";
    msg.record.data = raw;
    msg.record.size = sizeof raw - 1;
    uint64_t *other = GetParam() == 13 ? host_body_offset_v14(&msg) : host_body_offset_v13(&msg);
    EXPECT_EQ(other, nullptr);
    EXPECT_TRUE(fake_host::calls().empty());
}

// The release reads the handle once, finds null and stops, so it does not write a null back.
TEST_P(RecordBody, ReleaseWithoutACellDoesNothing) {
    host_body_offset_release(&msg);
    EXPECT_EQ(count_calls("get_user_data"), 1u);
    EXPECT_EQ(count_calls("set_user_data"), 0u);
}

// Every slot null: each adapter answers its fallback and calls nothing.
class NullSlots : public ::testing::TestWithParam<int> {};

INSTANTIATE_TEST_SUITE_P(Versions, NullSlots, ::testing::Values(11, 12, 13, 14));

TEST_P(NullSlots, EveryAdapterFallsBack) {
    // A null table is a valid boot: the version is accepted and all its slots count as empty.
    ASSERT_EQ(TARVIK_BOOT_SDI(GetParam(), nullptr), GetParam());
    FakeMessage msg;
    // A complete record is supplied, so the empty answers below come from the missing slots and
    // not from an empty message.
    msg.record.data = "A: 1\n\nx";
    msg.record.size = 7;
    int env = 0;
    FakeKv kv;
    EXPECT_EQ(host_env_present(&msg), 0);
    EXPECT_EQ(host_env_set(&msg, &env), 0);
    EXPECT_EQ(host_env_client_name(&msg), nullptr);
    EXPECT_EQ(host_env_client_addr(&msg), nullptr);
    // The one fallback here that is neither 0 nor null: without a slot the family is taken to be
    // IPv4.
    EXPECT_EQ(host_env_family(&msg), HOST_AF_INET);
    EXPECT_EQ(host_env_helo(&msg), nullptr);
    EXPECT_EQ(host_env_mail_from(&msg), nullptr);
    EXPECT_EQ(host_env_rcpts(&msg), nullptr);
    EXPECT_EQ(host_env_rcpt_count(&msg), 0);
    EXPECT_EQ(host_msg_data(&msg), nullptr);
    EXPECT_EQ(host_msg_size(&msg), 0u);
    EXPECT_EQ(host_msg_body(&msg), nullptr);
    EXPECT_EQ(host_msg_body_len(&msg), 0u);
    const host_header_edit_t *edits = reinterpret_cast<const host_header_edit_t *>(1);
    uint32_t count = 3;
    host_msg_header_edits(&msg, &edits, &count);
    EXPECT_EQ(edits, nullptr);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(host_body_offset_v13(&msg), nullptr);
    EXPECT_EQ(host_body_offset_v14(&msg), nullptr);
    host_body_offset_release(&msg);
    EXPECT_TRUE(read_kv(&kv).empty());
    host_kv_add(&kv, "k", "v", 1);
    EXPECT_TRUE(kv.added.empty());
    EXPECT_EQ(msg.user_data, nullptr);
}

// Version 14 with KV slots partly empty: the loop still ends and reads nothing.
TEST(HostAdaptersKv, PartlyEmptyKvSlots) {
    host_sdi_v14_t t = services_v14();
    // With nothing to ask, done has to answer nonzero at once; a 0 would keep read_kv in its loop.
    t.kv_iter_done = nullptr;
    ASSERT_EQ(TARVIK_BOOT_SDI(14, &t), 14);
    FakeKv kv;
    kv.pairs = {{"one", "1"}};
    EXPECT_TRUE(read_kv(&kv).empty());

    t = services_v14();
    t.kv_iter_next = nullptr;
    ASSERT_EQ(TARVIK_BOOT_SDI(14, &t), 14);
    // The steps are called one by one instead of through read_kv, to look at what next writes when
    // its slot is empty.
    void *it = host_kv_iter_begin(&kv);
    ASSERT_NE(it, nullptr);
    const char *key = "x";
    const char *value = "y";
    uint32_t length = 4;
    host_kv_iter_next(it, &key, &value, &length);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(length, 0u);
    // The begin slot allocated this iterator, so it is freed although no pair was read.
    host_kv_iter_free(it);

    t = services_v14();
    t.kv_iter_begin = nullptr;
    ASSERT_EQ(TARVIK_BOOT_SDI(14, &t), 14);
    // Drops the calls recorded by the two parts above, so the empty list below speaks for this
    // part alone.
    fake_host::reset();
    EXPECT_TRUE(read_kv(&kv).empty());
    EXPECT_TRUE(fake_host::calls().empty());  // no iterator: done, next and free are not called
}

}  // namespace
