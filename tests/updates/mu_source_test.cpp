// Update sources and listeners: registration rules, handles, removal before and after the
// loader's snapshot and after its teardown, the listing, and the call order of one file.
#include "updates/mu_source.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/vq_strbuf.h"
#include "tests/config/cfe_support.h"
#include "updates/hs_loader.h"

using namespace cfe_test;

namespace {

// Shared by the recording callbacks, which append one line per call, so comparing it with a list
// checks both the calls and their order. SetUp empties it.
std::vector<std::string> g_calls;

// Its body does not matter to these tests: it fills the first slot of kWholeFile, and that slot
// being set or null is what separates a whole-file source from a streaming one at registration.
int decode_cb(void *, const char *, size_t, vq_strbuilder *, char *, size_t) {
    return 0;
}
const mu_source_ops kWholeFile{decode_cb, nullptr, nullptr, nullptr, nullptr};
const mu_source_ops kStreaming{nullptr, nullptr, nullptr, nullptr, nullptr};

// The user pointers in these tests are the strings kA, kB and kC, so a log line starts with the
// listener's letter; a null user shows as "?".
std::string who(void *user) {
    return user ? static_cast<const char *>(user) : "?";
}

int rec_receive(void *user, const char *extension, int index, const char *data, size_t length, char *, size_t) {
    g_calls.push_back(who(user) + " receive " + extension + " " + std::to_string(index) + " " +
                      std::string(data, length));
    return 0;
}
// Hands the user pointer back as the per-file state, so that rec_entry can show whether the state
// set here reaches later calls.
int rec_begin(void *user, int index, char *, size_t, void **state) {
    g_calls.push_back(who(user) + " begin " + std::to_string(index));
    *state = user;
    return 0;
}
// Logs the text, then the matching flag, then "state" if a non-null state came through: "A entry
// one 1 state".
int rec_entry(void *user, int, const char *data, size_t length, int matching, char *, size_t, void *state) {
    g_calls.push_back(who(user) + " entry " + std::string(data, length) + " " + std::to_string(matching) +
                      (state ? " state" : ""));
    return 0;
}
// The first number is the failed flag, the second the matching flag, so "A end 1 0" is a failed
// end of a file that did not match.
int rec_end(void *user, int, int failed, int matching, char *, size_t, void *) {
    g_calls.push_back(who(user) + " end " + std::to_string(failed) + " " + std::to_string(matching));
    return 0;
}
int failing_entry(void *user, int, const char *, size_t, int, char *error, size_t size, void *) {
    g_calls.push_back(who(user) + " entry failed");
    snprintf(error, size, "bad entry");
    return 1;
}
// Puts the listener's name into the error text, so a test can tell whose message survived when
// several ends run.
int failing_end(void *user, int, int failed, int, char *error, size_t size, void *) {
    g_calls.push_back(who(user) + " end failed " + std::to_string(failed));
    snprintf(error, size, "end of %s", who(user).c_str());
    return 1;
}

// Slots are receive, begin, entry and end. The three records cover a listener that wants only the
// joined content, one that wants only the pieces, and one that takes both.
const mu_listener_ops kReceiveOnly{rec_receive, nullptr, nullptr, nullptr};
const mu_listener_ops kStream{nullptr, rec_begin, rec_entry, rec_end};
const mu_listener_ops kAll{rec_receive, rec_begin, rec_entry, rec_end};

// Writable arrays because the user argument is a plain void pointer; their addresses also serve as
// identities when a source's user field is compared.
char kA[] = "A", kB[] = "B", kC[] = "C";

// The registry and the loader state outlive a single test, so each test has to hand them back
// empty.
class MuSource : public ::testing::Test {
  protected:
    void SetUp() override {
        capture_logs();
        g_calls.clear();
    }
    void TearDown() override {
        // Teardown comes before the capture stops, because it logs a warning for a source that
        // still has listeners.
        mu_registry_teardown(hs_loader_get());
        stop_capture();
    }
    static mu_listener_handle add(const char *source, const mu_listener_ops *ops, void *user) {
        mu_listener_handle h{};
        EXPECT_EQ(mu_add_listener(source, ops, user, &h), 0) << source;
        return h;
    }
    // Lists the listeners in array order, which is also how the removal tests see a reordering. An
    // unknown source gives an empty list, just like a source without listeners.
    static std::vector<std::string> users_of(const char *name) {
        std::vector<std::string> out;
        mu_source *s = mu_source_find(name);
        for (uint32_t i = 0; s && i < s->listener_count; ++i) out.push_back(who(s->listeners[i]->user));
        return out;
    }
};

TEST_F(MuSource, NewSourceHasTheInitialValues) {
    mu_add_source("signatures", "hs2", "hs2.z.aes", MU_KIND_SIGNATURE, nullptr, nullptr, kA);
    mu_source *s = mu_source_find("signatures");
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->server_directory, "hs2");
    EXPECT_STREQ(s->extension, "hs2.z.aes");
    EXPECT_EQ(s->kind, 1u);
    EXPECT_EQ(s->ops, nullptr);
    EXPECT_EQ(s->user, kA);
    EXPECT_EQ(s->major_serial, 0u);
    EXPECT_EQ(s->minor_serial, 0u);
    EXPECT_EQ(s->caught_up, 0);
    EXPECT_EQ(s->checksum_files, 0);
    EXPECT_EQ(s->complete_interval, -1);
    EXPECT_EQ(s->base_interval, 0u);
    EXPECT_EQ(s->listener_count, 0u);
    EXPECT_EQ(s->type_switch, 0);
    EXPECT_EQ(s->safe_timer, 0);
    EXPECT_EQ(s->recovery_timer, 0);
    EXPECT_EQ(s->state, 1);
    ASSERT_NE(s->raw, nullptr);
    // Both buffers are reserved at registration with at least 131072 bytes (128 KiB); a larger
    // capacity is accepted.
    EXPECT_GE(s->raw->capacity, 131072u);
    EXPECT_GE(s->decoded->capacity, 131072u);
    // Names must match in full; a prefix of a registered name finds nothing.
    EXPECT_EQ(mu_source_find("signature"), nullptr);
}

TEST_F(MuSource, ListenersMustFitTheSourcesDecoder) {
    // The three sources differ in their operations record: none at all, one with a decode
    // function, and one whose decode slot is null.
    mu_add_source("signatures", "hs2", "hs2.z.aes", 1, nullptr, nullptr, nullptr);
    mu_add_source("signature meta-data-fsl", "fsl", "fsl", 2, &kWholeFile, nullptr, nullptr);
    mu_add_source("streamed", "st", "st", 3, &kStreaming, nullptr, nullptr);
    mu_listener_handle h{};
    // No operations record: any listener.
    EXPECT_EQ(mu_add_listener("signatures", &kReceiveOnly, kA, &h), 0);
    // A real handle has a non-zero slot; a refused registration leaves the slot at 0, as the empty
    // registry test shows.
    EXPECT_NE(h.slot, 0u);
    EXPECT_EQ(mu_add_listener("signatures", &kStream, kB, &h), 0);
    // A whole-file decoder needs receive; a streaming decoder must not get it.
    EXPECT_EQ(mu_add_listener("signature meta-data-fsl", &kStream, kA, &h), 1);
    EXPECT_EQ(mu_add_listener("signature meta-data-fsl", &kReceiveOnly, kA, &h), 0);
    // kAll is refused although it has the streaming functions too: the presence of receive alone
    // rules it out.
    EXPECT_EQ(mu_add_listener("streamed", &kAll, kA, &h), 1);
    EXPECT_EQ(mu_add_listener("streamed", &kStream, kA, &h), 0);
    EXPECT_EQ(mu_add_listener("streamed", nullptr, kA, &h), 1);
    EXPECT_EQ(mu_add_listener("missing", &kAll, kA, &h), 1);
    // The refused kStream registration left nothing behind in the listener list.
    EXPECT_EQ(users_of("signature meta-data-fsl"), std::vector<std::string>{"A"});
}

TEST_F(MuSource, EmptyRegistryRefusesListeners) {
    mu_listener_handle h{};
    EXPECT_EQ(mu_add_listener("signatures", &kAll, kA, &h), 1);
    EXPECT_EQ(h.slot, 0u);
}

TEST_F(MuSource, RemovingTwiceAfterTheSnapshotFailsTheSecondTime) {
    mu_add_source("signatures", "hs2", "hs2.z.aes", 1, nullptr, nullptr, nullptr);
    mu_listener_handle h = add("signatures", &kAll, kA);
    // The snapshot sets loader_initialised. From then on the result tells the truth about the
    // handle: 0 for a listener that was removed, 1 for a handle that names none.
    mu_registry_snapshot(hs_loader_get());
    EXPECT_TRUE(hs_loader_state()->loader_initialised.load());
    EXPECT_EQ(mu_remove_listener(h), 0);
    EXPECT_EQ(mu_remove_listener(h), 1);
    EXPECT_EQ(mu_remove_listener(mu_listener_handle{}), 1);
    // A slot number that was not handed out must be refused, not used as an index.
    EXPECT_EQ(mu_remove_listener(mu_listener_handle{999999, 1}), 1);
    EXPECT_TRUE(users_of("signatures").empty());
}

TEST_F(MuSource, RemovalBeforeTheSnapshotReallyRemoves) {
    mu_add_source("signatures", "hs2", "hs2.z.aes", 1, nullptr, nullptr, nullptr);
    mu_listener_handle a = add("signatures", &kAll, kA);
    add("signatures", &kAll, kB);
    EXPECT_EQ(mu_remove_listener(a), 0);
    EXPECT_EQ(users_of("signatures"), std::vector<std::string>{"B"});
    // Still 0 before the loader is up, though nothing is left to remove.
    EXPECT_EQ(mu_remove_listener(a), 0);
    mu_registry_snapshot(hs_loader_get());
    // The same dead handle gave 0 a moment ago; the snapshot in between changes the answer, not
    // the listener.
    EXPECT_EQ(mu_remove_listener(a), 1);
    // A file reaches only the listener that stayed.
    mu_file f;
    // Begin followed directly by end, with no entry and no receive, is a valid sequence for a
    // file.
    ASSERT_EQ(mu_file_begin(&f, mu_source_find("signatures"), 0, 0, nullptr, 0), 0);
    ASSERT_EQ(mu_file_end(&f, 0, nullptr, 0), 0);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"B begin 0", "B end 0 0"}));
}

TEST_F(MuSource, RemovingTheFirstOfThreeMovesTheLastIntoItsPlace) {
    mu_add_source("signatures", "hs2", "hs2.z.aes", 1, nullptr, nullptr, nullptr);
    mu_listener_handle a = add("signatures", &kAll, kA);
    mu_listener_handle b = add("signatures", &kAll, kB);
    mu_listener_handle c = add("signatures", &kAll, kC);
    mu_registry_snapshot(hs_loader_get());
    EXPECT_EQ(mu_remove_listener(a), 0);
    // Removal fills the gap with the last element, so A, B, C becomes C, B. Registration order,
    // and with it the call order, is not kept.
    EXPECT_EQ(users_of("signatures"), (std::vector<std::string>{"C", "B"}));
    // C has moved to another position, yet its old handle still works, so a handle must not depend
    // on the array index.
    EXPECT_EQ(mu_remove_listener(c), 0);
    EXPECT_EQ(mu_remove_listener(b), 0);
    // Removing the last listener also drops the array itself, leaving a null pointer.
    EXPECT_EQ(mu_source_find("signatures")->listeners, nullptr);
}

TEST_F(MuSource, TeardownWarnsFreesListenersAndLeavesDeadHandles) {
    mu_add_source("signatures", "hs2", "hs2.z.aes", 1, nullptr, nullptr, nullptr);
    mu_listener_handle h = add("signatures", &kAll, kA);
    mu_registry_snapshot(hs_loader_get());
    mu_registry_teardown(hs_loader_get());
    // Filtering by code keeps unrelated log lines out of the count: one source with a listener
    // gives one warning.
    auto warnings = lines_with_code(2161);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].text, "Source signatures still has listeners present, not removing them.");
    EXPECT_EQ(warnings[0].level, HOST_LOG_WARNING);
    EXPECT_EQ(warnings[0].facility, "MICROUPDATE");
    EXPECT_FALSE(hs_loader_state()->loader_initialised.load());
    // Both lists must be empty, the registry's own and the loader's copy, or the copy would keep
    // pointing at sources that are gone.
    EXPECT_EQ(mu_source_count(), 0u);
    EXPECT_EQ(hs_loader_get()->source_count, 0u);
    // The listener is gone: its handle is recognised as dead without touching it.
    EXPECT_EQ(mu_remove_listener(h), 0);
    // A new listener may reuse the slot; the old handle still names nothing.
    mu_add_source("signatures", "hs2", "hs2.z.aes", 1, nullptr, nullptr, nullptr);
    mu_listener_handle again = add("signatures", &kAll, kB);
    // This 0 would be returned either way, so the check of the list below is what proves that B
    // was not removed through the old handle.
    EXPECT_EQ(mu_remove_listener(h), 0);
    EXPECT_EQ(users_of("signatures"), std::vector<std::string>{"B"});
    EXPECT_EQ(mu_remove_listener(again), 0);
    EXPECT_TRUE(users_of("signatures").empty());
}

TEST_F(MuSource, RedefiningASourceReplacesItInPlace) {
    mu_add_source("signature meta-data-fsl", "fsl", "fsl", 2, &kWholeFile, nullptr, kA);
    mu_add_source("other", "o", "o", 3, nullptr, nullptr, nullptr);
    mu_source *s = mu_source_find("signature meta-data-fsl");
    // Non-zero serials stand for progress already made; redefining the source must not reset them
    // to their initial 0.
    s->major_serial = 412;
    s->minor_serial = 413;
    mu_add_source("signature meta-data-fsl", "fsl2", "fsl3", 3, nullptr, nullptr, kB);
    EXPECT_EQ(mu_source_count(), 2u);
    // The object is updated where it stands, so pointers to it that were taken earlier stay valid.
    EXPECT_EQ(mu_source_find("signature meta-data-fsl"), s);
    EXPECT_STREQ(s->server_directory, "fsl2");
    EXPECT_STREQ(s->extension, "fsl3");
    EXPECT_EQ(s->kind, 3u);
    EXPECT_EQ(s->ops, nullptr);
    EXPECT_EQ(s->user, kB);
    EXPECT_EQ(s->major_serial, 412u);
    EXPECT_EQ(s->minor_serial, 413u);
}

// The strings are released first, since their pointers live in the arrays. A null entry ends both
// string arrays; the arrays exist even for an empty listing and must be freed then too.
void free_list(char **names, char **extensions, uint32_t *majors, uint32_t *minors) {
    for (size_t i = 0; names[i]; ++i) free(names[i]);
    for (size_t i = 0; extensions[i]; ++i) free(extensions[i]);
    free(names);
    free(extensions);
    free(majors);
    free(minors);
}

TEST_F(MuSource, ListingOnlyOnceTheSourcesAreReady) {
    mu_add_source("signatures", "hs2", "hs2.z.aes", 1, nullptr, nullptr, nullptr);
    mu_add_source("signature categories", "cats", "cats", 3, nullptr, nullptr, nullptr);
    char **names, **extensions;
    uint32_t *majors, *minors;
    // Before the sources are ready the call still succeeds, with four arrays that hold just their
    // end entries.
    ASSERT_EQ(mu_source_list(&names, &extensions, &majors, &minors), 0);
    EXPECT_EQ(names[0], nullptr);
    EXPECT_EQ(extensions[0], nullptr);
    EXPECT_EQ(majors[0], 0u);
    EXPECT_EQ(minors[0], 0u);
    free_list(names, extensions, majors, minors);

    mu_registry_snapshot(hs_loader_get());
    // Serials changed after the snapshot must appear in the listing, so it has to report current
    // values and not those from the time of the snapshot.
    mu_source_find("signatures")->major_serial = 8123;
    mu_source_find("signatures")->minor_serial = 8131;
    // The test raises this flag by hand; it is the one that opens the listing.
    hs_loader_state()->sources_ready.store(true);
    ASSERT_EQ(mu_source_list(&names, &extensions, &majors, &minors), 0);
    ASSERT_NE(names[0], nullptr);
    EXPECT_STREQ(names[0], "signatures");
    EXPECT_STREQ(extensions[0], "hs2.z.aes");
    EXPECT_EQ(majors[0], 8123u);
    EXPECT_EQ(minors[0], 8131u);
    EXPECT_STREQ(names[1], "signature categories");
    EXPECT_STREQ(extensions[1], "cats");
    EXPECT_EQ(names[2], nullptr);
    EXPECT_EQ(majors[2], 0u);
    free_list(names, extensions, majors, minors);

    // Teardown clears the ready flag, so the listing is empty again. The fixture then tears down a
    // second time, which must work on an empty registry.
    mu_registry_teardown(hs_loader_get());
    EXPECT_FALSE(hs_loader_state()->sources_ready.load());
    ASSERT_EQ(mu_source_list(&names, &extensions, &majors, &minors), 0);
    EXPECT_EQ(names[0], nullptr);
    free_list(names, extensions, majors, minors);
}

TEST_F(MuSource, SnapshotLeavesLaterSourcesOutOfTheCopy) {
    mu_add_source("first", "a", "a", 3, nullptr, nullptr, nullptr);
    mu_registry_snapshot(hs_loader_get());
    mu_add_source("later", "b", "b", 3, nullptr, nullptr, nullptr);
    // The loader keeps the set it had at the snapshot, while the registry goes on growing: 1
    // against 2 here.
    EXPECT_EQ(hs_loader_get()->source_count, 1u);
    EXPECT_EQ(mu_source_count(), 2u);
    EXPECT_STREQ(hs_loader_get()->sources[0]->name, "first");
}

TEST_F(MuSource, OneFileReachesThreeListenersInOrder) {
    mu_add_source("signatures", "hs2", "hs2.z.aes", 1, nullptr, nullptr, nullptr);
    add("signatures", &kStream, kA);
    add("signatures", &kAll, kB);
    add("signatures", &kReceiveOnly, kC);
    mu_file f;
    mu_source *s = mu_source_find("signatures");
    ASSERT_EQ(mu_file_begin(&f, s, 1, 1, nullptr, 0), 0);
    ASSERT_EQ(mu_file_entry(&f, "one", 3, nullptr, 0), 0);
    ASSERT_EQ(mu_file_entry(&f, "two", 3, nullptr, 0), 0);
    // Receive gets the entries joined, "one" and "two" as "onetwo", and so must follow the last
    // entry. A is passed over because it has no receive function.
    ASSERT_EQ(mu_file_receive(&f, nullptr, 0), 0);
    ASSERT_EQ(mu_file_end(&f, 0, nullptr, 0), 0);
    // Each step goes through the listeners in registration order before the next step starts. C,
    // with receive only, gets no begin, entry or end.
    std::vector<std::string> want{
        "A begin 1",          "B begin 1",           "A entry one 1 state", "B entry one 1 state",
        "A entry two 1 state", "B entry two 1 state", "B receive hs2.z.aes 1 onetwo",
        "C receive hs2.z.aes 1 onetwo", "A end 0 1", "B end 0 1"};
    EXPECT_EQ(g_calls, want);
    // The end empties the joined content, so the next file of this source does not start with
    // "onetwo".
    EXPECT_EQ(s->decoded->len, 0u);
}

TEST_F(MuSource, ReceiveIsSkippedForEmptyContentAndFailuresStopThePiece) {
    mu_add_source("signatures", "hs2", "hs2.z.aes", 1, nullptr, nullptr, nullptr);
    // Begin succeeds, but entry and end fail, so A can break a piece and later the end of the
    // file.
    const mu_listener_ops failing{rec_receive, rec_begin, failing_entry, failing_end};
    add("signatures", &failing, kA);
    add("signatures", &kAll, kB);
    mu_file f;
    char error[64] = "";
    ASSERT_EQ(mu_file_begin(&f, mu_source_find("signatures"), 0, 0, error, sizeof error), 0);
    // A fails first, so B is not offered the piece and "x" is not added to the content. That is
    // why the receive below succeeds without calling anyone.
    EXPECT_EQ(mu_file_entry(&f, "x", 1, error, sizeof error), 1);
    EXPECT_STREQ(error, "bad entry");
    EXPECT_EQ(mu_file_receive(&f, error, sizeof error), 0);
    // Every end is called; the first failure's text is kept.
    EXPECT_EQ(mu_file_end(&f, 1, error, sizeof error), 1);
    EXPECT_STREQ(error, "end of A");
    std::vector<std::string> want{"A begin 0", "B begin 0", "A entry failed", "A end failed 1", "B end 1 0"};
    EXPECT_EQ(g_calls, want);
}

TEST_F(MuSource, ListenerRemovedDuringAFileGetsOnlyAFailedEnd) {
    mu_add_source("signatures", "hs2", "hs2.z.aes", 1, nullptr, nullptr, nullptr);
    mu_listener_handle a = add("signatures", &kAll, kA);
    add("signatures", &kAll, kB);
    mu_registry_snapshot(hs_loader_get());
    mu_file f;
    ASSERT_EQ(mu_file_begin(&f, mu_source_find("signatures"), 0, 0, nullptr, 0), 0);
    ASSERT_EQ(mu_file_entry(&f, "1", 1, nullptr, 0), 0);
    // The removal counts at once, so a second one fails, although A has begun this file and is
    // still owed its end.
    EXPECT_EQ(mu_remove_listener(a), 0);
    EXPECT_EQ(mu_remove_listener(a), 1);
    ASSERT_EQ(mu_file_entry(&f, "2", 1, nullptr, 0), 0);
    ASSERT_EQ(mu_file_receive(&f, nullptr, 0), 0);
    // The file itself succeeds, so B gets failed 0. A gets failed 1, because it missed the entry
    // "2" and must not treat what it saw as complete.
    ASSERT_EQ(mu_file_end(&f, 0, nullptr, 0), 0);
    std::vector<std::string> want{"A begin 0",       "B begin 0",          "A entry 1 0 state", "B entry 1 0 state",
                                  "B entry 2 0 state", "B receive hs2.z.aes 0 12", "A end 1 0",      "B end 0 0"};
    EXPECT_EQ(g_calls, want);
    EXPECT_EQ(users_of("signatures"), std::vector<std::string>{"B"});
}

// The arguments are the kind, network or disk, and success or failure. Kinds 0 and 4 lie just
// outside the known range of 1 to 3 and give null, so a caller has to check before using the name.
TEST_F(MuSource, CounterNamesPerKind) {
    EXPECT_STREQ(mu_kind_counter(1, true, true), "successful complete signature micro-update downloads from network");
    EXPECT_STREQ(mu_kind_counter(1, true, false), "failed complete signature micro-update downloads from network");
    EXPECT_STREQ(mu_kind_counter(1, false, true), "successful complete signature micro-update downloads from disk");
    EXPECT_STREQ(mu_kind_counter(1, false, false), "failed complete signature micro-update downloads from disk");
    EXPECT_STREQ(mu_kind_counter(2, true, true), "successful sig-gen micro-update file downloads from network");
    EXPECT_STREQ(mu_kind_counter(2, false, false), "failed sig-gen micro-update file downloads from disk");
    EXPECT_STREQ(mu_kind_counter(3, true, false), "failed other micro-update file downloads from network");
    EXPECT_STREQ(mu_kind_counter(3, false, true), "successful other micro-update file downloads from disk");
    EXPECT_EQ(mu_kind_counter(0, true, true), nullptr);
    EXPECT_EQ(mu_kind_counter(4, true, true), nullptr);
    // Incremental updates have only network counters, so success is the sole argument.
    EXPECT_STREQ(mu_incremental_counter(true), "successful incremental signature micro-update downloads from network");
    EXPECT_STREQ(mu_incremental_counter(false), "failed incremental signature micro-update downloads from network");
}

}  // namespace
