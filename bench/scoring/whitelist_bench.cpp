// The whitelist checks per message with 1,000 body patterns on a 100 KB body; a pathological
// pattern and body that the regex limits bound; the host-name search over 100,000 names; and
// no_content on a 10 MB and a 1 KB body, which cost the same (the scan stops at the second
// visible byte).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>

#include <mutex>
#include <string>

#include "include/tarvik.h"
#include "include/tarvik_checks.h"
#include "scoring/checks/no_content.h"
#include "scoring/checks/whitelist.h"
#include "scoring/msg_stats.h"

namespace {

// The whitelist and empty-content checks run against a fake host: a Message holds the mail data
// and the client's details, and the callbacks read them back from the opaque pointer given to the
// checks. Every benchmark first calls start_once, which installs the callbacks, initialises the
// four whitelists and then feeds them rule text. The lists are shared by the whole process and are
// not reset between benchmarks. Each pass takes a fresh stats record through init, check and free.
struct Message {
    std::string data;
    host_message_t record{};
    void *user_data = nullptr;
    sockaddr_in address{};
    std::string name = "mx1.unlisted-sender.example";
    const char *rcpts[3] = {"one@example.org", "two@example.org", nullptr};
};

Message *msg(void *m) {
    return static_cast<Message *>(m);
}
const host_message_t *message_record(void *m) {
    Message *x = msg(m);
    x->record.data = x->data.data();
    x->record.size = x->data.size();
    return &x->record;
}
void set_user_data(void *m, void *cell) {
    msg(m)->user_data = cell;
}
void *get_user_data(void *m) {
    return msg(m)->user_data;
}
int envelope_present(void *) {
    return 1;
}
const sockaddr *client_address(void *m) {
    return reinterpret_cast<const sockaddr *>(&msg(m)->address);
}
// This must agree with the sockaddr_in that client_address returns.
int client_family(void *) {
    return HOST_AF_INET;
}
const char *client_host_name(void *m) {
    return msg(m)->name.c_str();
}
const char *helo(void *) {
    return "mx1.unlisted-sender.example";
}
const char *mail_from(void *) {
    return "sender@unlisted-sender.example";
}
// The null pointer at the end of the array marks where the recipients stop.
const char **recipients(void *m) {
    return msg(m)->rcpts;
}

// The four rule receivers share one signature, so the function passed in decides which list gets
// the text.
void receive(int (*fn)(void *, const char *, int, const char *, size_t, char *, size_t),
             const std::string &text) {
    char error[128];
    fn(nullptr, "awl", 0, text.data(), text.size(), error, sizeof error);
}

void start_once() {
    // The library may enter a benchmark function several times while it settles the iteration
    // count; the flag keeps the rules from being loaded again.
    static std::once_flag once;
    std::call_once(once, [] {
        static host_sdi_v14_t table{};
        table.message_record = message_record;
        table.set_user_data = set_user_data;
        table.get_user_data = get_user_data;
        table.envelope_present = envelope_present;
        table.client_address = client_address;
        table.client_family = client_family;
        table.client_host_name = client_host_name;
        table.helo = helo;
        table.mail_from = mail_from;
        table.recipients = recipients;
        TARVIK_BOOT_SDI(14, &table);
        VQ_Tarv_bootstrap_initialization("/nonexistent-tarvik", nullptr, nullptr, 0);
        body_whitelist::init("");
        ip_whitelist::init("");
        env_whitelist::init("");
        header_whitelist::init("");
        // None of these phrases occurs in the text that message() builds, so the body check has to
        // search without a hit.
        std::string body_rules;
        for (int i = 0; i < 1000; ++i)
            body_rules += "type=body;regex=unlisted phrase number " + std::to_string(i) + "\n";
        receive(awl_body_receive, body_rules);
        // Neither rule fits the fake envelope: the helo name is a different host and no recipient
        // starts with "postmaster@".
        receive(awl_env_receive,
                "type=envelope;command=helo;regex=^relay\\.partner\\.example$\n"
                "type=envelope;command=rcpt to;regex=^postmaster@\n");
        receive(awl_header_receive, "type=header;header=X-Partner;regex=approved\n");
        std::string names;
        // The host number makes every name unique, while the domain repeats after 97: host 100
        // falls under partner3.
        for (int i = 0; i < 100000; ++i)
            names += "type=host;address=host" + std::to_string(i) + ".partner" + std::to_string(i % 97) +
                     ".example\n";
        // The client address set in message() lies outside this range, so the address misses as
        // well.
        names += "type=host;address=198.51.100.0/24\n";
        receive(awl_ip_receive, names);
    });
}

// The size covers headers and body together. Lines of 58 bytes are added whole, so the result can
// exceed the request by up to 57 bytes.
Message message(size_t body_size) {
    Message m;
    m.data = "From: a@example.org\r\nTo: b@example.net\r\nSubject: benchmark\r\n\r\n";
    while (m.data.size() < body_size)
        m.data += "Lorem ipsum dolor sit amet, consectetur adipiscing elit.\r\n";
    m.address.sin_family = AF_INET;
    inet_pton(AF_INET, "203.0.113.7", &m.address.sin_addr);
    return m;
}

void BM_FourChecks(benchmark::State &state) {
    start_once();
    Message m = message(100 * 1024);
    for (auto _ : state) {
        // A fresh record on each pass keeps earlier results from affecting the next one.
        VQ_Tarv_MsgStats r;
        msgstats_init(&r, nullptr, 0, nullptr);
        wl_body_check(&m, &r);
        wl_env_check(&m, &r);
        wl_header_check(&m, &r);
        wl_ip_check(&m, &r);
        benchmark::DoNotOptimize(r.final);
        msgstats_free(&r);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.data.size()));
}
BENCHMARK(BM_FourChecks)->Unit(benchmark::kMillisecond);

// Nested quantifiers over a long run without the final letter: the match limit ends it.
void BM_PathologicalBodyPattern(benchmark::State &state) {
    start_once();
    static std::once_flag once;
    // This rule has its own flag because start_once does not load it, and it must be sent only
    // once although the function runs for two arguments.
    std::call_once(once, [] { receive(awl_body_receive, "type=body;regex=(a+)+b\n"); });
    Message m;
    // A run of n letters can be split among the nested groups in 2^(n-1) ways, so without a limit
    // a backtracking matcher could face over two billion splits for n = 32.
    m.data = "Subject: x\r\n\r\n" + std::string(static_cast<size_t>(state.range(0)), 'a');
    for (auto _ : state) {
        VQ_Tarv_MsgStats r;
        msgstats_init(&r, nullptr, 0, nullptr);
        wl_body_check(&m, &r);
        benchmark::DoNotOptimize(r.final);
        msgstats_free(&r);
    }
}
BENCHMARK(BM_PathologicalBodyPattern)->Arg(32)->Arg(4096)->Unit(benchmark::kMillisecond);

// A name of five labels that misses: five binary searches in each of the two lists.
void BM_HostNameSearch(benchmark::State &state) {
    start_once();
    Message m = message(1024);
    // client_host_name reads the field when it is called, so replacing the default name here is
    // enough.
    m.name = "a.b.c.d.unlisted.example";
    for (auto _ : state) {
        VQ_Tarv_MsgStats r;
        msgstats_init(&r, nullptr, 0, nullptr);
        wl_ip_check(&m, &r);
        benchmark::DoNotOptimize(r.final);
        msgstats_free(&r);
    }
}
BENCHMARK(BM_HostNameSearch);

void BM_NoContent(benchmark::State &state) {
    start_once();
    // The message is built before the loop, so filling 10 MB does not count towards the scan.
    Message m = message(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        VQ_Tarv_MsgStats r;
        msgstats_init(&r, nullptr, 0, nullptr);
        no_content_check(&m, &r);
        benchmark::DoNotOptimize(r.empty_messages);
        msgstats_free(&r);
    }
}
BENCHMARK(BM_NoContent)->Arg(1024)->Arg(10 * 1024 * 1024);

}  // namespace
