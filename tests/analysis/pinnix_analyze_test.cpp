/*
 * Feeds whole messages to pinnix_analyze and checks the order of the calls it makes, the results
 * it returns and the record it hands out. The handlers in k_handlers write what they saw into a
 * Recorder and read from it how to behave; the engine hooks do the same with EngineLog and
 * SplashStub. Those hooks get no user pointer, so they reach the running test through file-wide
 * pointers that the fixture's SetUp sets before anything is analysed. A test sets its flags, calls
 * analyze() and then compares the logs. Further down, the reporter functions are called directly,
 * and the last tests compare reused analysis records with new ones through a text dump.
 */
#include "analysis/pinnix_analyze.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "analysis/flexproc/flexproc_runtime.h"
#include "analysis/pinnix_envelope_data.h"
#include "analysis/pinnix_frontend.h"
#include "analysis/pinnix_index.h"
#include "analysis/pinnix_keys.h"
#include "analysis/pinnix_kv_data.h"
#include "analysis/pinnix_mime_tree.h"
#include "analysis/pinnix_run.h"
#include "foundation/vq_safestr.h"

namespace {

// Copies by length, so text without a terminator is fine. Null data is replaced by an empty
// literal, which is good for a length of 0 and nothing longer.
std::string str(const vq_string &s) {
    return std::string(s.data ? s.data : "", s.len);
}

// The view borrows the text, which must outlive every use of it. The length comes from strlen, so
// text must not be null and ends at its first NUL.
vq_string vs(const char *text) {
    return vq_string{text, strlen(text)};
}

// Gives a predictable text per address: SIG, eight hex digits and thirteen zeros, 24 characters in
// all. 0xC0000205 gives SIGC0000205 and the zeros, which is the prefix the tests search for.
// out->text points into out->buf, so the view is good for as long as that buffer.
void encode_stand_in(uint32_t address, sigstore_ip_text_t *out) {
    vq_snprintf(out->buf, sizeof(out->buf), "SIG%08X%013u", address, 0u);
    out->text = {out->buf, strlen(out->buf)};
}

// What the handlers saw and what they are told to do.
struct Recorder {
    // One text per handler call, in call order; joined() turns it into a single string.
    std::vector<std::string> calls;
    // behaviour
    bool insert_header = false;
    // Makes on_envelope ask for a signature of envelope_ip_address, which the test sets itself and
    // which need not be the client address the handler was given.
    bool envelope_ip_signature = false;
    vq_ip envelope_ip_address{};
    bool client_halts = false;
    bool client_tries_services = false;
    // Stops splash from inside on_report, at a splash report whose third counter is at least 1.
    bool stop_splash_at_first = false;
    bool stop_relish = false;
    bool entity_fails = false;
    // Halts and returns false in the same call, to show which of the two decides the result.
    bool entity_halts_and_fails = false;
    // Zero-based number of the on_entity call that halts. The default is a count no test reaches,
    // so by default nothing halts here.
    uint64_t entity_halt_at = UINT64_MAX;
    bool attach_verdict = false;
    bool refuse_report = false;
    // results
    std::vector<std::string> pieces;
    // Filled together with the next two vectors, one entry per report, so the same index in all
    // three is the same report.
    std::vector<bool> report_first;
    std::vector<uint64_t> report_run_counter;
    std::vector<uint32_t> report_engines;
    std::vector<std::string> messages;
    // Becomes true when the signature was refused, the stop request left the run going and the
    // index is still empty.
    bool client_services_refused = false;
    // Starts as true so that a test expecting false also proves that on_body ran and was refused.
    bool header_services_in_body = true;
    bool in_bulk_list = false;
    std::string envelope_address;
    // Counts the calls that carry an entity; the closing call with a null entity is left out.
    uint64_t entity_calls = 0;
};

// The cast is unchecked: k_handlers must be passed together with a Recorder. Tests with another
// user type fill a table of their own.
Recorder *rec(void *user) {
    return static_cast<Recorder *>(user);
}

// Notes the address and the list flag first, then optionally asks for the address signature and
// returns that service's result as its own.
bool on_envelope(vq_ip *client, bool in_list, void *user, pinnix_run *run) {
    Recorder *r = rec(user);
    vq_ip_text text;
    vq_ip_format(client, &text);
    r->calls.push_back("envelope " + str(text.view));
    r->envelope_address = str(text.view);
    r->in_bulk_list = in_list;
    if (r->envelope_ip_signature)
        return pinnix_run_add_envelope_ip_signature(run, &r->envelope_ip_address, nullptr);
    return true;
}

// A complete header line with its line break, as it will stand in the rebuilt header block.
constexpr char k_inserted[] = "X-Added: yes\r\n";

// Logs the number of headers before inserting, so a message with one header logs "headers 1" even
// when a second is added here. A refused insert would be returned as a handler failure.
bool on_headers(pinnix_header_list *list, void *user, pinnix_run *run) {
    Recorder *r = rec(user);
    r->calls.push_back("headers " + std::to_string(list->count));
    if (r->insert_header) return pinnix_run_insert_header(run, 0, vs(k_inserted));
    return true;
}

// The pieces together are the message as it now stands: one piece when no header changed, two
// after a change.
bool on_body(pinnix_header_block *, vq_string *body, vq_string_list *pieces, void *user, pinnix_run *run) {
    Recorder *r = rec(user);
    r->calls.push_back("body " + str(*body));
    for (size_t i = 0; i < pieces->count; ++i) r->pieces.push_back(str(pieces->items[i]));
    // Header changes belong to the headers step, so this call is expected to fail. Its result is
    // stored and not returned, since returning false would end the analysis.
    r->header_services_in_body = pinnix_run_insert_header(run, 0, vs(k_inserted));
    return true;
}

// The client pointer is null when no address is known, and the signature can be present without an
// address. The log then reads "client none" followed by the hash, and without a signature just
// "client none".
bool on_client(vq_ip *client, pinnix_signature *signature, void *user, pinnix_run *run) {
    Recorder *r = rec(user);
    vq_ip_text text;
    vq_ip_format(client, &text);
    r->calls.push_back("client " + (client ? str(text.view) : std::string("none")) +
                       (signature ? " " + str(signature->hash) : std::string()));
    if (r->client_tries_services) {
        vq_ip address;
        vq_ip_set_v4(&address, 0x0A000001);
        bool added = pinnix_run_add_envelope_ip_signature(run, &address, nullptr);
        pinnix_run_stop_engine(run);
        // All three parts must hold: the add failed, the stop request did not halt the run, and no
        // signature reached the index.
        r->client_services_refused = !added && !run->halted && run->analysis->index->total(true) == 0;
    }
    // Comes after the service checks, which need a run that is not halted yet.
    if (r->client_halts) pinnix_run_halt(run);
    return true;
}

// Called once per entity and then once with null when the loop has run to its end. The null call
// is logged apart and takes no part in the halt and failure settings.
bool on_entity(pinnix_entity *entity, void *user, pinnix_run *run) {
    Recorder *r = rec(user);
    if (!entity) {
        r->calls.push_back("entity null");
        return true;
    }
    // The kind decides which member of data is read: the header block has no name of its own, a
    // MIME part has its number, and the rest use the artifact name.
    std::string name = entity->kind == PINNIX_ENTITY_HEADERS     ? "headers"
                       : entity->kind == PINNIX_ENTITY_MIME_PART ? str(entity->data.part.number)
                                                                 : str(entity->data.artifact.name);
    r->calls.push_back("entity " + name);
    // The old count is compared and then raised: with entity_halt_at = 1 the header entity (0)
    // passes and the first MIME part (1) halts.
    if (r->entity_calls++ == r->entity_halt_at) pinnix_run_halt(run);
    if (r->entity_halts_and_fails) {
        pinnix_run_halt(run);
        return false;
    }
    return !r->entity_fails;
}

// Called for a signature seen for the first time in the run and without a verdict of its own. This
// is the one step in which a verdict can be attached.
bool on_new_signature(pinnix_signature *stored, const void *, void *user, pinnix_run *run) {
    Recorder *r = rec(user);
    r->calls.push_back("new " + str(stored->hash));
    if (r->attach_verdict) {
        // A local object, while the test reads level 7 and flag 1 after the analysis has returned,
        // so the stored signature must have its own copy.
        pinnix_signature_disposition verdict{7, 8, 9, 1};
        EXPECT_TRUE(pinnix_run_set_signature_disposition(run, &verdict));
    }
    return true;
}

// Runs for every signature added, repeats included. counters[0] counts reports over the whole run,
// across entities; returning false ends the analysis with the handler error.
bool on_report(pinnix_signature_report *report, const pinnix_engine *engine, const void *, const void *,
               bool first, const uint64_t counters[3], void *user, pinnix_run *run) {
    Recorder *r = rec(user);
    r->calls.push_back("report " + str(report->stored->hash));
    r->report_first.push_back(first);
    r->report_run_counter.push_back(counters[0]);
    r->report_engines.push_back(report->stored->engine);
    // A report is not the new-signature step, so attaching a verdict must be refused here, at
    // first sightings as well as repeats.
    EXPECT_FALSE(pinnix_run_set_signature_disposition(run, nullptr));  // only for new signatures
    if (r->stop_splash_at_first && engine && engine->id == PINNIX_ENGINE_SPLASH && counters[2] >= 1)
        pinnix_run_stop_engine(run);
    // Asks for relish alone to stop; the engines after it still get the entity.
    if (r->stop_relish && engine && engine->id == PINNIX_ENGINE_RELISH) pinnix_run_stop_engine(run);
    return !r->refuse_report;
}

// Writes text, source/level and engine name; a message that belongs to no engine gets a dash in
// place of the name.
void on_message(const vq_string *text, uint32_t source, uint32_t level, pinnix_entity *,
                const pinnix_engine *engine, const void *, void *user) {
    rec(user)->messages.push_back(str(*text) + " " + std::to_string(source) + "/" + std::to_string(level) +
                                  " " + (engine ? engine->name : "-"));
}

constexpr pinnix_handler_table k_handlers = {.envelope = on_envelope,
                                             .headers = on_headers,
                                             .body = on_body,
                                             .client = on_client,
                                             .entity = on_entity,
                                             .new_signature = on_new_signature,
                                             .report = on_report,
                                             .script_message = on_message};

// ---- Fake engine hooks ----

struct EngineLog {
    std::vector<std::string> calls;
    // Adds the same signature twice per entity, to exercise repeats and the stop between them.
    bool relish_signs_twice = false;
    // Lets the chipotle hook return false without setting any result on the run, which the
    // analysis has to turn into an internal error.
    bool fail_chipotle_silently = false;
};
// The hooks have no user argument, so this is their way to the running test's log. SetUp points it
// at the fixture's member.
EngineLog *g_engines = nullptr;

// Logs the length of the object, not its text. That is enough to tell raw from converted content:
// the 12-byte header line "Subject: x" with CRLF arrives as 11 once its CR is gone.
bool whiplash_object(pinnix_run *, pinnix_object *object) {
    g_engines->calls.push_back("whiplash " + std::to_string(object->content.len));
    return true;
}

// Adds one signature per entity, or two equal ones. Each add calls on_new_signature and on_report
// from within, so those handlers can stop this loop.
bool relish_entity(pinnix_run *run, flexproc_entity_run *) {
    g_engines->calls.push_back("relish " + std::to_string(run->current_entity->index));
    pinnix_signature signature;
    pinnix_signature_init_texts(&signature, PINNIX_ENGINE_RELISH, "RELISHSIG", "source", "rule");
    int times = g_engines->relish_signs_twice ? 2 : 1;
    // The halted check ends the loop once the report handler has stopped the engine; with two
    // signatures asked for, the second is then not added.
    for (int i = 0; i < times && !run->halted; ++i) {
        if (!pinnix_run_add_signature(run, pinnix_engine_by_id(PINNIX_ENGINE_RELISH), nullptr, &signature,
                                      nullptr, nullptr, nullptr))
            return false;
    }
    return true;
}

// Returning false is a failure of the hook itself, unlike a halt, which is set on the run.
bool chipotle_entity(pinnix_run *run, flexproc_entity_run *) {
    g_engines->calls.push_back("chipotle " + std::to_string(run->current_entity->index));
    return !g_engines->fail_chipotle_silently;
}

// By the time the end hook runs, no entity may be current any more. "end with entity" in the log
// would show that the pointer was left set.
bool chipotle_end(pinnix_run *run) {
    g_engines->calls.push_back(run->current_entity ? "end with entity" : "end");
    return true;
}

// The three tables fill different slots on purpose: per object, per entity, and per entity with a
// closing hook. Slots not named are null.
constexpr pinnix_run_hooks k_whiplash_hooks = {.per_object = whiplash_object};
constexpr pinnix_run_hooks k_relish_hooks = {.entity = relish_entity};
constexpr pinnix_run_hooks k_chipotle_hooks = {.entity = chipotle_entity, .end = chipotle_end};

struct SplashStub {
    int calls = 0;
    // Returned by the stub: 1 for a signature found; any other value returns before the signature,
    // address and hop are written.
    int result = 1;
    // Written out as text even when it is no valid address, which lets a test give a signature
    // without a usable client address.
    const char *address = "192.0.2.7";
    bool rebuild = false;
    bool had_hints = false;
    // Stays empty when there were no hints or the hints had no client address.
    std::string hint_ip;
};
SplashStub *g_splash = nullptr;

// Plays the function that derives a signature from the Received headers. Results go back through
// the out parameters, and the calls and hints are noted for the test.
int splash_stub(void *, const pinnix_splash_hints *hints, const char *, size_t, char *signature,
                char *address, char **rebuilt, size_t *rebuilt_length, uint32_t *hop) {
    // Counted before any early return, so calls also includes the runs that found nothing.
    g_splash->calls++;
    g_splash->had_hints = hints != nullptr;
    if (hints && hints->client_ip) g_splash->hint_ip = hints->client_ip;
    if (g_splash->rebuild) {
        // The rebuilt text is handed over in a malloc block that the stub does not keep. The block
        // includes the terminator, the reported length does not.
        const char text[] = "Received: from rebuilt\n";
        *rebuilt = static_cast<char *>(malloc(sizeof(text)));
        memcpy(*rebuilt, text, sizeof(text));
        *rebuilt_length = sizeof(text) - 1;
    }
    // Comes after the rebuild step, so rebuilt headers can be returned along with a result of "not
    // found".
    if (g_splash->result != 1) return g_splash->result;
    // Nine letters and fifteen digits make 24 characters, and with the terminator exactly the 25
    // bytes given as the limit.
    snprintf(signature, 25, "SPLASHSIG%015d", 1);
    // 16 bytes hold the longest dotted IPv4 text, 15 characters, and its terminator. "not an
    // address" has 14 characters and fits uncut.
    snprintf(address, 16, "%s", g_splash->address);
    *hop = 2;
    return 1;
}

struct FakeParams {
    // The test that installs fake_params sets this before each analysis: 0, 3 and -1 must be
    // refused, 2 accepted.
    int64_t version = 1;
};
FakeParams *g_params = nullptr;
// These two counters live outside the fixture, so the test that compares them sets them to zero
// first.
int g_flexparse_begun = 0;
int g_flexparse_ended = 0;

// Returns the counter's address merely as a non-null handle; fake_params and fake_end ignore their
// handle.
void *fake_begin(void *, pinnix_run *, bool) {
    ++g_flexparse_begun;
    return &g_flexparse_begun;
}
void fake_end(void *) {
    ++g_flexparse_ended;
}
// Hands the chosen version to the set-up step and reports success, so a refusal comes from the
// check of the version and not from this call.
bool fake_params(void *, mime_parse_params *params) {
    params->header_parse_version = g_params->version;
    return true;
}

// The rule list that SetUp loads. Its DeCR sequence is the reason whiplash_object sees lengths
// without the carriage returns.
constexpr char k_fsl[] = "11 seq a DeCR\n11 assign a 8\n";

// Gives each test its own instance, analyzer and logs. Hook tables are shared by the process, so
// SetUp installs them anew and TearDown takes them out.
class Analyze : public ::testing::Test {
  protected:
    // Runs once before the first test of the suite and installs what the tests do not change: the
    // runtime, the keys and the address encoder.
    static void SetUpTestSuite() {
        flexproc_runtime_install();
        pinnix_keys keys;
        // The two keys differ at every index (i against 0x80 + i), so one used in place of the
        // other cannot match by accident. Both the encoding in the tests and the decoding in the
        // analysis depend on them.
        for (size_t i = 0; i < PINNIX_KEY_SIZE; ++i) {
            keys.kv_data[i] = static_cast<uint8_t>(i);
            keys.envelope[i] = static_cast<uint8_t>(0x80 + i);
        }
        pinnix_keys_install(&keys);
        pinnix_frontend_hooks frontend{.encode_ipv4 = encode_stand_in};
        pinnix_frontend_install(&frontend);
    }

    // The pointers come first because the hooks write through them. An ASSERT here returns from
    // SetUp, and the test body is then not run.
    void SetUp() override {
        g_engines = &engines;
        g_splash = &splash;
        g_params = &params;
        // Clears the splash and flexparse functions; a test that needs them installs its own, as
        // install_splash() does.
        pinnix_run_engines_install(nullptr);
        pinnix_run_record_install(PINNIX_ENGINE_WHIPLASH, &k_whiplash_hooks);
        pinnix_run_record_install(PINNIX_ENGINE_RELISH, &k_relish_hooks);
        pinnix_run_record_install(PINNIX_ENGINE_CHIPOTLE, &k_chipotle_hooks);
        instance = pinnix_instance_new();
        ASSERT_NE(instance, nullptr);
        vq_string fsl = vs(k_fsl);
        ASSERT_EQ(
            pinnix_instance_load_list(instance, pinnix_list_type_find("fsl"), false, &fsl, nullptr, nullptr),
            PINNIX_LOAD_OK);
        analyzer = pinnix_analyzer_new(instance);
        ASSERT_NE(analyzer, nullptr);
    }

    // The analyzer goes before the instance it was made from. The hooks are removed because they
    // write into members that end with this test object.
    void TearDown() override {
        pinnix_analyzer_free(analyzer);
        pinnix_instance_free(instance);
        pinnix_run_record_install(PINNIX_ENGINE_WHIPLASH, nullptr);
        pinnix_run_record_install(PINNIX_ENGINE_RELISH, nullptr);
        pinnix_run_record_install(PINNIX_ENGINE_CHIPOTLE, nullptr);
        pinnix_run_engines_install(nullptr);
    }

    // Opt-in: tests that do not call this run without a splash function, so their client step
    // finds no signature.
    void install_splash() {
        pinnix_run_engine_hooks hooks{};
        hooks.splash_len = splash_stub;
        pinnix_run_engines_install(&hooks);
    }

    // Bit id - 1 stands for the engine with that id. The ASSERT leaves this helper alone and not
    // the calling test.
    void set_mask(uint32_t mask) {
        ASSERT_TRUE(pinnix_instance_set_setting(instance, pinnix_setting_find("engine_mask"), &mask));
    }

    // Runs one message with the recording handlers. With an out pointer the caller owns the record
    // and must free it. The record may hold views into message, so the text has to stay alive
    // until then.
    uint32_t analyze(const char *message, pinnix_envelope *envelope = nullptr,
                     pinnix_analyze_options *options = nullptr,
                     const pinnix_setting_overrides *overrides = nullptr, pinnix_analysis **out = nullptr) {
        vq_string text = vs(message);
        return pinnix_analyze(analyzer, &text, envelope, options, overrides, &k_handlers, &recorder, out);
    }

    // Every entry ends with a bar, which lets a search be exact: "client none|" matches only when
    // no signature follows, and "entity 1|" does not match part 10.
    std::string joined() const {
        std::string s;
        for (const std::string &c : recorder.calls) s += c + "|";
        return s;
    }

    pinnix_instance *instance = nullptr;
    pinnix_analyzer *analyzer = nullptr;
    // Tests that analyse several messages replace this with a new Recorder or clear parts of it;
    // otherwise the log goes on growing over the calls.
    Recorder recorder;
    EngineLog engines;
    SplashStub splash;
    FakeParams params;
};

// 12 bytes of header, a blank line and 5 bytes of body: the smallest message with two entities,
// the header block and part 0.
constexpr char k_simple[] = "Subject: x\r\n\r\nhello";
// Two text parts, so a stop or halt at one part can be told apart from the end of the message.
constexpr char k_multipart[] =
    "Subject: m\r\n"
    "Content-Type: multipart/mixed; boundary=\"b\"\r\n"
    "\r\n"
    "--b\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "one\r\n"
    "--b\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "two\r\n"
    "--b--\r\n";

// An encoded envelope header value for the given dotted IPv4 address.
std::string envelope_header_value(const char *dotted) {
    // Builds the encoded value with the installed keys, so it needs SetUpTestSuite to have run.
    // The struct holds pointers to the local arrays, which are alive until the encoder returns.
    pinnix_sockaddr_v4 address{};
    address.family = 2;
    vq_inet_pton(VQ_AF_INET, dotted, address.address);
    char helo[] = "helo.example";
    char from[] = "from@example.org";
    char host[] = "client.example";
    char rcpt[] = "rcpt@example.net";
    // The recipient list ends with a null pointer.
    char *recipients[] = {rcpt, nullptr};
    pinnix_envelope_data data{&address, 2, helo, from, host, 1, recipients};
    // The encoder allocates the text; it is copied into a std::string and freed here. After a
    // failed encode the pointer may still be null, and the result is then empty.
    char *text = nullptr;
    EXPECT_EQ(pinnix_envelope_encode(&data, &text, false, 0), PINNIX_ENVELOPE_OK);
    std::string value = text ? text : "";
    free(text);
    return value;
}

// Sets the reference order: headers, body, client, then per entity the handler and the engines'
// reports, and last the null entity. No envelope was given, so no envelope call appears.
TEST_F(Analyze, PlainMessageCallsEveryHandlerInOrder) {
    EXPECT_EQ(analyze(k_simple), PINNIX_ANALYZE_OK_COMPLETE);
    // Relish gives both entities the same signature, so "new" stands once, at the header entity,
    // and part 0 adds just a report.
    EXPECT_EQ(joined(),
              "headers 1|body hello|client none|entity headers|new RELISHSIG|report RELISHSIG|entity 0|"
              "report RELISHSIG|entity null|");
    ASSERT_EQ(recorder.pieces.size(), 1u);
    // With no header changed, the single piece is the whole message as it came in.
    EXPECT_EQ(recorder.pieces[0], k_simple);
    EXPECT_FALSE(recorder.header_services_in_body);
    // whiplash got the DeCR output of each entity; relish and chipotle their entity hooks; the end hook last
    std::vector<std::string> expected = {"whiplash 11", "relish 0",   "chipotle 0", "whiplash 5",
                                         "relish 1",    "chipotle 1", "end"};
    EXPECT_EQ(engines.calls, expected);
}

// After an insert the message is no longer one stretch of memory: the first piece is the rebuilt
// header block, the second the untouched rest, starting at the blank line.
TEST_F(Analyze, HeaderInsertedAtZeroGivesTwoBodyPieces) {
    recorder.insert_header = true;
    pinnix_analysis *analysis = nullptr;
    EXPECT_EQ(analyze(k_simple, nullptr, nullptr, nullptr, &analysis), PINNIX_ANALYZE_OK_COMPLETE);
    ASSERT_NE(analysis, nullptr);
    ASSERT_EQ(recorder.pieces.size(), 2u);
    EXPECT_EQ(recorder.pieces[0], "X-Added: yes\r\nSubject: x\r\n");
    EXPECT_EQ(recorder.pieces[1], "\r\nhello");  // the blank line stays
    EXPECT_EQ(str(analysis->headers.raw), "X-Added: yes\r\nSubject: x\r\n");
    ASSERT_EQ(analysis->headers.headers.count, 2u);
    EXPECT_EQ(str(analysis->headers.headers.items[0].name), "X-Added");
    EXPECT_EQ(str(analysis->body), "hello");
    EXPECT_NE(analysis->headers.raw.data, k_simple);  // a rebuilt copy
    pinnix_analysis_free(analysis);
}

// One change to a two-header message and whether it must be accepted.
struct HeaderCase {
    const char *name;
    uint64_t index;
    bool replace;
    const char *line;
    bool expected;
};

// Links the handler to its case and carries back the service's answer and the header count after
// the change.
struct HeaderCaseUser {
    const HeaderCase *c;
    bool result;
    uint64_t count;
};

// Always returns true, since a refused change is an expected outcome and must not end the
// analysis. The answer travels back in result.
bool header_case_handler(pinnix_header_list *list, void *user, pinnix_run *run) {
    auto *u = static_cast<HeaderCaseUser *>(user);
    vq_string line = vs(u->c->line);
    u->result = u->c->replace ? pinnix_run_replace_header(run, u->c->index, line)
                              : pinnix_run_insert_header(run, u->c->index, line);
    // Read from the list the handler was given, after the change, so it shows that an insert is
    // visible in the same call.
    u->count = list->count;
    return true;
}

// An insert may use index 0 to 2, with 2 appending; a replace only 0 or 1. A line needs a colon,
// and a break inside it must be followed by a space or tab, or it would start another header.
TEST_F(Analyze, HeaderChangesCheckIndexAndLine) {
    // The message has two headers.
    const HeaderCase cases[] = {
        {"append at count", 2, false, "X-A: 1\n", true},
        {"insert past count", 3, false, "X-A: 1\n", false},
        {"replace last", 1, true, "X-A: 1\n", true},
        {"replace at count", 2, true, "X-A: 1\n", false},
        {"no colon", 0, false, "no colon here\n", false},
        {"empty line", 0, false, "", false},
        {"folded value", 0, false, "X-A: 1\r\n 2\r\n", true},
        {"tab fold", 0, false, "X-A: 1\n\t2\n", true},
        {"inner break that is no fold", 0, false, "X-A: 1\r\nX-B: 2\r\n", false},
        {"replace with a smuggled header", 0, true, "X-A: 1\nBcc: x\n", false},
    };
    for (const HeaderCase &c : cases) {
        HeaderCaseUser user{&c, false, 0};
        pinnix_handler_table table{};
        table.headers = header_case_handler;
        vq_string text = vs("A: 1\r\nB: 2\r\n\r\nbody");
        pinnix_analysis *analysis = nullptr;
        EXPECT_EQ(pinnix_analyze(analyzer, &text, nullptr, nullptr, nullptr, &table, &user, &analysis), 0u)
            << c.name;
        EXPECT_EQ(user.result, c.expected) << c.name;
        // An accepted insert gives 3 headers; a replace, or a refusal of either kind, leaves 2.
        EXPECT_EQ(user.count, (c.expected && !c.replace) ? 3u : 2u) << c.name;
        // only a change rebuilds the block
        EXPECT_EQ(analysis->headers.raw.data == text.data, !c.expected) << c.name;
        pinnix_analysis_free(analysis);
    }
}

TEST_F(Analyze, CallerEnvelopeWinsOverTheEnvelopeHeader) {
    std::string message =
        "X-VQAE-Envelope: " + envelope_header_value("198.51.100.9") + "\r\nSubject: e\r\n\r\nbody";
    pinnix_envelope *envelope = pinnix_envelope_new();
    vq_ip client;
    vq_ip_set_v4(&client, 0xC0000201);  // 192.0.2.1
    pinnix_envelope_set_ip(envelope, &client);
    pinnix_analysis *analysis = nullptr;
    EXPECT_EQ(analyze(message.c_str(), envelope, nullptr, nullptr, &analysis), 0u);
    EXPECT_EQ(joined().substr(0, 26), "envelope 192.0.2.1|headers");
    EXPECT_EQ(std::count_if(recorder.calls.begin(), recorder.calls.end(),
                            [](const std::string &c) { return c.rfind("envelope", 0) == 0; }),
              1);
    // The record points at the caller's own envelope, so the record is freed first and the caller
    // frees the envelope after it.
    EXPECT_EQ(analysis->envelope, envelope);
    pinnix_analysis_free(analysis);
    pinnix_envelope_free(envelope);
}

// An envelope with no address gives no envelope call, yet its presence alone keeps the header from
// being decoded.
TEST_F(Analyze, CallerEnvelopeWithoutAddressStillWins) {
    std::string message = "X-VQAE-Envelope: " + envelope_header_value("198.51.100.9") + "\r\n\r\nbody";
    pinnix_envelope *envelope = pinnix_envelope_new();
    EXPECT_EQ(analyze(message.c_str(), envelope), 0u);
    EXPECT_EQ(joined().find("envelope"), std::string::npos);
    pinnix_envelope_free(envelope);
}

// An envelope found in a header is known only once headers and body have been handled, so its call
// comes third, just before the client step. The prefix of 44 characters ends in the "cl" of
// "client".
TEST_F(Analyze, EnvelopeFromHeaderAfterTheBody) {
    std::string message =
        "X-VQAE-Envelope: " + envelope_header_value("198.51.100.9") + "\r\nSubject: e\r\n\r\nbody";
    pinnix_analysis *analysis = nullptr;
    EXPECT_EQ(analyze(message.c_str(), nullptr, nullptr, nullptr, &analysis), 0u);
    EXPECT_EQ(joined().substr(0, 44), "headers 2|body body|envelope 198.51.100.9|cl");
    EXPECT_EQ(analysis->envelope, nullptr);  // the decoded envelope does not outlive the call
    pinnix_analysis_free(analysis);
}

// Both headers carry the same value, so the outcome depends on the name looked up and nothing
// else. "x-other" finds X-Other, so case does not matter; with use_default set, the empty name is
// ignored and the instance's own name applies.
TEST_F(Analyze, EnvelopeHeaderLookupFollowsTheSetting) {
    std::string value = envelope_header_value("198.51.100.9");
    std::string message = "X-Other: " + value + "\r\nX-VQAE-Envelope: " + value + "\r\n\r\nbody";
    // an empty name switches the lookup off; another name picks that header
    const struct {
        const char *name;
        bool use_default;
        bool found;
    } cases[] = {{"", false, false}, {"x-other", false, true}, {"X-Missing", false, false}, {"", true, true}};
    for (const auto &c : cases) {
        // Clears the log, or an envelope call from an earlier case would satisfy the search of a
        // later one.
        recorder = Recorder{};
        pinnix_setting_overrides overrides{};
        overrides.count = 1;
        overrides.entries[0].setting = pinnix_setting_find("envelope_header");
        overrides.entries[0].use_default = c.use_default;
        vq_string name = vs(c.name);
        // The entry takes the bytes of the vq_string itself, pointer and length, so the name must
        // stay alive until the analysis returns.
        memcpy(overrides.entries[0].value, &name, sizeof(name));
        EXPECT_EQ(analyze(message.c_str(), nullptr, nullptr, &overrides), 0u) << c.name;
        EXPECT_EQ(joined().find("envelope 198.51.100.9") != std::string::npos, c.found) << c.name;
    }
    // the shared setting is untouched
    vq_string current{};
    ASSERT_TRUE(pinnix_instance_get_setting(instance, pinnix_setting_find("envelope_header"), &current));
    EXPECT_EQ(str(current), "X-VQAE-Envelope");
}

// Bad overrides are found before any handler runs: first a count that is too large, then an entry
// whose setting is null.
TEST_F(Analyze, TooManyOverridesFailSetUp) {
    pinnix_setting_overrides overrides{};
    overrides.count = 8;
    // A non-null marker, so the check below proves that a failed call writes null to the out
    // pointer.
    pinnix_analysis *analysis = reinterpret_cast<pinnix_analysis *>(1);
    EXPECT_EQ(analyze(k_simple, nullptr, nullptr, &overrides, &analysis), PINNIX_ANALYZE_ERROR_INTERNAL);
    EXPECT_EQ(analysis, nullptr);
    EXPECT_TRUE(recorder.calls.empty());
    overrides.count = 1;  // unknown descriptor
    EXPECT_EQ(analyze(k_simple, nullptr, nullptr, &overrides), PINNIX_ANALYZE_ERROR_INTERNAL);
}

// The mask in the override leaves relish alone, and even chipotle's end hook is not called. The
// instance keeps its own mask.
TEST_F(Analyze, EngineMaskOverrideOnlyInTheRun) {
    pinnix_setting_overrides overrides{};
    overrides.count = 1;
    overrides.entries[0].setting = pinnix_setting_find("engine_mask");
    uint32_t mask = 1u << (PINNIX_ENGINE_RELISH - 1);
    memcpy(overrides.entries[0].value, &mask, sizeof(mask));
    EXPECT_EQ(analyze(k_simple, nullptr, nullptr, &overrides), 0u);
    std::vector<std::string> expected = {"relish 0", "relish 1"};
    EXPECT_EQ(engines.calls, expected);
    engines.calls.clear();
    // With this set the value in the entry is ignored.
    overrides.entries[0].use_default = 1;  // the instance's mask again
    EXPECT_EQ(analyze(k_simple, nullptr, nullptr, &overrides), 0u);
    // Two entities with three engines each make six calls, and the end hook is the seventh.
    EXPECT_EQ(engines.calls.size(), 7u);
}

// A halt in the client step ends the run before the entity loop. It counts as success, with a
// result of its own for halted runs.
TEST_F(Analyze, ClientHandlerHaltGivesOneWithoutEntities) {
    recorder.client_halts = true;
    recorder.client_tries_services = true;
    EXPECT_EQ(analyze(k_multipart), PINNIX_ANALYZE_OK_HALTED);
    EXPECT_EQ(joined().find("entity"), std::string::npos);
    EXPECT_TRUE(recorder.client_services_refused);
    EXPECT_TRUE(engines.calls.empty());
}

TEST_F(Analyze, ClientHandlerServicesHaveNoEffect) {
    recorder.client_tries_services = true;
    EXPECT_EQ(analyze(k_simple), PINNIX_ANALYZE_OK_COMPLETE);
    EXPECT_TRUE(recorder.client_services_refused);
    EXPECT_NE(joined().find("entity null"), std::string::npos);
}

// Stopping splash must not stop the run: its signature is still handed to the client step, and
// both parts are analysed.
TEST_F(Analyze, SplashStoppedAtItsFirstSignatureStillParsesTheParts) {
    install_splash();
    recorder.stop_splash_at_first = true;
    pinnix_analysis *analysis = nullptr;
    EXPECT_EQ(analyze(k_multipart, nullptr, nullptr, nullptr, &analysis), PINNIX_ANALYZE_OK_COMPLETE);
    EXPECT_EQ(splash.calls, 1);
    EXPECT_NE(joined().find("client 192.0.2.7 SPLASHSIG"), std::string::npos);
    EXPECT_NE(joined().find("entity 0|"), std::string::npos);
    EXPECT_NE(joined().find("entity 1|"), std::string::npos) << joined();
    EXPECT_NE(joined().find("entity null"), std::string::npos);
    ASSERT_NE(analysis, nullptr);
    ASSERT_NE(analysis->client_signature, nullptr);
    EXPECT_EQ(analysis->client_signature->engine, PINNIX_ENGINE_SPLASH);
    EXPECT_EQ(analysis->client_ip.kind, VQ_IP_V4);
    EXPECT_EQ(analysis->client_ip.v4, 0xC0000207u);
    pinnix_analysis_free(analysis);
}

TEST_F(Analyze, ReceivedStepHintsAndRebuiltTraceHeader) {
    install_splash();
    splash.rebuild = true;
    splash.address = "not an address";
    pinnix_envelope *envelope = pinnix_envelope_new();
    vq_ip client;
    vq_ip_set_v4(&client, 0xC6336401);
    pinnix_envelope_set_ip(envelope, &client);
    pinnix_analysis *analysis = nullptr;
    EXPECT_EQ(analyze("Received: from a\r\n\r\nx", envelope, nullptr, nullptr, &analysis), 0u);
    EXPECT_TRUE(splash.had_hints);
    EXPECT_EQ(splash.hint_ip, "198.51.100.1");  // splash_reconstruct is on by default
    EXPECT_EQ(str(analysis->trace_header), "Received: from rebuilt\n");
    EXPECT_EQ(analysis->client_ip.kind, VQ_IP_NONE);  // the dotted text did not parse
    EXPECT_NE(joined().find("client none SPLASHSIG"), std::string::npos);
    pinnix_analysis_free(analysis);
    pinnix_envelope_free(envelope);
}

// Covers the ways to get no client signature: the function finds none, the message has no headers,
// or splash is off. The call count stays at 1 in the last two, as the function is not even called.
TEST_F(Analyze, ReceivedStepNotFoundAndSkipped) {
    install_splash();
    splash.result = 0;
    EXPECT_EQ(analyze("Received: from a\r\n\r\nx"), 0u);
    EXPECT_EQ(splash.calls, 1);
    EXPECT_FALSE(splash.had_hints);  // no envelope, no received hosts
    EXPECT_NE(joined().find("client none|"), std::string::npos);
    // no header block: no step
    EXPECT_EQ(analyze("\r\nbody only"), 0u);
    EXPECT_EQ(splash.calls, 1);
    // splash switched off: no step
    set_mask(PINNIX_ENGINE_MASK_DEFAULT & ~(1u << (PINNIX_ENGINE_SPLASH - 1)));
    EXPECT_EQ(analyze("Received: from a\r\n\r\nx"), 0u);
    EXPECT_EQ(splash.calls, 1);
}

TEST_F(Analyze, EnvelopeIpSignatureReplacesTheReceivedStep) {
    install_splash();
    recorder.envelope_ip_signature = true;
    vq_ip_set_v4(&recorder.envelope_ip_address, 0xC0000205);
    pinnix_envelope *envelope = pinnix_envelope_new();
    pinnix_envelope_set_ip(envelope, &recorder.envelope_ip_address);
    // Splash reports during the envelope step here. The stop holds for that step, so the parts are
    // still analysed afterwards.
    recorder.stop_splash_at_first = true;  // a stop-engine request ends with the envelope step
    pinnix_analysis *analysis = nullptr;
    EXPECT_EQ(analyze(k_multipart, envelope, nullptr, nullptr, &analysis), 0u);
    EXPECT_EQ(splash.calls, 0);
    EXPECT_NE(joined().find("new SIGC0000205"), std::string::npos);
    EXPECT_NE(joined().find("client 192.0.2.5 SIGC0000205"), std::string::npos);
    EXPECT_NE(joined().find("entity 1|"), std::string::npos);
    ASSERT_NE(analysis->client_signature, nullptr);
    // Source and capture are both the dotted address.
    EXPECT_EQ(str(analysis->client_signature->source), "192.0.2.5");
    EXPECT_EQ(str(analysis->client_signature->capture), "192.0.2.5");
    pinnix_analysis_free(analysis);
    pinnix_envelope_free(envelope);
}

TEST_F(Analyze, EnvelopeIpSignatureForOtherAddressesStoresNothing) {
    install_splash();
    recorder.envelope_ip_signature = true;
    const char *addresses[] = {"2001:db8::1", "0.0.0.0"};
    for (const char *text : addresses) {
        // Clears the log alone; assigning a new Recorder would also drop the flag and address set
        // for these cases.
        recorder.calls.clear();
        vq_string t = vs(text);
        ASSERT_TRUE(vq_ip_parse(&t, &recorder.envelope_ip_address));
        pinnix_envelope *envelope = pinnix_envelope_new();
        pinnix_envelope_set_ip(envelope, &recorder.envelope_ip_address);
        pinnix_analysis *analysis = nullptr;
        EXPECT_EQ(analyze("Received: from a\r\n\r\nx", envelope, nullptr, nullptr, &analysis), 0u) << text;
        EXPECT_EQ(splash.calls, 0) << text;  // the step is still skipped
        EXPECT_EQ(analysis->index->count(PINNIX_ENGINE_SPLASH, true), 0u) << text;
        EXPECT_NE(joined().find("client none|"), std::string::npos) << text;
        pinnix_analysis_free(analysis);
        pinnix_envelope_free(envelope);
    }
}

TEST_F(Analyze, MappedEnvelopeAddressCountsAsIpv4) {
    recorder.envelope_ip_signature = true;
    vq_string t = vs("::ffff:192.0.2.9");
    ASSERT_TRUE(vq_ip_parse(&t, &recorder.envelope_ip_address));
    pinnix_envelope *envelope = pinnix_envelope_new();
    pinnix_envelope_set_ip(envelope, &recorder.envelope_ip_address);
    pinnix_analysis *analysis = nullptr;
    EXPECT_EQ(analyze(k_simple, envelope, nullptr, nullptr, &analysis), 0u);
    EXPECT_EQ(analysis->client_ip.kind, VQ_IP_V4);
    EXPECT_EQ(analysis->client_ip.v4, 0xC0000209u);
    EXPECT_EQ(analysis->envelope->client.kind, VQ_IP_V6);  // the envelope's own address is untouched
    pinnix_analysis_free(analysis);
    pinnix_envelope_free(envelope);
}

TEST_F(Analyze, BulkSenderFlag) {
    vq_string esp = vs("192.0.2.0/24\n");
    ASSERT_EQ(
        pinnix_instance_load_list(instance, pinnix_list_type_find("esp"), false, &esp, nullptr, nullptr),
        PINNIX_LOAD_OK);
    pinnix_envelope *envelope = pinnix_envelope_new();
    vq_string t = vs("::ffff:192.0.2.9");
    vq_ip client;
    ASSERT_TRUE(vq_ip_parse(&t, &client));
    pinnix_envelope_set_ip(envelope, &client);
    EXPECT_EQ(analyze(k_simple, envelope), 0u);
    EXPECT_TRUE(recorder.in_bulk_list);
    EXPECT_EQ(recorder.envelope_address, "::ffff:192.0.2.9");
    EXPECT_TRUE(pinnix_analyzer_ip_in_bulk_list(analyzer, &client));
    vq_ip other;
    vq_ip_set_v4(&other, 0xC6336401);
    EXPECT_FALSE(pinnix_analyzer_ip_in_bulk_list(analyzer, &other));
    vq_ip none;
    vq_ip_clear(&none);
    EXPECT_FALSE(pinnix_analyzer_ip_in_bulk_list(analyzer, &none));
    EXPECT_FALSE(pinnix_analyzer_ip_in_bulk_list(nullptr, &client));
    EXPECT_FALSE(pinnix_analyzer_ip_in_bulk_list(analyzer, nullptr));
    pinnix_envelope_free(envelope);
}

// Asks from the headers step, where the service must refuse. U starts as true, so the test also
// fails if the handler is not called.
TEST_F(Analyze, EnvelopeIpSignatureOnlyFromTheEnvelopeHandler) {
    struct U {
        bool result = true;
    } u;
    pinnix_handler_table table{};
    table.headers = [](pinnix_header_list *, void *user, pinnix_run *run) {
        vq_ip address;
        vq_ip_set_v4(&address, 0x0A000001);
        static_cast<U *>(user)->result = pinnix_run_add_envelope_ip_signature(run, &address, nullptr);
        return true;
    };
    vq_string text = vs(k_simple);
    EXPECT_EQ(pinnix_analyze(analyzer, &text, nullptr, nullptr, nullptr, &table, &u, nullptr), 0u);
    EXPECT_FALSE(u.result);
    EXPECT_FALSE(pinnix_run_add_envelope_ip_signature(nullptr, nullptr, nullptr));
}

// The first entity call, for the header block, already fails, so part 0 is not reached. In the
// second half the handler halts as well, and the false return decides the result.
TEST_F(Analyze, EntityHandlerReturningFalseGivesTwo) {
    recorder.entity_fails = true;
    EXPECT_EQ(analyze(k_multipart), PINNIX_ANALYZE_ERROR_HANDLER);
    EXPECT_EQ(joined().find("entity 0"), std::string::npos);
    recorder = Recorder{};
    recorder.entity_halts_and_fails = true;
    EXPECT_EQ(analyze(k_multipart), PINNIX_ANALYZE_ERROR_HANDLER);
}

// The halt comes in the handler of the second entity, before its engine hooks. So there is no
// "relish 1", and neither the end hook nor the null entity call follows.
TEST_F(Analyze, HaltInsideTheEntityLoop) {
    recorder.entity_halt_at = 1;  // at the first MIME part
    EXPECT_EQ(analyze(k_multipart), PINNIX_ANALYZE_OK_HALTED);
    EXPECT_EQ(joined().find("entity null"), std::string::npos);
    EXPECT_EQ(joined().find("entity 1"), std::string::npos);
    EXPECT_EQ(std::count(engines.calls.begin(), engines.calls.end(), "end"), 0);
    EXPECT_EQ(std::count(engines.calls.begin(), engines.calls.end(), "relish 1"), 0);
}

// Relish would add two signatures per entity; the stop at the first report leaves one each, two in
// all. Chipotle still gets both entities, and relish is called again for the second, so a stop
// lasts for one entity.
TEST_F(Analyze, StopEngineDuringRelishLetsChipotleRun) {
    recorder.stop_relish = true;
    engines.relish_signs_twice = true;
    EXPECT_EQ(analyze(k_simple), PINNIX_ANALYZE_OK_COMPLETE);
    std::vector<std::string> expected = {"whiplash 11", "relish 0",   "chipotle 0", "whiplash 5",
                                         "relish 1",    "chipotle 1", "end"};
    EXPECT_EQ(engines.calls, expected);
    // the first report of each entity stopped relish before its second signature
    EXPECT_EQ(recorder.report_engines.size(), 2u);
}

// The run ends at the header entity, right after chipotle's failure: three hook calls, no second
// entity, no end hook and no null entity.
TEST_F(Analyze, HookFailingWithoutDispositionIsInternal) {
    engines.fail_chipotle_silently = true;
    EXPECT_EQ(analyze(k_simple), PINNIX_ANALYZE_ERROR_INTERNAL);
    std::vector<std::string> expected = {"whiplash 11", "relish 0", "chipotle 0"};
    EXPECT_EQ(engines.calls, expected);
    EXPECT_EQ(joined().find("entity null"), std::string::npos);
}

TEST_F(Analyze, SameSignatureTwice) {
    engines.relish_signs_twice = true;
    EXPECT_EQ(analyze(k_simple), 0u);
    // two entities, two signatures each: one new-signature call, four reports
    EXPECT_EQ(std::count(recorder.calls.begin(), recorder.calls.end(), "new RELISHSIG"), 1);
    // The first-seen flag belongs to the run and not to the entity: it is true for one report out
    // of four, and the counter runs on from 1 to 4.
    std::vector<bool> first = {true, false, false, false};
    EXPECT_EQ(recorder.report_first, first);
    std::vector<uint64_t> counters = {1, 2, 3, 4};
    EXPECT_EQ(recorder.report_run_counter, counters);
}

// Reads the verdict after the analysis has returned, through the index of the record, to show that
// it was stored with the signature.
TEST_F(Analyze, VerdictsAttachedByTheNewSignatureHandler) {
    recorder.attach_verdict = true;
    pinnix_analysis *analysis = nullptr;
    EXPECT_EQ(analyze(k_simple, nullptr, nullptr, nullptr, &analysis), 0u);
    pinnix_signature *stored = analysis->index->get(PINNIX_ENGINE_RELISH, 0, true);
    ASSERT_NE(stored, nullptr);
    ASSERT_NE(stored->verdict, nullptr);
    EXPECT_EQ(stored->verdict->level, 7u);
    EXPECT_EQ(stored->verdict->flag, 1u);
    pinnix_analysis_free(analysis);
}

struct VerdictUser {
    int new_calls = 0;
    int reports = 0;
};

// Adds a signature that already has a verdict. The signature points at a local object, which is
// alive while the add call runs.
bool verdict_relish(pinnix_run *run, flexproc_entity_run *) {
    pinnix_signature signature;
    pinnix_signature_init_texts(&signature, PINNIX_ENGINE_RELISH, "WITHVERDICT", "s", nullptr);
    pinnix_signature_disposition verdict{1, 2, 3, 0};
    signature.verdict = &verdict;
    return pinnix_run_add_signature(run, pinnix_engine_by_id(PINNIX_ENGINE_RELISH), nullptr, &signature,
                                    nullptr, nullptr, nullptr);
}

// A signature that brings its own verdict has nothing left to ask, so the new-signature handler is
// skipped. The reports are still made, one for each of the two entities.
TEST_F(Analyze, SignatureWithVerdictSkipsTheNewSignatureHandler) {
    constexpr pinnix_run_hooks hooks = {.entity = verdict_relish};
    pinnix_run_record_install(PINNIX_ENGINE_RELISH, &hooks);
    VerdictUser u;
    pinnix_handler_table table{};
    table.new_signature = [](pinnix_signature *, const void *, void *user, pinnix_run *) {
        static_cast<VerdictUser *>(user)->new_calls++;
        return true;
    };
    table.report = [](pinnix_signature_report *, const pinnix_engine *, const void *, const void *, bool,
                      const uint64_t *, void *user, pinnix_run *) {
        static_cast<VerdictUser *>(user)->reports++;
        return true;
    };
    vq_string text = vs(k_simple);
    EXPECT_EQ(pinnix_analyze(analyzer, &text, nullptr, nullptr, nullptr, &table, &u, nullptr), 0u);
    EXPECT_EQ(u.new_calls, 0);
    EXPECT_EQ(u.reports, 2);
}

// The first refusal ends the run, so exactly one report was made.
TEST_F(Analyze, ReportRefusedGivesTwo) {
    recorder.refuse_report = true;
    EXPECT_EQ(analyze(k_simple), PINNIX_ANALYZE_ERROR_HANDLER);
    EXPECT_EQ(recorder.report_engines.size(), 1u);
}

// Follows input data from an encoded header to a handler, then shows that data given by the caller
// takes its place.
TEST_F(Analyze, OptionsOutputDataAndInputDataFromTheHeader) {
    pinnix_kv_data *input = nullptr;
    ASSERT_EQ(pinnix_kv_data_new(&input), PINNIX_KV_OK);
    ASSERT_EQ(pinnix_kv_data_set(input, "name", "value", 5), PINNIX_KV_OK);
    char *encoded = pinnix_kv_data_encode(input);
    ASSERT_NE(encoded, nullptr);
    std::string message = std::string("X-VQAE-Input-Data: ") + encoded + "\r\n\r\nbody";
    free(encoded);

    struct U {
        bool saw_input = false;
        pinnix_analyze_options *options = nullptr;
    } u;
    pinnix_handler_table table{};
    table.entity = [](pinnix_entity *entity, void *user, pinnix_run *) {
        U *x = static_cast<U *>(user);
        // Looks only at the closing null call. The handler sees the decoded data because u.options
        // is the same struct that pinnix_analyze was given and fills during the call.
        if (!entity && x->options->input_data && *x->options->input_data) {
            const void *value = nullptr;
            int32_t length = 0;
            x->saw_input =
                pinnix_kv_data_find(*x->options->input_data, "NAME", &value, &length) == PINNIX_KV_OK &&
                length == 5;
        }
        return true;
    };
    pinnix_analyze_options options;
    pinnix_analyze_options_init(&options);
    EXPECT_EQ(options.run_flag, 1u);
    u.options = &options;
    vq_string text = vs(message.c_str());
    pinnix_analysis *analysis = nullptr;
    EXPECT_EQ(pinnix_analyze(analyzer, &text, nullptr, &options, nullptr, &table, &u, &analysis), 0u);
    EXPECT_TRUE(u.saw_input);
    EXPECT_EQ(options.input_data, nullptr);  // decoded data lives for the call only
    // Points into the record, so it must not be used once the record has been freed.
    EXPECT_EQ(options.output_data, &analysis->output_data);
    pinnix_analysis_free(analysis);

    // given input data: the header is not consulted; without an out pointer the output pointer is cleared
    pinnix_kv_data *empty = nullptr;
    ASSERT_EQ(pinnix_kv_data_new(&empty), PINNIX_KV_OK);
    // Empty data still counts as given: the header is ignored, so "name" is not found.
    options.input_data = &empty;
    u.saw_input = false;
    EXPECT_EQ(pinnix_analyze(analyzer, &text, nullptr, &options, nullptr, &table, &u, nullptr), 0u);
    EXPECT_FALSE(u.saw_input);
    EXPECT_EQ(options.input_data, &empty);
    // Without an out pointer the record does not reach the caller, so a pointer into it must not
    // be left behind.
    EXPECT_EQ(options.output_data, nullptr);
    pinnix_kv_data_free(empty);
    pinnix_kv_data_free(input);
}

TEST_F(Analyze, MissingArgumentsGiveFour) {
    pinnix_analysis *analysis = reinterpret_cast<pinnix_analysis *>(1);
    vq_string text = vs(k_simple);
    EXPECT_EQ(pinnix_analyze(nullptr, &text, nullptr, nullptr, nullptr, nullptr, nullptr, &analysis),
              PINNIX_ANALYZE_ERROR_ARGUMENT);
    EXPECT_EQ(analysis, nullptr);
    EXPECT_EQ(pinnix_analyze(analyzer, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              PINNIX_ANALYZE_ERROR_ARGUMENT);
    // Null data with a length is refused, while null data with length 0 is an empty message and
    // accepted.
    vq_string bad{nullptr, 3};
    EXPECT_EQ(pinnix_analyze(analyzer, &bad, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              PINNIX_ANALYZE_ERROR_ARGUMENT);
    // an empty message and no handlers is fine
    vq_string empty{nullptr, 0};
    EXPECT_EQ(pinnix_analyze(analyzer, &empty, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0u);
}

// Set-up must refuse a version it does not know before any result is made, and must still end what
// it began: three refused runs and one good run give four begins and four ends.
TEST_F(Analyze, HeaderParseVersionIsCheckedAtSetUp) {
    pinnix_run_engine_hooks hooks{};
    hooks.flexparse_begin = fake_begin;
    hooks.flexparse_end = fake_end;
    hooks.flexparse_params = fake_params;
    pinnix_run_engines_install(&hooks);
    g_flexparse_begun = g_flexparse_ended = 0;
    for (int64_t version : {0, 3, -1}) {
        params.version = version;
        pinnix_analysis *analysis = reinterpret_cast<pinnix_analysis *>(1);
        EXPECT_EQ(analyze(k_simple, nullptr, nullptr, nullptr, &analysis), PINNIX_ANALYZE_ERROR_INTERNAL)
            << version;
        EXPECT_EQ(analysis, nullptr);
    }
    params.version = 2;
    EXPECT_EQ(analyze(k_simple), 0u);
    EXPECT_EQ(g_flexparse_begun, 4);
    EXPECT_EQ(g_flexparse_ended, 4);
    EXPECT_TRUE(recorder.calls.size() > 0);
}

// In experimental mode the record keeps one entity run per entity for its caller.
TEST_F(Analyze, ExperimentalModeKeepsEntityRuns) {
    uint8_t on = 1;
    ASSERT_TRUE(pinnix_instance_set_setting(instance, pinnix_setting_find("experimental_mode"), &on));
    pinnix_analysis *analysis = nullptr;
    EXPECT_EQ(analyze(k_multipart, nullptr, nullptr, nullptr, &analysis), 0u);
    ASSERT_EQ(analysis->kept_run_count, analysis->entity_count);
    for (uint64_t i = 0; i < analysis->kept_run_count; ++i) EXPECT_NE(analysis->kept_runs[i], nullptr);
    pinnix_analysis_free(analysis);
}

// With every engine off no hook reads an entity run; experimental mode still makes and keeps
// one for every entity, for the dump.
TEST_F(Analyze, EntityRunsWithEveryEngineOff) {
    uint32_t none = 0;
    ASSERT_TRUE(pinnix_instance_set_setting(instance, pinnix_setting_find("engine_mask"), &none));
    for (uint8_t experimental : {0, 1}) {
        ASSERT_TRUE(
            pinnix_instance_set_setting(instance, pinnix_setting_find("experimental_mode"), &experimental));
        pinnix_analysis *analysis = nullptr;
        EXPECT_EQ(analyze(k_multipart, nullptr, nullptr, nullptr, &analysis), 0u);
        ASSERT_NE(analysis, nullptr);
        // Guards the checks below: with no entities, the two counts would agree without proving
        // anything.
        ASSERT_GT(analysis->entity_count, 1u);
        if (experimental) {
            ASSERT_EQ(analysis->kept_run_count, analysis->entity_count);
            for (uint64_t i = 0; i < analysis->kept_run_count; ++i) EXPECT_NE(analysis->kept_runs[i], nullptr) << i;
        } else {
            EXPECT_EQ(analysis->kept_runs, nullptr);
            EXPECT_EQ(analysis->kept_run_count, 0u);
        }
        pinnix_analysis_free(analysis);
    }
}

// The position in the array is the numeric result value, so this also fixes the order of the
// values. The first number past the end gives null.
TEST(AnalyzeNames, Dispositions) {
    const char *names[] = {
        "pinnix_analyze_disposition_ok_complete",    "pinnix_analyze_disposition_ok_halted",
        "pinnix_analyze_disposition_error_handler",  "pinnix_analyze_disposition_error_state",
        "pinnix_analyze_disposition_error_argument", "pinnix_analyze_disposition_error_memory",
        "pinnix_analyze_disposition_error_internal"};
    for (uint32_t i = 0; i < 7; ++i) EXPECT_STREQ(pinnix_analyze_disposition_name(i), names[i]);
    EXPECT_EQ(pinnix_analyze_disposition_name(7), nullptr);
    EXPECT_EQ(pinnix_analyze_disposition_name(UINT32_MAX), nullptr);
}

// Uses bare run objects with just the state set, since a refusal must depend on the state alone.
TEST(AnalyzeServices, OutsideTheirStateTheyRefuse) {
    pinnix_run run{};
    // Every state but the headers step, the one in which headers can be changed.
    for (pinnix_run_state state :
         {PINNIX_RUN_STATE_NONE, PINNIX_RUN_STATE_ENVELOPE, PINNIX_RUN_STATE_BODY, PINNIX_RUN_STATE_ENTITY,
          PINNIX_RUN_STATE_NEW_SIGNATURE, PINNIX_RUN_STATE_REPORT, PINNIX_RUN_STATE_CLIENT}) {
        run.state = state;
        EXPECT_FALSE(pinnix_run_insert_header(&run, 0, vs("A: b\n")));
        EXPECT_FALSE(pinnix_run_replace_header(&run, 0, vs("A: b\n")));
    }
    // Every state but the report step, the one in which an engine can be stopped.
    for (pinnix_run_state state :
         {PINNIX_RUN_STATE_NONE, PINNIX_RUN_STATE_ENVELOPE, PINNIX_RUN_STATE_HEADERS, PINNIX_RUN_STATE_BODY,
          PINNIX_RUN_STATE_ENTITY, PINNIX_RUN_STATE_NEW_SIGNATURE, PINNIX_RUN_STATE_CLIENT}) {
        run = pinnix_run{};
        run.state = state;
        pinnix_run_stop_engine(&run);
        EXPECT_FALSE(run.halted);
        // Holds for every state but new-signature, where this expression is false whatever the
        // service answers.
        EXPECT_FALSE(pinnix_run_set_signature_disposition(&run, nullptr) &&
                     state != PINNIX_RUN_STATE_NEW_SIGNATURE);
    }
    run = pinnix_run{};
    run.state = PINNIX_RUN_STATE_REPORT;
    pinnix_run_halt(&run);
    // The halt of the whole analysis was set first and must remain the reason.
    pinnix_run_stop_engine(&run);  // never weakens a halt
    EXPECT_EQ(run.halt_reason, PINNIX_HALT_ANALYSIS);
    pinnix_run_halt(nullptr);
    pinnix_run_stop_engine(nullptr);
}

// ---- Reporters ----

struct MessageLog {
    std::vector<std::string> texts;
};

// Adds source, level, engine and a mark for the extra pointer in brackets, so "boom [1,0,-]" had
// neither an engine nor an extra pointer.
void log_message(const vq_string *text, uint32_t source, uint32_t level, pinnix_entity *,
                 const pinnix_engine *engine, const void *extra, void *user) {
    static_cast<MessageLog *>(user)->texts.push_back(
        str(*text) + " [" + std::to_string(source) + "," + std::to_string(level) + "," +
        (engine ? engine->name : "-") + (extra ? ",extra" : "") + "]");
}

// Calls the reporters on a bare run with just a handler table and a user, and checks text, source
// and level. Flexparse messages come as 1,0 without an engine, chipotle messages as 2,3 with its
// name.
TEST(AnalyzeReporters, RunTexts) {
    MessageLog log;
    pinnix_handler_table table{};
    table.script_message = log_message;
    pinnix_run run{};
    run.handlers = &table;
    run.user = &log;
    // Only its address matters: it is passed along as the extra pointer.
    int line_record = 0;
    pinnix_run_script_budget(&run, PINNIX_SCRIPT_FLEXPARSE, 12, 4096, &line_record);
    // The largest 32-bit value means that no line is known and is shown as <N/A>.
    pinnix_run_script_budget(&run, PINNIX_SCRIPT_CHIPOTLE, 0xFFFFFFFFu, 100, nullptr);
    pinnix_run_script_error(&run, PINNIX_SCRIPT_FLEXPARSE, "boom", nullptr);
    pinnix_run_script_error(&run, PINNIX_SCRIPT_CHIPOTLE, nullptr, &line_record);
    vq_string items[] = {vs("a"), vs("bc"), vs("")};
    // Items are joined with single spaces, and the empty last one leaves its space behind: "a",
    // "bc" and "" give "a bc ". A count of 0, as in the third call, sends no message.
    pinnix_run_script_messages(&run, PINNIX_SCRIPT_FLEXPARSE, items, 3);
    pinnix_run_script_messages(&run, PINNIX_SCRIPT_CHIPOTLE, items + 1, 1);
    pinnix_run_script_messages(&run, PINNIX_SCRIPT_CHIPOTLE, items, 0);
    // The time is given in microseconds and shown in milliseconds with three decimals: 5678
    // becomes 5.678, and 7 becomes 0.007.
    pinnix_run_script_timing(&run, 1234, 5678);
    pinnix_run_script_timing(&run, 1, 7);
    std::vector<std::string> expected = {
        "instruction limit (4096) reached at line 12 [1,0,-,extra]",
        "instruction limit (100) reached at line <N/A> [2,3,chipotle]",
        "boom [1,0,-]",
        " [2,3,chipotle,extra]",
        "a bc  [1,0,-]",
        "bc [2,3,chipotle]",
        "instruction count: 1234  (5.678 ms) [2,3,chipotle]",
        "instruction count: 1  (0.007 ms) [2,3,chipotle]",
    };
    EXPECT_EQ(log.texts, expected);
    // no slot 7: nothing, no crash
    pinnix_handler_table none{};
    run.handlers = &none;
    pinnix_run_script_timing(&run, 1, 1);
    pinnix_run_script_budget(nullptr, 1, 1, 1, nullptr);
    EXPECT_EQ(log.texts.size(), expected.size());
}

struct LoadLog {
    std::vector<std::string> reports;
};

// Adds @line item|line when the report has a position. A report without one ends after its
// message.
void load_error(const pinnix_list_type *, const vq_string *, const pinnix_load_report *report, void *user) {
    std::string s = std::to_string(report->kind) + " " + str(report->message);
    if (report->position)
        s += " @" + std::to_string(report->position->line_number) + " " + str(report->position->item) + "|" +
             str(report->position->line);
    static_cast<LoadLog *>(user)->reports.push_back(s);
}

// Checks the texts sent while lists are loaded. Errors come as kind 0, script messages and timing
// as kind 4; calls with a null context leave no entry.
TEST(AnalyzeReporters, LoadTexts) {
    LoadLog log;
    pinnix_load_callbacks callbacks{.error = load_error};
    pinnix_load_context context{};
    context.callbacks = &callbacks;
    context.user = &log;
    pinnix_load_script_budget(&context, "fma", 7, 4096);
    pinnix_load_script_budget(&context, "clf", 9, 50);
    // The flag says whether the line number counts: here the report gets position 3, in the next
    // call none at all.
    pinnix_load_script_error(&context, "bad thing", true, 3);
    pinnix_load_script_error(&context, "no line", false, 0);
    vq_string items[] = {vs("x"), vs("y")};
    pinnix_load_script_messages(&context, items, 2);
    pinnix_load_script_timing(&context, 42, 1500);
    pinnix_report_chipotle_list("bad row", "table", 5, "the line", &context);
    pinnix_report_chipotle_list("dropped", "t", 1, "l", nullptr);
    std::vector<std::string> expected = {
        "0 instruction limit (4096) reached during fma initialization at line 7 @7 |",
        "0 instruction limit (50) reached during clf initialization at line 9 @9 |",
        "0 bad thing @3 |",
        "0 no line",
        "4 x y",
        "4 initialization instruction count: 42  (1.500 ms)",
        "0 bad row @5 table|the line",
    };
    EXPECT_EQ(log.reports, expected);
    pinnix_load_script_timing(nullptr, 1, 1);
}

// Engine reporters route by what runs on the thread: a load, an analysis, or nothing.
struct EngineReporterUser {
    MessageLog log;
};

// The reporters take no run, so they must find the one active on this thread. They are called at
// the closing null entity, which comes once per run, so each message appears once.
bool report_from_entity(pinnix_entity *entity, void *user, pinnix_run *) {
    if (!entity) {
        pinnix_report_relish_warning("relish says", 4, "one", "two");
        // Without the second detail text the message arrives with no extra pointer.
        pinnix_report_relish_warning("relish alone", 4, "one", nullptr);
        pinnix_report_splash_debug("splash says");
    }
    (void)user;
    return true;
}

TEST_F(Analyze, EngineReportersDuringAnAnalysis) {
    MessageLog log;
    pinnix_handler_table table{};
    table.entity = report_from_entity;
    table.script_message = log_message;
    vq_string text = vs(k_simple);
    EXPECT_EQ(pinnix_analyze(analyzer, &text, nullptr, nullptr, nullptr, &table, &log, nullptr), 0u);
    std::vector<std::string> expected = {"relish says [2,3,relish,extra]", "relish alone [2,3,relish]",
                                         "splash says [2,3,splash]"};
    EXPECT_EQ(log.texts, expected);
    // The analysis must take its run off the thread when it returns; the two reports below then
    // have no receiver and are dropped.
    EXPECT_EQ(pinnix_run_current(), nullptr);
    pinnix_report_relish_warning("nobody", 1, nullptr, nullptr);  // no load, no run
    pinnix_report_splash_debug("nobody");
    EXPECT_EQ(log.texts.size(), 3u);
}

TEST(AnalyzeCategories, ResolveWithoutChipotle) {
    pinnix_instance *instance = pinnix_instance_new();
    pinnix_analyzer *analyzer = pinnix_analyzer_new(instance);
    vq_string path = vs("a:b");
    // A marker value: a failed lookup must overwrite it with null. In the calls below, a null out
    // pointer is accepted too.
    char *full = reinterpret_cast<char *>(1);
    EXPECT_FALSE(pinnix_analyzer_resolve_content_category(analyzer, &path, &full));
    EXPECT_EQ(full, nullptr);
    EXPECT_FALSE(pinnix_analyzer_resolve_content_category(nullptr, &path, nullptr));
    EXPECT_FALSE(pinnix_analyzer_resolve_content_category(analyzer, nullptr, nullptr));
    pinnix_analyzer_free(analyzer);
    pinnix_instance_free(instance);
}

}  // namespace

// ---- A freed analysis record serves the next message on the thread ----

// Everything an analysis hands out, as text: headers, body, MIME parts with their content
// headers and parameters, entities, signatures and output data.
std::string describe(const pinnix_analysis *a) {
    // Two records with equal dumps count as the same result. Lengths stand in for some of the
    // contents, and no addresses are written, as those differ between records.
    std::string d = "headers " + str(a->headers.raw) + "\n";
    for (uint64_t i = 0; i < a->headers.headers.count; ++i)
        d += " [" + str(a->headers.headers.items[i].name) + "=" + str(a->headers.headers.items[i].value) + "]";
    d += "\nbody " + std::to_string(a->body.len) + " trace " + str(a->trace_header) + "\n";
    // The tree can be null; the dump then says "parts 0" and skips the loop.
    const pinnix_mime_tree *t = a->mime_tree;
    d += "parts " + std::to_string(t ? t->part_count : 0) + "\n";
    for (uint64_t i = 0; t && i < t->part_count; ++i) {
        const pinnix_mime_part *p = t->parts[i];
        d += std::to_string(p->part_class) + " " + std::to_string(p->depth) + " " + str(p->type.media_type) +
             " cs=" + str(p->charset) + " b=" + str(p->boundary) + " f=" + str(p->file_name) +
             " e=" + str(p->encoding) + " body=" + std::to_string(p->body.len) + " h=" +
             std::to_string(p->headers.count);
        for (uint64_t k = 0; k < p->headers.count; ++k) d += " " + str(p->headers.items[k].name);
        for (uint64_t k = 0; k < p->content_header_count; ++k) {
            const pinnix_mime_header &h = p->content_headers[k];
            d += " {" + str(h.value);
            for (uint64_t j = 0; j < h.param_count; ++j)
                d += " " + str(h.params[j].name) + "=" + str(h.params[j].value);
            d += "}";
        }
        // The part's class decides which member of data may be read.
        if (p->part_class == PINNIX_MIME_MULTIPART) {
            const pinnix_mime_multipart &mp = p->data.multipart;
            d += " children " + std::to_string(mp.child_count) + " pre=" + str(mp.preamble) +
                 " epi=" + str(mp.epilogue);
            for (uint64_t k = 0; k < mp.child_count; ++k) d += " " + std::to_string(mp.children[k].content.len);
        } else if (p->part_class == PINNIX_MIME_MESSAGE) {
            d += " embedded " + std::to_string(p->data.message.headers.count);
        }
        d += "\n";
    }
    for (uint64_t i = 0; i < a->entity_count; ++i) {
        const pinnix_entity &e = a->entities[i];
        d += "entity " + std::to_string(e.kind) + " " + std::to_string(e.content.len) + " " +
             (e.kind == PINNIX_ENTITY_MIME_PART ? str(e.data.part.number) : std::string()) + "\n";
    }
    d += "signatures " + std::to_string(a->index->total(true));
    // The index is walked until it returns null, which ends the loop. The dump shows each hash
    // with its count, and +v when a verdict is attached.
    for (uint64_t i = 0; pinnix_signature *s = a->index->get_any(i, true); ++i)
        d += " " + str(s->hash) + "x" + std::to_string(s->count) + (s->verdict ? "+v" : "");
    d += "\noutput " + std::to_string(a->output_data ? a->output_data->count : 0) + " kept runs " +
         std::to_string(a->kept_run_count) + "\n";
    return d;
}

// Gives every part different headers and parameters, so content left over from an earlier message
// would show in the dump. The number of parts sets how much storage a record has to grow to.
std::string multipart_of(int parts, const std::string &boundary) {
    std::string m = "Subject: many\r\nContent-Type: multipart/mixed; boundary=\"" + boundary +
                    "\"\r\n\r\npreamble text\r\n";
    for (int i = 0; i < parts; ++i)
        m += "--" + boundary + "\r\nContent-Type: text/plain; charset=\"us-ascii\"; name=\"p" +
             std::to_string(i) + ".txt\"\r\nX-Part: " + std::to_string(i) + "\r\n\r\nbody " +
             std::to_string(i) + "\r\n";
    return m + "--" + boundary + "--\r\nepilogue text\r\n";
}

const std::vector<std::string> &reuse_messages() {
    // Built once and kept to the end of the program, because records may hold views into these
    // strings. The set mixes small, nested, empty, headerless and very large messages.
    static const std::vector<std::string> messages = {
        k_simple,
        k_multipart,
        "Subject: nested\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"o\"\r\n\r\n"
        "--o\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>hi</p>\r\n--o\r\n"
        "Content-Type: message/rfc822\r\n\r\nSubject: inner\r\nContent-Type: multipart/alternative; "
        "boundary=\"i\"\r\n\r\n--i\r\nContent-Type: text/plain\r\n\r\ninner one\r\n--i--\r\n--o\r\n"
        "Content-Type: application/octet-stream; name*0*=utf-8''%E2%82%AC; name*1=\"uro.bin\"\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\nAAEC\r\n--o--\r\n",
        "From: a@example.org\r\nTo: b@example.net\r\nSubject: =?utf-8?q?caf=C3=A9?=\r\n\r\nno parts here\r\n",
        "",
        "No header line at all",
        multipart_of(40, "many"),
        multipart_of(3000, "huge"),  // above what a kept record holds on to
    };
    return messages;
}

// Analyses one message with its record handed out; the record is the caller's to free.
pinnix_analysis *analyze_kept(pinnix_analyzer *analyzer, Recorder *recorder, const std::string &message) {
    // Takes the size from the string, so an empty message works too. The message must outlive the
    // returned record.
    vq_string text{message.data(), message.size()};
    pinnix_analysis *analysis = nullptr;
    EXPECT_EQ(pinnix_analyze(analyzer, &text, nullptr, nullptr, nullptr, &k_handlers, recorder, &analysis), 0u);
    return analysis;
}

// Each message on a record never used before, for comparison.
std::vector<std::string> fresh_descriptions(pinnix_analyzer *analyzer, Recorder *recorder) {
    std::vector<std::string> out;
    for (const std::string &m : reuse_messages()) {
        // Taking the kept record and holding on to it forces the analysis below to make a new one.
        pinnix_analysis *hold = pinnix_analysis_new();  // empties the thread's kept record
        pinnix_analysis *a = analyze_kept(analyzer, recorder, m);
        EXPECT_NE(a, nullptr);
        out.push_back(a ? describe(a) : "");
        // Freed before hold, so this record takes the thread's empty place; the next round's hold
        // then takes it away again.
        pinnix_analysis_free(a);
        pinnix_analysis_free(hold);
    }
    return out;
}

// Runs every ordered pair of the eight messages, 64 in all, each message with itself included.
// Anything the first leaves in the record would change the dump of the second.
TEST_F(Analyze, ReusedRecordGivesWhatAFreshOneGives) {
    const std::vector<std::string> &messages = reuse_messages();
    std::vector<std::string> fresh = fresh_descriptions(analyzer, &recorder);
    for (size_t i = 0; i < messages.size(); ++i) {
        for (size_t k = 0; k < messages.size(); ++k) {
            pinnix_analysis *first = analyze_kept(analyzer, &recorder, messages[i]);
            ASSERT_NE(first, nullptr);
            EXPECT_EQ(describe(first), fresh[i]) << i;
            pinnix_analysis_free(first);
            pinnix_analysis *second = analyze_kept(analyzer, &recorder, messages[k]);
            ASSERT_NE(second, nullptr);
            // Without this check the test could pass on two separate records and prove nothing
            // about reuse.
            EXPECT_EQ(second, first) << "the freed record serves the next message";
            EXPECT_EQ(describe(second), fresh[k]) << i << " then " << k;
            pinnix_analysis_free(second);
        }
    }
}

// Takes one set of dumps with header changes, verdicts and repeated signatures, and one without. A
// changed run is then followed by a plain one on the same record, which must match the plain set.
TEST_F(Analyze, ReusedRecordAfterHeaderChangesAndVerdicts) {
    recorder.insert_header = true;
    recorder.attach_verdict = true;
    engines.relish_signs_twice = true;
    std::vector<std::string> fresh = fresh_descriptions(analyzer, &recorder);
    recorder.insert_header = false;
    recorder.attach_verdict = false;
    engines.relish_signs_twice = false;
    std::vector<std::string> plain = fresh_descriptions(analyzer, &recorder);
    const std::vector<std::string> &messages = reuse_messages();
    for (size_t i = 0; i < messages.size(); ++i) {
        recorder.insert_header = recorder.attach_verdict = engines.relish_signs_twice = true;
        pinnix_analysis *changed = analyze_kept(analyzer, &recorder, messages[i]);
        ASSERT_NE(changed, nullptr);
        EXPECT_EQ(describe(changed), fresh[i]) << i;
        pinnix_analysis_free(changed);
        recorder.insert_header = recorder.attach_verdict = engines.relish_signs_twice = false;
        // The remainder wraps round, so the last and largest message is followed by the first.
        pinnix_analysis *next = analyze_kept(analyzer, &recorder, messages[(i + 1) % messages.size()]);
        ASSERT_NE(next, nullptr);
        EXPECT_EQ(describe(next), plain[(i + 1) % messages.size()]) << i;
        pinnix_analysis_free(next);
    }
}

// A record the caller still holds is never the one the next analysis fills.
TEST_F(Analyze, HeldResultsSurviveLaterAnalyses) {
    const std::vector<std::string> &messages = reuse_messages();
    std::vector<std::string> fresh = fresh_descriptions(analyzer, &recorder);
    std::vector<pinnix_analysis *> held;
    // Nothing is freed in this loop, so every message needs a record of its own.
    for (const std::string &m : messages) held.push_back(analyze_kept(analyzer, &recorder, m));
    // This record is freed at once and serves the next line's analysis, so reuse takes place while
    // the others are held.
    pinnix_analysis_free(analyze_kept(analyzer, &recorder, messages[1]));
    pinnix_analysis_free(analyze_kept(analyzer, &recorder, messages[2]));
    for (size_t i = 0; i < held.size(); ++i) {
        ASSERT_NE(held[i], nullptr);
        EXPECT_EQ(describe(held[i]), fresh[i]) << i;
    }
    for (pinnix_analysis *a : held) pinnix_analysis_free(a);
}

// After a huge message the kept record holds no more than a bounded amount of storage.
TEST_F(Analyze, KeptRecordDropsHugeStorage) {
    // The temporary message lives to the end of the full statement, so it is still there when the
    // record is freed.
    pinnix_analysis_free(analyze_kept(analyzer, &recorder, multipart_of(3000, "huge")));
    // Takes the kept record straight back, without an analysis, to look at the storage it still
    // owns.
    pinnix_analysis *kept = pinnix_analysis_new();
    ASSERT_NE(kept, nullptr);
    constexpr uint64_t k_bound = 64 * 1024;
    // Capacity times element size is the storage held, whatever the number of entries in use.
    EXPECT_LE(kept->entity_list.capacity * sizeof(pinnix_entity), k_bound);
    EXPECT_LE(kept->spare_header_capacity * sizeof(pinnix_header), k_bound);
    EXPECT_EQ(kept->entity_count, 0u);
    EXPECT_EQ(kept->mime_tree, nullptr);
    EXPECT_EQ(kept->rule_state, nullptr);
    // The spare tree may be absent. If it is there, it must be empty and each of its arrays within
    // the bound.
    if (const pinnix_mime_tree *t = kept->spare_tree) {
        EXPECT_EQ(t->part_count, 0u);
        EXPECT_LE(t->part_capacity * sizeof(pinnix_mime_part *), k_bound);
        EXPECT_LE(t->headers.capacity * sizeof(pinnix_header), k_bound);
        EXPECT_LE(t->child_capacity * sizeof(pinnix_mime_child), k_bound);
        EXPECT_LE(t->content_header_capacity * sizeof(pinnix_mime_header), k_bound);
        EXPECT_LE(t->param_capacity * sizeof(pinnix_mime_param), k_bound);
        // At most one block may remain, and the next line limits its size, so together they bound
        // the whole arena.
        EXPECT_LE(t->arena.count, 1u);
        EXPECT_LE(t->arena.first.size, k_bound);
    }
    EXPECT_LE(kept->arena.count, 1u);
    EXPECT_LE(kept->arena.first.size, k_bound);
    pinnix_analysis_free(kept);
}
