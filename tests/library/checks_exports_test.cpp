// The plug-in checks and the manifest tables as a host finds them: by name in the loaded library.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "include/tarvik_checks.h"

namespace {

// The first call opens the library and later calls return the same handle. It is not closed, so
// function and data pointers taken from it stay valid from one test to the next. A failed load is
// remembered too: the null handle is returned again without another attempt, which is why the
// tests assert on it before they look anything up.
void *library() {
    // RTLD_NOW resolves the undefined functions at load, so a missing dependency shows up here and
    // not in the middle of a later call. RTLD_LOCAL keeps the names out of the global scope, so
    // lookups have to go through this handle.
    static void *handle = dlopen(TARVIK_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    return handle;
}

// The Itanium name of a member of a check namespace.
std::string mangled(const std::string &check, const std::string &member, const char *suffix) {
    // Each part is preceded by its length, and the suffix closes the nested name with E before the
    // parameter types. For example empty_init, init and EPKc give _ZN10empty_init4initEPKc.
    return "_ZN" + std::to_string(check.size()) + check + std::to_string(member.size()) + member + suffix;
}

// Returns a null T when the name is not exported, so a caller can test for absence as well as
// presence. T has to be a pointer type of the size of void *.
template <typename T>
T symbol(const std::string &name) {
    void *p = dlsym(library(), name.c_str());
    T out{};
    // dlsym hands out an object pointer; copying its bytes gives the function pointer without a
    // cast between the two kinds.
    if (p) std::memcpy(&out, &p, sizeof out);
    return out;
}

// The record is a variable, so its mangled name ends at the closing E with no parameter types:
// msgscore_0 gives _ZN10msgscore_06configE. The result points into the loaded library and is null
// if the name is absent.
const check_config_t *config_of(const std::string &check) {
    return static_cast<const check_config_t *>(dlsym(library(), mangled(check, "config", "E").c_str()));
}

// Seven named checks and msgscore_0 to msgscore_100 make 108 names. no_content is left out because
// the caller expects four members of each name listed here.
std::vector<std::string> check_names() {
    std::vector<std::string> names{"single_gene",      "empty_init",   "body_whitelist", "env_whitelist",
                                   "header_whitelist", "ip_whitelist", "hotstuff_loader"};
    for (int n = 0; n <= 100; ++n) names.push_back("msgscore_" + std::to_string(n));
    return names;
}

// Runs the export lister on the library and keeps the demangled C++ names. If the pipe cannot be
// opened the set is empty, which then fails the comparison with the expected names.
std::set<std::string> exported_cxx_names() {
    std::string cmd = std::string(TARVIK_TOOLS_DIR) + "/tarvik-exports " + TARVIK_LIBRARY_PATH;
    std::set<std::string> names;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return names;
    char line[4096];
    while (std::fgets(line, sizeof line, p)) {
        std::string s(line);
        while (!s.empty() && s.back() == '\n') s.pop_back();
        // Only names inside a namespace contain "::", so the plain C functions are left to the
        // manifest tests below.
        if (s.find("::") != std::string::npos) names.insert(s);
    }
    pclose(p);
    return names;
}

// Two views have to agree: dlsym finds each member under its mangled name, and the lister's whole
// C++ set equals the expected one. The second view catches an extra export, which no lookup by
// name could. The expected set holds 108 times 4 names plus 3 for no_content, 435 in all.
TEST(CheckExports, EveryQuartetIsExportedAndNothingElseInCxx) {
    ASSERT_NE(library(), nullptr) << dlerror();
    std::set<std::string> expected;
    for (const std::string &check : check_names()) {
        // Spelled as the demangler prints them, "char const*" and "void*", since the comparison is
        // between plain strings.
        for (const char *member : {"::config", "::init(char const*)", "::run(void*)", "::shutdown()"})
            expected.insert(check + member);
        EXPECT_NE(symbol<bool (*)(const char *)>(mangled(check, "init", "EPKc")), nullptr) << check;
        EXPECT_NE(symbol<bool (*)(void *)>(mangled(check, "run", "EPv")), nullptr) << check;
        EXPECT_NE(symbol<bool (*)()>(mangled(check, "shutdown", "Ev")), nullptr) << check;
        EXPECT_NE(config_of(check), nullptr) << check;
    }
    // no_content has no shutdown.
    for (const char *member : {"::config", "::init(char const*)", "::run(void*)"})
        expected.insert(std::string("no_content") + member);
    EXPECT_NE(symbol<bool (*)(const char *)>(mangled("no_content", "init", "EPKc")), nullptr);
    EXPECT_NE(symbol<bool (*)(void *)>(mangled("no_content", "run", "EPv")), nullptr);
    // Here null is the wanted answer: the lookup must fail.
    EXPECT_EQ(symbol<bool (*)()>(mangled("no_content", "shutdown", "Ev")), nullptr);
    EXPECT_NE(config_of("no_content"), nullptr);
    EXPECT_EQ(exported_cxx_names(), expected);
}

// The records are read straight from the library's data, without calling init first. Each msgscore
// check carries its own number in the last value, so msgscore_37 ends in 37 while the checks
// without a score end in 0.
TEST(CheckExports, ConfigRecords) {
    ASSERT_NE(library(), nullptr);
    struct Case {
        const char *check;
        check_config_t config;
    } cases[] = {
        {"single_gene", {3, 0, 1, 0}},  {"empty_init", {3, 0, 0, 0}},     {"msgscore_0", {3, 0, 0, 0}},
        {"msgscore_37", {3, 0, 0, 37}}, {"msgscore_100", {3, 0, 0, 100}}, {"body_whitelist", {3, 0, 1, 0}},
        {"env_whitelist", {3, 0, 1, 0}}, {"header_whitelist", {3, 0, 1, 0}}, {"ip_whitelist", {3, 0, 1, 0}},
        {"no_content", {3, 0, 1, 0}},   {"hotstuff_loader", {3, 0, 1, 0}},
    };
    for (const Case &c : cases) {
        const check_config_t *got = config_of(c.check);
        ASSERT_NE(got, nullptr) << c.check;
        // The fields are compared one at a time, so a failure shows which field of which check
        // differs.
        EXPECT_EQ(got->kind, c.config.kind) << c.check;
        EXPECT_EQ(got->reserved, c.config.reserved) << c.check;
        EXPECT_EQ(got->flag, c.config.flag) << c.check;
        EXPECT_EQ(got->number, c.config.number) << c.check;
    }
}

TEST(CheckExports, TrivialChecksThroughTheLoadedLibrary) {
    ASSERT_NE(library(), nullptr);
    auto init = symbol<bool (*)(const char *)>(mangled("empty_init", "init", "EPKc"));
    auto run = symbol<bool (*)(void *)>(mangled("empty_init", "run", "EPv"));
    auto shutdown = symbol<bool (*)()>(mangled("empty_init", "shutdown", "Ev"));
    // Calling through a null pointer would crash the whole test program, so the three lookups are
    // settled first.
    ASSERT_TRUE(init && run && shutdown);
    EXPECT_TRUE(init(nullptr));
    EXPECT_FALSE(run(nullptr));
    EXPECT_TRUE(shutdown());
    // No pin on this thread: the check answers false (and logs, to no host here).
    auto score_run = symbol<bool (*)(void *)>(mangled("msgscore_0", "run", "EPv"));
    ASSERT_NE(score_run, nullptr);
    EXPECT_FALSE(score_run(nullptr));
}

// The order is part of what is tested. msgscore_100 and msgscore_0 come first among the scores,
// then 99 down to 1, and hotstuff_loader closes the list: 10 + 99 + 1 = 110 names.
std::vector<std::string> expected_order() {
    std::vector<std::string> names{"empty_init",    "single_gene",      "body_whitelist", "ip_whitelist",
                                   "env_whitelist", "header_whitelist", "no_content",     "ocravel",
                                   "msgscore_100",  "msgscore_0"};
    for (int n = 99; n >= 1; --n) names.push_back("msgscore_" + std::to_string(n));
    names.push_back("hotstuff_loader");
    return names;
}

TEST(Manifests, AttributeManifestAndConfiguration) {
    ASSERT_NE(library(), nullptr);
    auto manifest_fn = symbol<const char *const *(*)()>("get_attr_manifest");
    auto config_fn = symbol<const tarvik_attr_config_t *(*)()>("get_attr_config");
    ASSERT_TRUE(manifest_fn && config_fn);
    const char *const *manifest = manifest_fn();
    const tarvik_attr_config_t *config = config_fn();
    std::vector<std::string> order = expected_order();
    // The terminator checks below use the literal index 110, so the length of the expected list is
    // pinned to it here.
    ASSERT_EQ(order.size(), 110u);
    // Both tables are walked with one index: entry i of the manifest and entry i of the
    // configuration must name the same attribute.
    for (size_t i = 0; i < order.size(); ++i) {
        ASSERT_NE(manifest[i], nullptr) << i;
        EXPECT_EQ(manifest[i], order[i]) << i;
        ASSERT_NE(config[i].name, nullptr) << i;
        EXPECT_EQ(config[i].name, order[i]) << i;
        // Two attributes have both numbers at zero, the others at one. Exact comparison is fine
        // here because a float holds 0 and 1 exactly.
        float want = (order[i] == "single_gene" || order[i] == "ocravel") ? 0.0f : 1.0f;
        EXPECT_EQ(config[i].first, want) << order[i];
        EXPECT_EQ(config[i].second, want) << order[i];
    }
    // Entry 110 ends both tables: a null name, with zeros beside it in the configuration.
    EXPECT_EQ(manifest[110], nullptr);
    EXPECT_EQ(config[110].name, nullptr);
    EXPECT_EQ(config[110].first, 0.0f);
    EXPECT_EQ(config[110].second, 0.0f);
    // A second call must return the same address, so the table is not rebuilt for each caller.
    EXPECT_EQ(manifest_fn(), manifest);
}

TEST(Manifests, CorpusConfiguration) {
    ASSERT_NE(library(), nullptr);
    auto corpus_fn = symbol<const tarvik_corpus_config_t *(*)()>("get_corpus_config");
    ASSERT_NE(corpus_fn, nullptr);
    const tarvik_corpus_config_t *c = corpus_fn();
    // The stage list comes first in the block.
    EXPECT_EQ(static_cast<const void *>(c), static_cast<const void *>(&c->stages[0]));
    // Five stages in this order, each with 50 and 50, followed by an entry with a null name that
    // ends the list.
    const char *stages[] = {"CONNECT", "ENV", "HEADER", "BODY", "END"};
    for (size_t i = 0; i < 5; ++i) {
        ASSERT_NE(c->stages[i].stage, nullptr);
        EXPECT_STREQ(c->stages[i].stage, stages[i]);
        EXPECT_EQ(c->stages[i].first, 50.0f);
        EXPECT_EQ(c->stages[i].second, 50.0f);
    }
    EXPECT_EQ(c->stages[5].stage, nullptr);
    EXPECT_EQ(c->stages[5].first, 0.0f);
    int host98 = 0, host20 = 0, ip98 = 0, ip50 = 0;
    std::set<std::string> values;
    for (size_t i = 0; i < 99; ++i) {
        const tarvik_corpus_entry_t &e = c->corpus[i];
        ASSERT_NE(e.value, nullptr) << i;
        ASSERT_NE(e.kind, nullptr) << i;
        // Collected in a set, so that a value listed twice would leave fewer than 99 at the end.
        values.insert(e.value);
        EXPECT_EQ(e.factor, 2.0f) << e.value;
        std::string kind = e.kind, value = e.value;
        if (kind == "host") {
            // Reserved documentation names only.
            bool reserved = value.ends_with(".example") || value.ends_with("example.com") ||
                            value.ends_with("example.net") || value.ends_with("example.org");
            EXPECT_TRUE(reserved) << value;
            host98 += e.weight == 98.0f;
            host20 += e.weight == 20.0f;
        } else {
            EXPECT_EQ(kind, "ip") << value;
            bool reserved = value.starts_with("192.0.2.") || value.starts_with("198.51.100.") ||
                            value.starts_with("203.0.113.");
            EXPECT_TRUE(reserved) << value;
            ip98 += e.weight == 98.0f;
            ip50 += e.weight == 50.0f;
        }
    }
    // An entry raises at most one of the four counters, and 93 + 2 + 2 + 2 = 99. An entry with
    // some other weight would therefore leave one of the totals short.
    EXPECT_EQ(host98, 93);
    EXPECT_EQ(host20, 2);
    EXPECT_EQ(ip98, 2);
    EXPECT_EQ(ip50, 2);
    EXPECT_EQ(values.size(), 99u);
    // The 99 entries are followed by one with null strings and zero numbers, which ends the list.
    const tarvik_corpus_entry_t &end = c->corpus[99];
    EXPECT_EQ(end.value, nullptr);
    EXPECT_EQ(end.kind, nullptr);
    EXPECT_EQ(end.weight, 0.0f);
    EXPECT_EQ(end.factor, 0.0f);
}

TEST(Manifests, ConfigurationBlockIsZero) {
    ASSERT_NE(library(), nullptr);
    auto block_fn = symbol<const void *(*)()>("KXW_CONFIG_FUNCTION");
    ASSERT_NE(block_fn, nullptr);
    const unsigned char *block = static_cast<const unsigned char *>(block_fn());
    ASSERT_NE(block, nullptr);
    // The fatal form stops at the first byte that is not zero, so a wrong block gives one failure
    // with its offset instead of one for each byte.
    for (unsigned i = 0; i < TARVIK_CONFIG_BLOCK_SIZE; ++i) ASSERT_EQ(block[i], 0) << i;
}

}  // namespace
