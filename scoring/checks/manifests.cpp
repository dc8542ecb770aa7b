// The host framework's manifest tables: check names and attributes, processing stages and the
// corpus list, and the zero-filled configuration block. Host names and addresses of the corpus
// list are reserved documentation names (RFC 2606, RFC 5737).
#include <string_view>

#include "include/tarvik_checks.h"

namespace {

// The framework's check order. "ocravel" is listed although the engine exports no such check.
constexpr const char *kAttrManifest[TARVIK_MANIFEST_CHECKS + 1] = {
    "empty_init",  "single_gene",     "body_whitelist", "ip_whitelist", "env_whitelist", "header_whitelist",
    "no_content",  "ocravel",         "msgscore_100",   "msgscore_0",   "msgscore_99",   "msgscore_98",
    "msgscore_97", "msgscore_96",     "msgscore_95",    "msgscore_94",  "msgscore_93",   "msgscore_92",
    "msgscore_91", "msgscore_90",     "msgscore_89",    "msgscore_88",  "msgscore_87",   "msgscore_86",
    "msgscore_85", "msgscore_84",     "msgscore_83",    "msgscore_82",  "msgscore_81",   "msgscore_80",
    "msgscore_79", "msgscore_78",     "msgscore_77",    "msgscore_76",  "msgscore_75",   "msgscore_74",
    "msgscore_73", "msgscore_72",     "msgscore_71",    "msgscore_70",  "msgscore_69",   "msgscore_68",
    "msgscore_67", "msgscore_66",     "msgscore_65",    "msgscore_64",  "msgscore_63",   "msgscore_62",
    "msgscore_61", "msgscore_60",     "msgscore_59",    "msgscore_58",  "msgscore_57",   "msgscore_56",
    "msgscore_55", "msgscore_54",     "msgscore_53",    "msgscore_52",  "msgscore_51",   "msgscore_50",
    "msgscore_49", "msgscore_48",     "msgscore_47",    "msgscore_46",  "msgscore_45",   "msgscore_44",
    "msgscore_43", "msgscore_42",     "msgscore_41",    "msgscore_40",  "msgscore_39",   "msgscore_38",
    "msgscore_37", "msgscore_36",     "msgscore_35",    "msgscore_34",  "msgscore_33",   "msgscore_32",
    "msgscore_31", "msgscore_30",     "msgscore_29",    "msgscore_28",  "msgscore_27",   "msgscore_26",
    "msgscore_25", "msgscore_24",     "msgscore_23",    "msgscore_22",  "msgscore_21",   "msgscore_20",
    "msgscore_19", "msgscore_18",     "msgscore_17",    "msgscore_16",  "msgscore_15",   "msgscore_14",
    "msgscore_13", "msgscore_12",     "msgscore_11",    "msgscore_10",  "msgscore_9",    "msgscore_8",
    "msgscore_7",  "msgscore_6",      "msgscore_5",     "msgscore_4",   "msgscore_3",    "msgscore_2",
    "msgscore_1",  "hotstuff_loader", nullptr,
};

// Every check of the manifest in its order, weighed 1 except the two the framework leaves out.
struct AttrConfig {
    // The array sits in a struct because a function cannot return a bare array, and
    // make_attr_config has to return it by value. The extra element is the end marker.
    tarvik_attr_config_t items[TARVIK_MANIFEST_CHECKS + 1];
};

// Runs at compile time and walks kAttrManifest by index, so items[i] describes the check named at
// the same position. Adding, removing or moving a name there therefore changes this table too,
// with no second list to edit.
constexpr AttrConfig make_attr_config() {
    // Value-initialisation zeroes every element. The loop stops one short of the array's end, so
    // the last element keeps its null name and zero weights and ends the list for a reader that
    // walks it without a count.
    AttrConfig out{};
    for (unsigned i = 0; i < TARVIK_MANIFEST_CHECKS; ++i) {
        // Building a string_view from a null pointer is not allowed in a constant expression. If
        // TARVIK_MANIFEST_CHECKS is larger than the number of names, the loop reaches a null entry
        // and compilation stops; if it is smaller, the name table has too many initialisers. The
        // constant must therefore match the names exactly, 110 at present.
        std::string_view name = kAttrManifest[i];
        // The comparison is by full text, not by position. "single_gene" at index 1 and "ocravel"
        // at index 7 get 0, while "ip_whitelist" at index 3 gets 1. A check that is renamed in the
        // manifest but not here would silently get weight 1.
        float weight = name == "single_gene" || name == "ocravel" ? 0.0f : 1.0f;
        // The same weight fills both number fields, so "empty_init" becomes {"empty_init", 1, 1}.
        // The name pointer is shared with the manifest rather than duplicated.
        out.items[i] = {kAttrManifest[i], weight, weight};
    }
    return out;
}

// Being constexpr, the table is finished before any code runs, so get_attr_config can be called at
// any time, even from another file's static initialiser.
constexpr AttrConfig kAttrConfig = make_attr_config();

// Two lists in one object, each closed by a row with a null name, so a new row has to go before
// that marker. The first holds the five stages in order, each with 50 in both fields. The second
// holds 95 "host" rows followed by 4 "ip" rows. Its last number is 2 in every real row; the one
// before it is 98 except for the two bulk and list hosts, which have 20, and the last two "ip"
// rows, which have 50.
const tarvik_corpus_config_t kCorpusConfig = {
    {
        {"CONNECT", 50.0f, 50.0f},
        {"ENV", 50.0f, 50.0f},
        {"HEADER", 50.0f, 50.0f},
        {"BODY", 50.0f, 50.0f},
        {"END", 50.0f, 50.0f},
        {nullptr, 0.0f, 0.0f},
    },
    {
        {"mx01.example.com", "host", 98.0f, 2.0f}, {"mx02.example.com", "host", 98.0f, 2.0f},
        {"mx03.example.com", "host", 98.0f, 2.0f}, {"mx04.example.com", "host", 98.0f, 2.0f},
        {"mx05.example.com", "host", 98.0f, 2.0f}, {"mx06.example.com", "host", 98.0f, 2.0f},
        {"mx07.example.com", "host", 98.0f, 2.0f}, {"mx08.example.com", "host", 98.0f, 2.0f},
        {"mx09.example.com", "host", 98.0f, 2.0f}, {"mx10.example.com", "host", 98.0f, 2.0f},
        {"mx11.example.com", "host", 98.0f, 2.0f}, {"mx12.example.com", "host", 98.0f, 2.0f},
        {"mx13.example.com", "host", 98.0f, 2.0f}, {"mx14.example.com", "host", 98.0f, 2.0f},
        {"mx15.example.com", "host", 98.0f, 2.0f}, {"mx16.example.com", "host", 98.0f, 2.0f},
        {"mx17.example.com", "host", 98.0f, 2.0f}, {"mx18.example.com", "host", 98.0f, 2.0f},
        {"mx19.example.com", "host", 98.0f, 2.0f}, {"mx20.example.com", "host", 98.0f, 2.0f},
        {"mx21.example.com", "host", 98.0f, 2.0f}, {"mx22.example.com", "host", 98.0f, 2.0f},
        {"mx23.example.com", "host", 98.0f, 2.0f}, {"mx24.example.com", "host", 98.0f, 2.0f},
        {"mx25.example.com", "host", 98.0f, 2.0f}, {"mx26.example.com", "host", 98.0f, 2.0f},
        {"mx27.example.com", "host", 98.0f, 2.0f}, {"mx28.example.com", "host", 98.0f, 2.0f},
        {"mx29.example.com", "host", 98.0f, 2.0f}, {"mx30.example.com", "host", 98.0f, 2.0f},
        {"mx31.example.com", "host", 98.0f, 2.0f}, {"mx01.example.net", "host", 98.0f, 2.0f},
        {"mx02.example.net", "host", 98.0f, 2.0f}, {"mx03.example.net", "host", 98.0f, 2.0f},
        {"mx04.example.net", "host", 98.0f, 2.0f}, {"mx05.example.net", "host", 98.0f, 2.0f},
        {"mx06.example.net", "host", 98.0f, 2.0f}, {"mx07.example.net", "host", 98.0f, 2.0f},
        {"mx08.example.net", "host", 98.0f, 2.0f}, {"mx09.example.net", "host", 98.0f, 2.0f},
        {"mx10.example.net", "host", 98.0f, 2.0f}, {"mx11.example.net", "host", 98.0f, 2.0f},
        {"mx12.example.net", "host", 98.0f, 2.0f}, {"mx13.example.net", "host", 98.0f, 2.0f},
        {"mx14.example.net", "host", 98.0f, 2.0f}, {"mx15.example.net", "host", 98.0f, 2.0f},
        {"mx16.example.net", "host", 98.0f, 2.0f}, {"mx17.example.net", "host", 98.0f, 2.0f},
        {"mx18.example.net", "host", 98.0f, 2.0f}, {"mx19.example.net", "host", 98.0f, 2.0f},
        {"mx20.example.net", "host", 98.0f, 2.0f}, {"mx21.example.net", "host", 98.0f, 2.0f},
        {"mx22.example.net", "host", 98.0f, 2.0f}, {"mx23.example.net", "host", 98.0f, 2.0f},
        {"mx24.example.net", "host", 98.0f, 2.0f}, {"mx25.example.net", "host", 98.0f, 2.0f},
        {"mx26.example.net", "host", 98.0f, 2.0f}, {"mx27.example.net", "host", 98.0f, 2.0f},
        {"mx28.example.net", "host", 98.0f, 2.0f}, {"mx29.example.net", "host", 98.0f, 2.0f},
        {"mx30.example.net", "host", 98.0f, 2.0f}, {"mx31.example.net", "host", 98.0f, 2.0f},
        {"mx01.example.org", "host", 98.0f, 2.0f}, {"mx02.example.org", "host", 98.0f, 2.0f},
        {"mx03.example.org", "host", 98.0f, 2.0f}, {"mx04.example.org", "host", 98.0f, 2.0f},
        {"mx05.example.org", "host", 98.0f, 2.0f}, {"mx06.example.org", "host", 98.0f, 2.0f},
        {"mx07.example.org", "host", 98.0f, 2.0f}, {"mx08.example.org", "host", 98.0f, 2.0f},
        {"mx09.example.org", "host", 98.0f, 2.0f}, {"mx10.example.org", "host", 98.0f, 2.0f},
        {"mx11.example.org", "host", 98.0f, 2.0f}, {"mx12.example.org", "host", 98.0f, 2.0f},
        {"mx13.example.org", "host", 98.0f, 2.0f}, {"mx14.example.org", "host", 98.0f, 2.0f},
        {"mx15.example.org", "host", 98.0f, 2.0f}, {"mx16.example.org", "host", 98.0f, 2.0f},
        {"mx17.example.org", "host", 98.0f, 2.0f}, {"mx18.example.org", "host", 98.0f, 2.0f},
        {"mx19.example.org", "host", 98.0f, 2.0f}, {"mx20.example.org", "host", 98.0f, 2.0f},
        {"mx21.example.org", "host", 98.0f, 2.0f}, {"mx22.example.org", "host", 98.0f, 2.0f},
        {"mx23.example.org", "host", 98.0f, 2.0f}, {"mx24.example.org", "host", 98.0f, 2.0f},
        {"mx25.example.org", "host", 98.0f, 2.0f}, {"mx26.example.org", "host", 98.0f, 2.0f},
        {"mx27.example.org", "host", 98.0f, 2.0f}, {"mx28.example.org", "host", 98.0f, 2.0f},
        {"mx29.example.org", "host", 98.0f, 2.0f}, {"mx30.example.org", "host", 98.0f, 2.0f},
        {"mx31.example.org", "host", 98.0f, 2.0f}, {"bulk.example", "host", 20.0f, 2.0f},
        {"lists.example", "host", 20.0f, 2.0f},    {"192.0.2.25", "ip", 98.0f, 2.0f},
        {"198.51.100.25", "ip", 98.0f, 2.0f},      {"203.0.113.25", "ip", 50.0f, 2.0f},
        {"192.0.2.50", "ip", 50.0f, 2.0f},         {nullptr, nullptr, 0.0f, 0.0f},
    },
};

// The empty braces set every byte to zero, and a const array needs an initialiser in C++ anyway.
// The storage is read-only, so a caller must not write through the pointer it is given.
const unsigned char kConfigBlock[TARVIK_CONFIG_BLOCK_SIZE] = {};

}  // namespace

// C linkage keeps the exported name unmangled, so a host can look it up by its plain text. The
// array ends with a null pointer, and neither it nor its strings may be freed.
extern "C" const char *const *get_attr_manifest(void) {
    return kAttrManifest;
}

// Hands out the first element only; the length does not travel with it, so a reader has to stop at
// the null name or count TARVIK_MANIFEST_CHECKS entries. Entry i matches entry i of
// get_attr_manifest.
extern "C" const tarvik_attr_config_t *get_attr_config(void) {
    return kAttrConfig.items;
}

// Returns the address of the one static object, so repeated calls give the same pointer and it
// stays valid as long as the library is loaded.
extern "C" const tarvik_corpus_config_t *get_corpus_config(void) {
    return &kCorpusConfig;
}

// The pointer is untyped and carries no size: the caller has to know that TARVIK_CONFIG_BLOCK_SIZE
// bytes are readable behind it.
extern "C" const void *KXW_CONFIG_FUNCTION(void) {
    return kConfigBlock;
}
