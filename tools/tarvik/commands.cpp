// The small subcommands: category names, envelope and KV-data strings, versions, the external
// configuration API, analysis headers parsed back and IP scoring.
#include <arpa/inet.h>

#include <cstdio>

#include "tools/tarvik/tarvik_tool.h"

namespace tarvik_tool {

// ---- Categories, envelope and KV strings ----

int cmd_categories(const std::vector<std::string> &args) {
    // Looked up before the describe call, so a library without the export ends the program before
    // there is a list to free.
    auto free_descs = need<void (*)(char **, unsigned)>("VQ_Tarv_Free_Category_Descs");
    char **names = nullptr;
    int count = 0;
    int rc;
    if (args.empty()) {
        rc = need<int (*)(char ***, int *)>("VQ_Tarv_Describe_Categories")(&names, &count);
    } else {
        long long n = 0;
        // The range test comes before the cast to int: unchecked, 4294967297 would narrow to 1 and
        // list the sub-categories of category 1.
        if (args.size() != 1 || !parse_int(args[0], n) || n < INT32_MIN || n > INT32_MAX)
            usage_error("categories takes [N]");
        rc = need<int (*)(int, char ***, int *)>("VQ_Tarv_Describe_Sub_Categories")(static_cast<int>(n),
                                                                                    &names, &count);
    }
    if (rc != 0) {
        std::printf("unknown category\n");
        return 1;
    }
    // The printed number is the position in the returned list. A null entry keeps its line, so
    // later numbers do not shift.
    for (int i = 0; i < count; ++i) std::printf("%d %s\n", i, names[i] ? names[i] : "");
    // The engine allocated both the array and its strings, and its own release function needs the
    // same count to walk them.
    free_descs(names, static_cast<unsigned>(count));
    return 0;
}

int cmd_envelope(const std::vector<std::string> &args) {
    auto free_fn = need<void (*)(void *)>("VQ_Tarv_Free");
    if (args.empty()) usage_error("envelope takes encode|decode");
    bool protect = false;
    Envelope env;
    std::string text;
    // Starts at 1 because args[0] is the verb. Free text is accepted once and for decode alone;
    // encode takes nothing but options, so a stray word there is a usage error.
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--protect")
            protect = true;
        else if (envelope_option(args, i, env))
            continue;
        else if (args[0] == "decode" && text.empty())
            text = args[i];
        else
            usage_error("envelope does not take '%s'", args[i].c_str());
    }
    HostMessage m;
    if (args[0] == "encode") {
        message_prepare(m, env, {});
        char *out = nullptr;
        // The lookup goes by name and cannot check the signature, so the type written here has to
        // match the export exactly. protect widens from bool to 0 or 1.
        int rc = need<int (*)(void *, char **, int)>("VQ_Tarv_EnvelopeGetEncodedString40")(&m, &out, protect);
        std::printf("VQ_Tarv_EnvelopeGetEncodedString40 %d\n", rc);
        if (out) std::printf("%s\n", out);
        // out can still be null after a failed call, which the free export accepts.
        free_fn(out);
        return rc == 0 ? 0 : 1;
    }
    if (args[0] != "decode") usage_error("envelope takes encode|decode");
    // Decoding starts from a default envelope. The engine writes the result into m through
    // s_set_envelope, a slot that boot() fills for --boot 14 and leaves out of the other tables.
    message_prepare(m, Envelope{}, {});
    int rc = need<int (*)(void *, const char *, int)>("VQ_Tarv_InitEnvelopeFromEncodedString41")(
        &m, text.c_str(), protect);
    std::printf("VQ_Tarv_InitEnvelopeFromEncodedString41 %d\n", rc);
    if (rc != 0) return 1;
    // INET6_ADDRSTRLEN is large enough for both families. With family 0 neither conversion runs,
    // and the client line is printed with an empty address.
    char address[INET6_ADDRSTRLEN] = "";
    if (m.family == HOST_AF_INET) inet_ntop(AF_INET, &m.address4.sin_addr, address, sizeof address);
    if (m.family == HOST_AF_INET6) inet_ntop(AF_INET6, &m.address6.sin6_addr, address, sizeof address);
    std::printf("client %s\nclient-name %s\nhelo %s\nsender %s\n", address, m.client_name.c_str(),
                m.helo.c_str(), m.sender.c_str());
    for (const std::string &r : m.recipient_texts) std::printf("rcpt %s\n", r.c_str());
    return 0;
}

int cmd_kv(const std::vector<std::string> &args) {
    auto free_fn = need<void (*)(void *)>("VQ_Tarv_Free");
    if (args.empty()) usage_error("kv takes encode K=V ... | decode TEXT");
    HostKV kv;
    if (args[0] == "encode") {
        for (size_t i = 1; i < args.size(); ++i) {
            // The split is at the first '=', so "a=b=c" gives key "a" and value "b=c". "k=" is a
            // valid empty value, while "=x" has no key and is refused.
            size_t eq = args[i].find('=');
            if (eq == std::string::npos || eq == 0) usage_error("kv encode takes K=V, not '%s'", args[i].c_str());
            kv.items.emplace_back(args[i].substr(0, eq), args[i].substr(eq + 1));
        }
        char *out = nullptr;
        // The last argument is in the place where cmd_envelope passes its protect flag. It is
        // fixed at 1 here and in the decode call below, so text made by one can be read by the
        // other.
        int rc = need<int (*)(void *, char **, int)>("VQ_Tarv_KVDataGetEncodedString41")(&kv, &out, 1);
        std::printf("VQ_Tarv_KVDataGetEncodedString41 %d\n", rc);
        if (out) std::printf("%s\n", out);
        free_fn(out);
        return rc == 0 ? 0 : 1;
    }
    if (args[0] != "decode" || args.size() != 2) usage_error("kv takes encode K=V ... | decode TEXT");
    // kv travels as an opaque pointer; s_kv_add casts it back to HostKV and appends each pair. As
    // with the envelope, that slot belongs to the version 14 table.
    int rc = need<int (*)(const char *, int, void *)>("VQ_Tarv_InitKVDataFromEncodedString41")(
        args[1].c_str(), 1, &kv);
    std::printf("VQ_Tarv_InitKVDataFromEncodedString41 %d\n", rc);
    // Runs before rc decides the exit status, so pairs added ahead of a failure are still shown.
    for (const auto &[k, v] : kv.items) std::printf("%s=%s\n", k.c_str(), v.c_str());
    return rc == 0 ? 0 : 1;
}

// ---- Subcommands ----

int cmd_version() {
    // main returns from here without boot() or bootstrap(), so any export added to this command is
    // called on a library that has no service table yet.
    std::printf("SDI %u\n", need<uint32_t (*)()>("TARVIK_SDI")());
    std::printf("SDIS");
    // The list ends with a zero: 13, 14, 0 prints "SDIS 13 14". A null list prints no numbers.
    for (const uint32_t *v = need<const uint32_t *(*)()>("TARVIK_SDIS")(); v && *v; ++v)
        std::printf(" %u", *v);
    std::printf("\nVERSION %s\n", need<const char *(*)()>("TARVIK_VERSION")());
    int *ids = nullptr, count = 0;
    need<void (*)(int **, int *)>("VQ_Tarv_All_Supported_Attributes")(&ids, &count);
    std::printf("ATTRIBUTES");
    for (int i = 0; i < count; ++i) std::printf(" %d=%s", ids[i], attribute_name(ids[i]).c_str());
    std::printf("\n");
    engine_free(ids);
    return 0;
}

// Options are collected first, then all changes go out in one call, and the query runs last. So
// "--query --set A=B" still shows the configuration after the change. With no options it does
// nothing and returns 0.
int cmd_config(const std::vector<std::string> &args) {
    auto free_fn = need<void (*)(void *)>("VQ_Tarv_Free");
    std::vector<std::string> keys, values;
    bool query = false;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--query") {
            query = true;
        } else if (args[i] == "--set" && i + 1 < args.size()) {
            // The ++i consumes the value. A --set at the very end has no value, fails the bound
            // test and lands in the usage error.
            const std::string &kv = args[++i];
            size_t eq = kv.find('=');
            if (eq == std::string::npos) usage_error("--set takes KEY=VALUE, not '%s'", kv.c_str());
            keys.push_back(kv.substr(0, eq));
            values.push_back(kv.substr(eq + 1));
        } else {
            usage_error("config takes --set KEY=VALUE and --query, not '%s'", args[i].c_str());
        }
    }
    int status = 0;
    if (!keys.empty()) {
        auto change = need<uint32_t (*)(const char **, const char **, uint32_t *, size_t, char **, size_t)>(
            "VQ_Tarv_CFE_EXTERNAL_ChangeConfig");
        size_t n = keys.size();
        std::vector<const char *> k(n), v(n);
        std::vector<uint32_t> results(n);
        // One zeroed buffer per key, so an entry without a message reads as an empty string. The
        // size 256 is repeated in the call below and has to stay equal to it.
        std::vector<std::vector<char>> texts(n, std::vector<char>(256));
        std::vector<char *> text_ptrs(n);
        // k, v and text_ptrs only borrow memory from keys, values and texts; none of those may
        // grow or be reassigned before the results are printed.
        for (size_t i = 0; i < n; ++i) {
            k[i] = keys[i].c_str();
            v[i] = values[i].c_str();
            text_ptrs[i] = texts[i].data();
        }
        uint32_t rc = change(k.data(), v.data(), results.data(), n, text_ptrs.data(), 256);
        for (size_t i = 0; i < n; ++i)
            std::printf("set %s = %s: %u%s%s\n", k[i], v[i], results[i], texts[i][0] ? " " : "",
                        texts[i].data());
        // The exit status follows the overall return value. The per-key results are printed but do
        // not change it.
        std::printf("ChangeConfig %u\n", rc);
        if (rc != 0) status = 1;
    }
    if (query) {
        auto q = need<uint32_t (*)(char ***, char ***, uint32_t *)>("VQ_Tarv_CFE_EXTERNAL_QueryConfig");
        char **names = nullptr, **vals = nullptr;
        uint32_t count = 0;
        uint32_t rc = q(&names, &vals, &count);
        // count starts at 0, so a query that fails without writing its outputs skips the loop and
        // only null pointers are freed.
        for (uint32_t i = 0; i < count; ++i) {
            std::printf("%s = %s\n", names[i] ? names[i] : "", vals[i] ? vals[i] : "(null)");
            free_fn(names[i]);
            free_fn(vals[i]);
        }
        // The arrays go after their elements, because the loop still reads the pointers from them.
        free_fn(names);
        free_fn(vals);
        if (rc != 0) {
            std::printf("QueryConfig %u\n", rc);
            status = 1;
        }
    }
    return status;
}

int cmd_header(const std::vector<std::string> &args) {
    bool result = false;
    std::string line;
    for (const std::string &a : args) {
        if (a == "--result")
            result = true;
        else if (line.empty())
            line = a;
        else
            usage_error("header takes [--result] LINE");
    }
    if (!result) {
        auto fn = need<int (*)(const char *, int *, int *, int *, int *)>("VQ_Tarv_Score_Analysis");
        // Starting at -1 keeps an output that the engine leaves unwritten from being printed as a
        // plausible 0.
        int score = -1, category = -1, sub = -1, rescan = -1;
        int rc = fn(line.c_str(), &score, &category, &sub, &rescan);
        std::printf("VQ_Tarv_Score_Analysis %d\n", rc);
        if (rc != 0) return 1;
        std::printf("score %d\ncategory %d\nsubcategory %d\nrescan %d\n", score, category, sub, rescan);
        return 0;
    }
    auto fn = need<int (*)(const char *, int *, char **, VQ_Tarv_Result **)>("VQ_Tarv_ScoreAnalysisResult");
    Verdict v;
    char *header = nullptr;
    VQ_Tarv_Result *res = nullptr;
    // The score goes straight into the verdict, while header and res are handed to it only once rc
    // is 0.
    int rc = fn(line.c_str(), &v.score, &header, &res);
    std::printf("VQ_Tarv_ScoreAnalysisResult %d\n", rc);
    if (rc != 0) return 1;
    take_header(header, v);
    take_result(res, v);
    std::fputs(verdict_text("header", v, false).c_str(), stdout);
    return 0;
}

int cmd_ip(const std::vector<std::string> &args) {
    std::string form = "0", address, context;
    for (size_t i = 0; i < args.size(); ++i) {
        // The option needs a value after it. A trailing "--form" is taken as the address instead,
        // and inet_pton then rejects it.
        if (args[i] == "--form" && i + 1 < args.size())
            form = args[++i];
        else if (args[i] == "--context" && i + 1 < args.size())
            context = args[++i];
        else if (address.empty())
            address = args[i];
        else
            usage_error("ip takes [--form 0|40|41|42] [--context NAMES] ADDRESS");
    }
    // Sixteen bytes hold an IPv6 address; an IPv4 one uses the first four. inet_pton writes
    // network byte order and returns 1 only for a valid address.
    unsigned char bytes[16] = {};
    int family = 0;
    if (inet_pton(AF_INET, address.c_str(), bytes) == 1)
        family = HOST_AF_INET;
    else if (inet_pton(AF_INET6, address.c_str(), bytes) == 1)
        family = HOST_AF_INET6;
    else
        usage_error("'%s' is not an IPv4 or IPv6 address", address.c_str());
    Verdict v;
    VQ_Tarv_Result *result = nullptr;
    HostKV kv;
    if (form == "0") {
        if (family != HOST_AF_INET) usage_error("the form 0 takes an IPv4 address");
        uint32_t network;
        std::memcpy(&network, bytes, 4);
        v.rc =
            need<int (*)(uint32_t, int *, VQ_Tarv_Result **)>("VQ_Tarv_ScoreIP")(network, &v.score, &result);
    } else if (form == "40") {
        // family carries the HOST_AF_ value and tells the engine whether to read 4 or 16 of the
        // bytes.
        v.rc = need<int (*)(int, const void *, int *, VQ_Tarv_Result **)>("VQ_Tarv_ScoreIP40")(
            family, bytes, &v.score, &result);
    } else if (form == "41") {
        v.rc = need<int (*)(void *, int, const void *, int *, VQ_Tarv_Result **)>("VQ_Tarv_ScoreIP41")(
            &kv, family, bytes, &v.score, &result);
    } else if (form == "42") {
        // This is the one form that passes the context on; with the others --context is accepted
        // and has no effect.
        v.rc = need<int (*)(const char *, void *, int, const void *, int *, VQ_Tarv_Result **)>(
            "VQ_Tarv_ScoreIP42")(context.c_str(), &kv, family, bytes, &v.score, &result);
    } else {
        usage_error("--form takes 0, 40, 41 or 42");
    }
    // The form doubles as the suffix of the export name, except that "0" stands for the name
    // without one.
    std::printf("VQ_Tarv_ScoreIP%s %d\n", form == "0" ? "" : form.c_str(), v.rc);
    take_result(result, v);
    std::fputs(verdict_text(address, v, false).c_str(), stdout);
    return v.rc == 0 ? 0 : 1;
}

}  // namespace tarvik_tool
