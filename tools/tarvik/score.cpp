// The score subcommand: each message through the chosen scoring export and form, on one or
// more threads, printed in the chosen output form or measured (--bench).
#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <thread>

#include "tools/tarvik/tarvik_tool.h"

namespace tarvik_tool {

namespace {

struct ScoreOptions {
    std::string mode = "message";
    std::string form = "42";
    // A separate flag is needed because 0 is a possible mask: without the flag the exports get a
    // null pointer, with it a pointer to the value. have_context likewise tells an empty context
    // from none.
    bool have_mask = false;
    uint64_t mask = 0;
    bool json = false;
    bool have_context = false;
    std::string context;
    unsigned threads = 1;
    bool bench = false;
    bool start_checks = false;  // the engine comes up and down through the check table
    int32_t threshold = 0;      // passed to the scoring exports for the outbreak filter
    std::vector<std::pair<std::string, std::string>> kv;
    std::vector<std::pair<uint32_t, std::string>> edits;
    unsigned wait_before = 0;  // seconds between start-up and the first message
    Envelope env;
    ResultQuery query;
};

// need() copies a raw symbol address into these types, so nothing checks them against the library,
// and a wrong parameter order would go unnoticed until the call. From the plain form, 40 adds the
// engine mask, 41 puts the KV object before it, and 42 puts the context before both. The sender
// types follow the same order without the mask.
typedef int (*score_plain_fn)(void *, const char *, uint32_t, int32_t, int *, char **, VQ_Tarv_Result **);
typedef int (*score_40_fn)(void *, const uint64_t *, const char *, uint32_t, int32_t, int *, char **,
                           VQ_Tarv_Result **);
typedef int (*score_41_fn)(void *, void *, const uint64_t *, const char *, uint32_t, int32_t, int *, char **,
                           VQ_Tarv_Result **);
typedef int (*score_42_fn)(void *, const char *, void *, const uint64_t *, const char *, uint32_t, int32_t,
                           int *, char **, VQ_Tarv_Result **);
typedef int (*sender_41_fn)(void *, void *, const char *, uint32_t, int32_t, int *, char **,
                            VQ_Tarv_Result **);
typedef int (*sender_42_fn)(void *, const char *, void *, const char *, uint32_t, int32_t, int *, char **,
                            VQ_Tarv_Result **);

// Runs one message through the export chosen by mode and form, then moves what the engine handed
// out into a Verdict. Worker threads call it concurrently with the same options, so it only reads
// o and keeps its working state in locals.
Verdict score_one(HostMessage &m, const ScoreOptions &o) {
    Verdict v;
    // Each call fills its own KV object from the options, so changes made to it while one message
    // is scored do not reach the others.
    HostKV kv;
    kv.items = o.kv;
    const uint64_t *mask = o.have_mask ? &o.mask : nullptr;
    const char *context = o.have_context ? o.context.c_str() : nullptr;
    char *header = nullptr;
    VQ_Tarv_Result *result = nullptr;
    const char *raw = m.data.data();
    auto raw_length = static_cast<uint32_t>(m.data.size());
    if (o.mode == "score") {
        // This export returns nothing, so v.rc stays 0, and an error can show only through
        // t_message_error. It is also the one branch that sets category, subcategory and rescan.
        need<void (*)(void *, int *, int *, int *, int *, char **)>("VQ_Tarv_Score")(
            &m, &v.score, &v.category, &v.subcategory, &v.rescan, &header);
    } else if (o.mode == "features") {
        // There is no score in this mode, and clearing the flag keeps the initial -1 from being
        // printed as one.
        v.scored = false;
        VQ_Tarv_Feature *features = nullptr;
        unsigned count = 0;
        v.rc = need<int (*)(void *, VQ_Tarv_Feature **, unsigned *)>("VQ_Tarv_FeaturesMessage")(&m, &features,
                                                                                                &count);
        auto free_fn = need<void (*)(void *)>("VQ_Tarv_Free");
        // The texts are copied and released one by one before the array that holds their pointers
        // is released.
        for (unsigned i = 0; i < count; ++i) {
            v.features.emplace_back(features[i].is_ip, features[i].text ? features[i].text : "");
            free_fn(features[i].text);
        }
        free_fn(features);
    } else {
        // The mode's export with the form's number (none for 0). The sender forms take no engine
        // mask, so the sender's 40 is called as the plain form is.
        bool sender = o.mode == "sender";
        std::string name = sender                ? "VQ_Tarv_ScoreSender"
                           : o.mode == "content" ? "VQ_Tarv_ScoreContent"
                                                 : "VQ_Tarv_ScoreMessage";
        // Mode "content" with form "41" gives "VQ_Tarv_ScoreContent41", while form "0" leaves the
        // bare name. A name the library lacks ends the program inside need().
        if (o.form != "0") name += o.form;
        const char *export_name = name.c_str();
        const int32_t th = o.threshold;
        // The order of these tests matters. The sender's 40 has to be caught here, before the
        // general 40 branch that passes a mask, and once 0, 40 and 41 are gone a remaining sender
        // form can only be 42.
        if (o.form == "0" || (sender && o.form == "40"))
            v.rc = need<score_plain_fn>(export_name)(&m, raw, raw_length, th, &v.score, &header, &result);
        else if (sender && o.form == "41")
            v.rc = need<sender_41_fn>(export_name)(&m, &kv, raw, raw_length, th, &v.score, &header, &result);
        else if (sender)
            v.rc = need<sender_42_fn>(export_name)(&m, context, &kv, raw, raw_length, th, &v.score, &header,
                                                   &result);
        else if (o.form == "40")
            v.rc = need<score_40_fn>(export_name)(&m, mask, raw, raw_length, th, &v.score, &header, &result);
        else if (o.form == "41")
            v.rc = need<score_41_fn>(export_name)(&m, &kv, mask, raw, raw_length, th, &v.score, &header,
                                                  &result);
        else
            v.rc = need<score_42_fn>(export_name)(&m, context, &kv, mask, raw, raw_length, th, &v.score,
                                                  &header, &result);
    }
    // Both calls ignore null, so modes that produce no header or no result need no special case.
    take_header(header, v);
    take_result(result, v, o.query);
    return v;
}

// Accepts decimal, or hexadecimal after 0x: "0x1F" gives 31. A bare "0x" is too short for the
// prefix test and fails as decimal at the x. Signs, trailing characters and values above 64 bits
// are refused as well.
bool parse_mask(const std::string &text, uint64_t &out) {
    const char *first = text.data(), *last = text.data() + text.size();
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        // from_chars does not accept a 0x prefix even in base 16, so it is stepped over here.
        first += 2;
        base = 16;
    }
    auto r = std::from_chars(first, last, out, base);
    return r.ec == std::errc() && r.ptr == last && first != last;
}

}  // namespace

// On a match i is left on the value, and the caller's own loop step then moves past it. Repeated
// --rcpt options add up, while a repeat of another option replaces the earlier value. An option
// that stands last, without a value, returns false and is left for the caller to reject.
bool envelope_option(const std::vector<std::string> &args, size_t &i, Envelope &env) {
    const std::string &a = args[i];
    if (i + 1 >= args.size()) return false;
    if (a == "--client")
        env.client = args[++i];
    else if (a == "--client-name")
        env.client_name = args[++i];
    else if (a == "--helo")
        env.helo = args[++i];
    else if (a == "--sender")
        env.sender = args[++i];
    else if (a == "--rcpt")
        env.recipients.push_back(args[++i]);
    else
        return false;
    return true;
}

// Parses the arguments, loads and prepares the messages, scores them on the worker threads, then
// prints. The result is 0 only if every input was read, every message scored without error and,
// with --start-checks, the checks started and stopped cleanly.
int cmd_score(const std::vector<std::string> &args) {
    ScoreOptions o;
    std::vector<std::string> files;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        // Options that need a value test this, so one given last without a value falls through to
        // the "--" branch and is reported as not taken.
        bool has_value = i + 1 < args.size();
        if (envelope_option(args, i, o.env)) continue;
        if (a == "--json") {
            o.json = true;
        } else if (a == "--start-checks") {
            o.start_checks = true;
        } else if (a == "--threshold" && has_value) {
            long long threshold;
            if (!parse_int(args[++i], threshold) || threshold < INT32_MIN || threshold > INT32_MAX)
                die(2, "--threshold takes a 32-bit number");
            o.threshold = static_cast<int32_t>(threshold);
        } else if (a == "--bench") {
            o.bench = true;
        } else if (a == "--mode" && has_value) {
            o.mode = args[++i];
            if (o.mode != "message" && o.mode != "content" && o.mode != "sender" && o.mode != "score" &&
                o.mode != "features")
                usage_error("--mode takes message, content, sender, score or features");
        } else if (a == "--form" && has_value) {
            o.form = args[++i];
            if (o.form != "0" && o.form != "40" && o.form != "41" && o.form != "42")
                usage_error("--form takes 0, 40, 41 or 42");
        } else if (a == "--engines" && has_value) {
            if (!parse_mask(args[++i], o.mask)) usage_error("--engines takes a number (0x for hexadecimal)");
            o.have_mask = true;
        } else if (a == "--kv" && has_value) {
            const std::string &kv = args[++i];
            // Splitting at the first "=" lets the value contain more of them: "a=b=c" gives key a
            // and value "b=c". An empty value is accepted, an empty key is not.
            size_t eq = kv.find('=');
            if (eq == std::string::npos || eq == 0) usage_error("--kv takes K=V, not '%s'", kv.c_str());
            o.kv.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
        } else if (a == "--header-edit" && has_value) {
            const std::string &e = args[++i];
            size_t colon = e.find(':');
            long long op = 0;
            // Only the first colon separates the two parts, so "2:Subject: hi" becomes operation 2
            // with the line "Subject: hi".
            if (colon == std::string::npos || !parse_int(e.substr(0, colon), op) || op < 0 || op > UINT32_MAX)
                usage_error("--header-edit takes OP:LINE, not '%s'", e.c_str());
            o.edits.emplace_back(static_cast<uint32_t>(op), e.substr(colon + 1));
        } else if (a == "--context" && has_value) {
            o.context = args[++i];
            o.have_context = true;
        } else if (a == "--attribute" && has_value) {
            long long id = 0;
            // The range is tested first so that the cast cannot turn a large number into a
            // supported id. The lookup calls the engine library, which must therefore be loaded
            // before the arguments are parsed.
            if (!parse_int(args[++i], id) || id < INT32_MIN || id > INT32_MAX ||
                !need<int (*)(int)>("VQ_Tarv_Supported_Attribute")(static_cast<int>(id)))
                usage_error("--attribute takes a supported attribute id, not '%s'", args[i].c_str());
            o.query.attributes.push_back(static_cast<int>(id));
        } else if (a == "--signatures" && has_value) {
            const std::string &which = args[++i];
            if (which == "all")
                o.query.scored = -1;
            else if (which == "scored" || which == "unscored")
                o.query.scored = which == "scored" ? 1 : 0;
            else
                usage_error("--signatures takes all, scored or unscored");
        } else if (a == "--wait-before" && has_value) {
            long long n = 0;
            if (!parse_int(args[++i], n) || n < 0 || n > 3600) usage_error("--wait-before takes 0 to 3600 seconds");
            o.wait_before = static_cast<unsigned>(n);
        } else if (a == "--threads" && has_value) {
            long long n = 0;
            if (!parse_int(args[++i], n) || n < 1 || n > 256) usage_error("--threads takes 1 to 256");
            o.threads = static_cast<unsigned>(n);
        } else if (a.compare(0, 2, "--") == 0) {
            usage_error("score does not take '%s'", a.c_str());
        } else {
            files.push_back(a);
        }
    }
    if (files.empty()) usage_error("score takes FILE|DIR|MBOX ...");
    if (o.start_checks && !engine_checks_start()) return 1;
    std::vector<HostMessage> messages;
    bool ok = true;
    for (const std::string &f : files) ok = collect(f, messages) && ok;
    // Preparation waits until all files are collected. Growth of the vector moves its messages,
    // and a record prepared earlier could then point at the old place of a short text.
    for (HostMessage &m : messages) message_prepare(m, o.env, o.edits);
    // Lets the engine's threads settle first (the tracking service's settings, for one).
    if (o.wait_before) std::this_thread::sleep_for(std::chrono::seconds(o.wait_before));
    std::vector<std::string> texts(messages.size());
    // One char per message rather than vector<bool>, whose packed bits would make neighbouring
    // messages share a byte and race between threads. Since the vectors here have their final
    // size, workers write to their own slots without a lock.
    std::vector<char> failed(messages.size(), 0);
    std::vector<double> latency(messages.size());  // microseconds
    std::atomic<size_t> next{0}, done{0};
    auto worker = [&]() {
        // fetch_add gives each index to exactly one worker, so a slow message holds up one thread
        // while the others go on. A worker stops once its index is past the end.
        for (size_t i; (i = next.fetch_add(1)) < messages.size();) {
            // The flag is per thread and stays set until cleared, so without this an error from
            // one message would also mark the next one on this thread as failed.
            t_message_error = false;
            auto start = std::chrono::steady_clock::now();
            // The timed span covers the engine call and the copying and freeing of its results,
            // but not the formatting of the output.
            Verdict v = score_one(messages[i], o);
            latency[i] =
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
            failed[i] = v.rc != 0 || t_message_error;
            texts[i] = verdict_text(messages[i].name, v, o.json);
            // Each worker gets a different count, so a given multiple of 1000 is reported once.
            // The log lock keeps the line from mixing with other output written under it.
            size_t n = done.fetch_add(1) + 1;
            if (n % 1000 == 0) {
                std::lock_guard<std::mutex> hold(g_log_lock);
                std::fprintf(stderr, "tarvik: scored %zu of %zu\n", n, messages.size());
            }
        }
    };
    auto run_start = std::chrono::steady_clock::now();
    if (o.threads == 1) {
        worker();
    } else {
        std::vector<std::thread> pool;
        for (unsigned t = 0; t < o.threads; ++t) pool.emplace_back(worker);
        for (std::thread &t : pool) t.join();
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - run_start).count();
    int status = ok ? 0 : 1;
    // Printing waits for all workers, so the output follows the input order whatever the number of
    // threads.
    for (size_t i = 0; i < messages.size(); ++i) {
        if (!o.bench) std::fputs(texts[i].c_str(), stdout);
        if (failed[i]) status = 1;
    }
    if (o.bench && !latency.empty()) {
        // Sorting breaks the link between latency and message index, which is no longer needed
        // here. The percentile index is rounded down: with 10 messages p50 reads index 4 and p99
        // reads index 8, the second slowest.
        std::sort(latency.begin(), latency.end());
        auto at = [&latency](double q) {
            return latency[static_cast<size_t>(q * static_cast<double>(latency.size() - 1))];
        };
        std::printf("%zu messages, %u threads, %.1f messages/s, p50 %.1f us, p99 %.1f us\n", latency.size(),
                    o.threads, seconds > 0 ? static_cast<double>(latency.size()) / seconds : 0.0, at(0.50),
                    at(0.99));
    }
    // The engine goes down after the results are printed, so a failed stop changes the exit status
    // but loses no output.
    if (o.start_checks && !engine_checks_stop()) status = 1;
    return status;
}

}  // namespace tarvik_tool
