// The eastbaysig engine: token hashing and the signature text, the ebl reader with every kind of
// bad image, lgl edits and their kept text, fingerprints and scoring per mode, and the object-set
// hook through the real driver and the instance's rebuilds.
#include "engines/eastbaysig/eastbaysig.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "analysis/flexproc/flexproc_runtime.h"
#include "engines/eastbaysig/eastbaysig_run.h"
#include "engines/sig_encode.h"
#include "foundation/vq_sha1.h"
#include "tests/engines/engine_analysis.h"
#include "tests/engines/engine_lists.h"

namespace {

// ---- Building ebl images ----

struct Dict {
    std::vector<std::pair<std::string, uint32_t>> tokens;
    uint32_t spare = 0;  // capacity beyond the entries
    // Lays the tokens out as a chained hash table in 32-bit words: a header, the bucket heads,
    // then entries of five words. Entry 0 stays unused because a link of 0 ends a chain, hence the
    // + 1 in the capacity. Two tokens without spare give capacity 3 and next free 3, so the valid
    // indexes are 1 and 2.
    std::vector<uint32_t> words() const {
        uint32_t capacity = static_cast<uint32_t>(tokens.size()) + 1 + spare;
        std::vector<uint32_t> w(EASTBAYSIG_DICT_ENTRIES + 5 * capacity, 0);
        w[EASTBAYSIG_DICT_MARK] = 1;
        w[EASTBAYSIG_DICT_CAPACITY] = capacity;
        w[EASTBAYSIG_DICT_NEXT_FREE] = static_cast<uint32_t>(tokens.size()) + 1;
        // Starts at the largest value so that the first token's size wins the minimum below; an
        // empty dictionary keeps 0.
        w[EASTBAYSIG_DICT_SHORTEST] = tokens.empty() ? 0 : UINT32_MAX;
        for (size_t i = 0; i < tokens.size(); ++i) {
            const std::string &t = tokens[i].first;
            uint32_t index = static_cast<uint32_t>(i + 1);
            size_t at = EASTBAYSIG_DICT_ENTRIES + 5 * index;
            // Word 0 of an entry is the token's key, word 1 the link to the next entry and word 2
            // the value. The other two stay zero.
            w[at] = eastbaysig_token_key(t.data(), t.size());
            w[at + 2] = tokens[i].second;
            // link is the position of a word, first the bucket head and then the link word of each
            // entry passed, so the new index can be stored the same way in an empty bucket and at
            // the end of a chain.
            size_t link = EASTBAYSIG_DICT_HEADS + eastbaysig_token_bucket(t.data(), t.size());
            while (w[link]) link = EASTBAYSIG_DICT_ENTRIES + 5 * w[link] + 1;
            w[link] = index;
            w[EASTBAYSIG_DICT_LONGEST] =
                std::max<uint32_t>(w[EASTBAYSIG_DICT_LONGEST], static_cast<uint32_t>(t.size()));
            w[EASTBAYSIG_DICT_SHORTEST] =
                std::min<uint32_t>(w[EASTBAYSIG_DICT_SHORTEST], static_cast<uint32_t>(t.size()));
        }
        return w;
    }
};

// Words are written in the host's byte order; with big set each is swapped, which on a
// little-endian host gives a big-endian dictionary, its mark included.
std::string blob_of(const std::vector<uint32_t> &w, bool big = false) {
    std::string out;
    for (uint32_t v : w) {
        uint32_t x = big ? __builtin_bswap32(v) : v;
        out.append(reinterpret_cast<const char *>(&x), 4);
    }
    return out;
}

void le32(std::string &out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i));
}

struct Rec {
    uint8_t kind = 0, step = 0, threshold = 0, silent = 0, mode = 1;
    std::string separators = " ,";
    std::string source = "s";
    std::string number = "7";
    std::string blob;
    int64_t length = -1;       // the record length field, when not the true one
    int64_t blob_length = -1;  // the dictionary length field, when not the true one
    // Writes the fields in the order the reader takes them. Each text has a one-byte length in
    // front, so it can hold at most 255 bytes, while the dictionary has a four-byte little-endian
    // length.
    std::string bytes() const {
        std::string body;
        body += static_cast<char>(kind);
        body += static_cast<char>(step);
        body += static_cast<char>(threshold);
        body += static_cast<char>(silent);
        body += static_cast<char>(mode);
        body += static_cast<char>(separators.size());
        body += separators;
        body += static_cast<char>(source.size());
        body += source;
        body += static_cast<char>(number.size());
        body += number;
        le32(body,
             blob_length >= 0 ? static_cast<uint32_t>(blob_length) : static_cast<uint32_t>(blob.size()));
        body += blob;
        std::string out;
        // The record length counts its own four bytes, hence the + 4.
        le32(out, length >= 0 ? static_cast<uint32_t>(length) : static_cast<uint32_t>(body.size() + 4));
        return out + body;
    }
};

// The decoded image (prefix included) of the records.
std::string body_of(uint32_t version, const std::vector<Rec> &recs, int count = -1) {
    // One count byte and the four-byte version come before the records. A count given by the
    // caller replaces the true one, so a test can announce more records than follow.
    std::string body;
    body += static_cast<char>(count >= 0 ? count : static_cast<int>(recs.size()));
    le32(body, version);
    for (const Rec &r : recs) body += r.bytes();
    return body;
}

// The decoded image (prefix included) of the records, and its ebl text.
std::string image_bytes(uint32_t version, const std::vector<Rec> &recs, int count = -1) {
    return engine_lists::ebl_image(body_of(version, recs, count));
}

std::string image(uint32_t version, const std::vector<Rec> &recs, int count = -1) {
    return engine_lists::ebl_text(body_of(version, recs, count));
}

// Builds an otherwise valid rule around a dictionary, with number 7, source s and kind 0 from the
// defaults; tests then change single fields of it.
Rec rule_with(const Dict &d, uint8_t mode = 1, uint8_t step = 0, uint8_t threshold = 0) {
    Rec r;
    r.mode = mode;
    r.step = step;
    r.threshold = threshold;
    r.blob = blob_of(d.words());
    return r;
}

// Owns one engine for a test. The imports get the address of the handle and return 0 when the text
// is taken and 1 when it is refused.
struct Engine {
    eastbaysig_engine *engine = nullptr;
    Engine() { EXPECT_TRUE(eastbaysig_init(&engine)); }
    ~Engine() { eastbaysig_deinit(&engine); }
    int ebl(const std::string &text) { return eastbaysig_import_ebl(&engine, text.data(), text.size()); }
    int lgl(const std::string &text, bool replay = false) {
        return eastbaysig_import_lgl(&engine, text.data(), text.size(), replay);
    }
    // rule is the position among the loaded rules, not the rule's number. The result is -1 for a
    // token that is absent, which differs from a stored 0.
    int64_t value(const std::string &token, uint32_t rule = 0) const {
        return eastbaysig_lookup(engine, rule, token.data(), token.size());
    }
};

// ---- Hashing and the signature text ----

TEST(EastbaysigHash, BucketsAndKeysOfKnownTokens) {
    // Values of the rule-list generator (scripts/make-ebl), an independent implementation.
    struct Case {
        const char *token;
        uint32_t bucket, key;
    } cases[] = {{"a", 6209, 486274913u},           {"prize", 9549, 2916711280u},
                 {"lottery", 3028, 1315454316u},    {"claimCnow", 10314, 1944469091u},
                 {"abcdefghij", 2192, 2763469153u}, {"\xe9t\xe9", 14872, 2364330985u}};
    // The last token has bytes above 127, so its values also pin down that bytes are hashed the
    // same way whether or not char is signed.
    for (const Case &c : cases) {
        EXPECT_EQ(eastbaysig_token_bucket(c.token, strlen(c.token)), c.bucket) << c.token;
        EXPECT_EQ(eastbaysig_token_key(c.token, strlen(c.token)), c.key) << c.token;
    }
}

// Three hex digits at a time, each nibble bit-reversed, twelve bits as two characters.
std::string reference_encode(const std::string &digits) {
    static const char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    // Mirrors the four bits of a nibble: 1 becomes 8, 2 becomes 4, and 3 becomes 12.
    auto reverse = [](unsigned v) {
        return ((v & 1) << 3) | ((v & 2) << 1) | ((v & 4) >> 1) | ((v & 8) >> 3);
    };
    std::string out;
    // The digits 123 become the nibbles 8, 4 and 12, together 0x84C. Its upper six bits are 33 and
    // its lower six 12, which gives the characters h and M.
    for (size_t i = 0; i < digits.size(); i += 3) {
        unsigned v = 0;
        for (size_t k2 = 0; k2 < 3; ++k2) {
            // 40 digits are 13 groups of three and one digit left over; the last group is filled
            // up with zero nibbles.
            unsigned nibble = i + k2 < digits.size() ? std::stoul(digits.substr(i + k2, 1), nullptr, 16) : 0;
            v = v << 4 | reverse(nibble);
        }
        out += k[v >> 6];
        out += k[v & 63];
    }
    // Sixteen characters hold 96 bits, so only the first 24 digits of the digest reach the
    // signature.
    return out.substr(0, 16);
}

TEST(EastbaysigHash, SignatureTextIsTheSigEncodePrefix) {
    // The fixed seed gives the same inputs on every run, so a failure can be repeated.
    std::mt19937 rng(21);
    for (int round = 0; round < 100; ++round) {
        std::string data(1 + rng() % 50, '\0');
        for (char &c : data) c = static_cast<char>(rng());
        char *digest = vq_sha1_hex(data.data(), data.size());
        std::string hex40(digest, 40);
        // The digest belongs to the caller and is released as soon as its 40 characters have been
        // copied.
        free(digest);
        char out[17];
        ASSERT_TRUE(eastbaysig_encode_hex(hex40.data(), hex40.size(), out));
        EXPECT_EQ(std::string(out), reference_encode(hex40));
        char full[32];
        size_t len = 0;
        ASSERT_TRUE(sig_encode_hex(hex40.data(), hex40.size(), full, &len));
        EXPECT_EQ(std::string(out), std::string(full, 16));
    }
    char out[17];
    // A text that is too short and one of the right length with characters that are no hex digits
    // are both refused.
    EXPECT_FALSE(eastbaysig_encode_hex("0123", 4, out));
    EXPECT_FALSE(eastbaysig_encode_hex("zz23456789abcdef0123456789abcdef01234567", 40, out));
}

// ---- The ebl reader ----

TEST(EastbaysigEbl, ShortTextsAndTheHexRules) {
    Engine e;
    Dict d{{{"prize", 1}}};
    std::string good = image(3, {rule_with(d)});
    ASSERT_EQ(e.ebl(good), 0);
    EXPECT_EQ(eastbaysig_rule_count(e.engine), 1u);
    EXPECT_EQ(eastbaysig_version(e.engine), 3u);
    EXPECT_EQ(e.value("prize"), 1);

    // Blanks and line breaks between pairs are passed over; so are lower-case digits where a pair
    // begins (they are no digits here).
    std::string spaced;
    // i moves by two, so a line break follows the first pair and every 32nd pair after it, and a
    // blank follows the others.
    for (size_t i = 0; i < good.size(); i += 2) spaced += good.substr(i, 2) + (i % 64 ? " " : "\r\n");
    Engine f;
    EXPECT_EQ(f.ebl("x" + spaced + "zz"), 0);
    EXPECT_EQ(eastbaysig_rule_count(f.engine), 1u);

    // A lower-case digit in the second place refuses the list; the old rules stay.
    std::string bad = good.substr(0, 40) + "3a" + good.substr(42);
    // Offset 40 is even, so the inserted 3 opens a pair and the a falls in its second place, where
    // it is not passed over.
    EXPECT_EQ(e.ebl(bad), 1);
    EXPECT_EQ(e.ebl(good + "A"), 1);  // a pair cut short
    EXPECT_EQ(eastbaysig_rule_count(e.engine), 1u);

    // 19 hex digits: an empty rule set; 20 to 29 digits: fewer than the 15 header bytes, refused.
    EXPECT_EQ(e.ebl(std::string(19, '0')), 0);
    // A text this short is accepted and replaces what was loaded, so both the rules and the
    // version are gone. The good list is loaded again below so that each later check starts with a
    // rule present.
    EXPECT_EQ(eastbaysig_rule_count(e.engine), 0u);
    EXPECT_EQ(eastbaysig_version(e.engine), 0u);
    ASSERT_EQ(e.ebl(good), 0);
    // The 18 zeros and the closing A make 19 digits. The blanks, the dash and the lower-case a
    // stand where a pair would begin, so they do not count.
    EXPECT_EQ(e.ebl(std::string(18, '0') + " - a" + std::string(1, 'A')), 0);  // digits wherever they stand
    EXPECT_EQ(eastbaysig_rule_count(e.engine), 0u);
    ASSERT_EQ(e.ebl(good), 0);
    // 28 digits are 14 bytes, one less than the header. Unlike the shorter texts this is an error,
    // and the loaded rule stays.
    EXPECT_EQ(e.ebl(std::string(28, '0')), 1);
    EXPECT_EQ(eastbaysig_rule_count(e.engine), 1u);
    // A wrong integrity prefix.
    std::string bytes = image_bytes(3, {rule_with(d)});
    // Picks a character that surely differs from the one there, whatever the prefix happens to be.
    bytes[0] = bytes[0] == '0' ? '1' : '0';
    EXPECT_EQ(e.ebl(engine_lists::upper_hex(bytes)), 1);
    EXPECT_EQ(eastbaysig_import_ebl(nullptr, good.data(), good.size()), 1);
}

TEST(EastbaysigEbl, RecordFields) {
    Dict d{{{"prize", 1}}};
    Rec other = rule_with(d);
    other.kind = 3;
    Rec silent = rule_with(d);
    silent.kind = 2;
    silent.silent = 9;
    Engine e;
    ASSERT_EQ(e.ebl(image(1, {other, silent})), 0);
    // The record after the passed-over one still loads, so the reader moves on by the record
    // length even for a kind it does not use.
    EXPECT_EQ(eastbaysig_rule_count(e.engine), 1u);  // the kind-3 record is passed over

    Rec big = rule_with(d);
    big.blob = blob_of(d.words(), true);
    ASSERT_EQ(e.ebl(image(1, {big})), 0);
    EXPECT_EQ(e.value("prize"), 1);  // a big-endian dictionary in native order
    EXPECT_EQ(e.value("price"), -1);

    Rec none;  // a rule without dictionary loads and never fires
    ASSERT_EQ(e.ebl(image(1, {none})), 0);
    EXPECT_EQ(eastbaysig_rule_count(e.engine), 1u);

    struct Bad {
        const char *name;
        Rec rec;
    };
    std::vector<Bad> bad;
    // Each case starts from a record that loads and changes one field, so the refusal can be put
    // down to that field.
    auto add = [&](const char *name, auto change) {
        Rec r = rule_with(d);
        change(r);
        bad.push_back({name, r});
    };
    add("mode 0", [](Rec &r) { r.mode = 0; });
    add("mode 4", [](Rec &r) { r.mode = 4; });
    add("number 256", [](Rec &r) { r.number = "256"; });
    add("number not decimal", [](Rec &r) { r.number = "7a"; });
    add("record length below the fixed fields", [](Rec &r) { r.length = 9; });
    add("record length past the data", [](Rec &r) { r.length = 1 << 30; });
    // With the default texts the fields up to and including the dictionary length take exactly 20
    // bytes: 4 for the record length, 5 single bytes, 3, 2 and 2 for the texts, and 4. The
    // dictionary itself then lies outside the record.
    add("fields past the record length", [](Rec &r) { r.length = 20; });
    // The value is a multiple of four, so the rule on dictionary lengths that are not cannot be
    // what refuses it.
    add("dictionary over 10000000 bytes", [](Rec &r) { r.blob_length = 10000004; });
    for (const Bad &b : bad) {
        Engine x;
        EXPECT_EQ(x.ebl(image(1, {b.rec})), 1) << b.name;
    }
    // More records announced than present.
    Engine x;
    EXPECT_EQ(x.ebl(image(1, {rule_with(d)}, 2)), 1);
}

// Every kind of bad dictionary index or length is refused, and a cycle that the index rules
// let through never hangs a lookup or an edit.
TEST(EastbaysigEbl, CraftedDictionariesAreCheckedAtLoad) {
    Dict d{{{"prize", 1}, {"free", 2}}};
    const std::vector<uint32_t> good = d.words();
    // The word that holds the chain head for "prize". The changes below aim at it, because a
    // random head would most likely be an empty bucket.
    uint32_t prize_head = EASTBAYSIG_DICT_HEADS + eastbaysig_token_bucket("prize", 5);
    struct Case {
        const char *name;
        std::string blob;
    };
    std::vector<Case> cases;
    // Changes a fresh copy of the good words each time, so the cases do not build on one another.
    // The good dictionary has capacity 3 and next free 3.
    auto words = [&](auto change) {
        std::vector<uint32_t> w = good;
        change(w);
        return blob_of(w);
    };
    cases.push_back({"length not a multiple of 4", blob_of(good) + "x"});
    // One word short of the end of the bucket heads, but still a multiple of four bytes, so this
    // is a different case from the one above.
    cases.push_back({"shorter than the header", blob_of(good).substr(0, 4 * EASTBAYSIG_DICT_ENTRIES - 4)});
    cases.push_back({"no byte-order mark", words([](std::vector<uint32_t> &w) { w[0] = 2; })});
    // The blob has room for three entries, so a capacity of 4 reaches five words past its end.
    cases.push_back(
        {"table past the blob", words([](std::vector<uint32_t> &w) { w[EASTBAYSIG_DICT_CAPACITY] = 4; })});
    // Five words per entry times this capacity does not fit in 32 bits. Wrapped and added to
    // EASTBAYSIG_DICT_ENTRIES, it comes to five words less than that constant, which would look
    // like a table that fits.
    cases.push_back(
        {"huge capacity", words([](std::vector<uint32_t> &w) { w[EASTBAYSIG_DICT_CAPACITY] = UINT32_MAX; })});
    cases.push_back({"next free past the capacity",
                     words([](std::vector<uint32_t> &w) { w[EASTBAYSIG_DICT_NEXT_FREE] = 4; })});
    // Index 3 lies just past the last used entry, the closest wrong value. A head has to be below
    // the next free index.
    cases.push_back(
        {"head at the next free index", words([&](std::vector<uint32_t> &w) { w[prize_head] = 3; })});
    cases.push_back({"head far out", words([&](std::vector<uint32_t> &w) { w[prize_head] = 0x7FFFFFFF; })});
    cases.push_back(
        {"chain link out", words([](std::vector<uint32_t> &w) { w[EASTBAYSIG_DICT_ENTRIES + 5 + 1] = 3; })});
    for (const Case &c : cases) {
        Rec r;
        r.blob = c.blob;
        Engine e;
        EXPECT_EQ(e.ebl(image(1, {r})), 1) << c.name;
        EXPECT_EQ(eastbaysig_rule_count(e.engine), 0u) << c.name;
    }

    // Entry 1 linked to itself: walks stop after capacity links.
    std::vector<uint32_t> cyclic = good;
    // Link 1 is below the next free index, so the index rules accept it and the dictionary loads.
    cyclic[EASTBAYSIG_DICT_ENTRIES + 5 + 1] = 1;
    // With the old key the lookup would stop at entry 1 at once. With this one it finds no match
    // and has to follow the link round the cycle until the limit ends it.
    cyclic[EASTBAYSIG_DICT_ENTRIES + 5] = 12345;  // entry 1 no longer matches "prize"
    uint32_t entry1_bucket = prize_head;
    ASSERT_EQ(cyclic[entry1_bucket], 1u);
    Rec r;
    r.blob = blob_of(cyclic);
    Engine e;
    ASSERT_EQ(e.ebl(image(1, {r})), 0);
    EXPECT_EQ(e.value("prize"), -1);
    EXPECT_EQ(e.lgl("21 2 1 7 1 prizeT\n"), 1);  // the edit cannot find the chain's end
    EXPECT_EQ(e.value("prize"), -1);
}

// ---- lgl ----

TEST(EastbaysigLgl, EditsOfTheLoadedVersion) {
    Engine e;
    Dict d{{{"prize", 1}}};
    ASSERT_EQ(e.ebl(image(5, {rule_with(d)})), 0);
    // The fields are engine, kind, version, rule number, an on or off flag, and the token with a
    // final letter for its value: T stores 1, J stores 2 and X stores 0. A flag of 0 stores 0
    // whatever the letter. Lines that do not fit are passed over without failing the import, so
    // the result is 0 for the whole text.
    EXPECT_EQ(e.lgl("# tokens\n\n"
                    "21 2 5 7 1 winnerT\n"
                    "21 2 5 7 1 freeJ\n"
                    "21 2 5 7 1 nothingX\n"
                    "21 2 5 7 0 zeroT\n"
                    "21 2 5 7 1 prizeJ\n"
                    "21 2 5 8 1 otherT\n"
                    "21 2 4 7 1 olderT\n"
                    "21  2\t5 7 1 blanksT\n"
                    "21 2 5  7 1 doubleT\n"
                    "21 2 0000000000005 7 1 longT\n"
                    "21 2 5 7 1 T\n"
                    "22 2 5 7 1 engineT\n"
                    "21 3 5 7 1 kindT\n"),
              0);
    EXPECT_EQ(e.value("winner"), 1);
    EXPECT_EQ(e.value("free"), 2);
    EXPECT_EQ(e.value("nothing"), 0);
    EXPECT_EQ(e.value("zero"), 0);
    EXPECT_EQ(e.value("prize"), 2);  // an existing entry gets the new value
    // Rule number 8 does not exist in the loaded list, and version 4 is older than the loaded 5;
    // neither line touches the rule.
    EXPECT_EQ(e.value("other"), -1);
    EXPECT_EQ(e.value("older"), -1);
    // Several blanks or a tab are accepted between the first three fields, but a second blank
    // after the version makes the line unusable, as the next check shows.
    EXPECT_EQ(e.value("blanks"), 1);
    EXPECT_EQ(e.value("double"), -1);
    EXPECT_EQ(e.value("long"), -1);
    EXPECT_EQ(e.value("engine"), -1);
    EXPECT_EQ(e.value("kind"), -1);
    EXPECT_FALSE(eastbaysig_has_kept_lgl(e.engine));
}

TEST(EastbaysigLgl, DictionariesGrowPastTheirCapacity) {
    Engine e;
    // This dictionary has capacity 2 with index 1 in use and index 0 reserved, so the very first
    // edit finds no room and has to make the table larger.
    ASSERT_EQ(e.ebl(image(1, {rule_with(Dict{{{"seed", 1}}})})), 0);
    std::string text;
    for (int i = 0; i < 9000; ++i) text += "21 2 1 7 1 token" + std::to_string(i) + "T\n";
    ASSERT_EQ(e.lgl(text), 0);
    // Tokens from the start, the middle and the end, together with the seed, show that entries
    // keep their values while the table grows.
    for (int i : {0, 4095, 4096, 8999}) EXPECT_EQ(e.value("token" + std::to_string(i)), 1) << i;
    EXPECT_EQ(e.value("seed"), 1);
}

TEST(EastbaysigLgl, ANewerVersionWaitsForTheNextEbl) {
    Engine e;
    Dict d{{{"prize", 1}}};
    ASSERT_EQ(e.ebl(image(1, {rule_with(d)})), 0);
    // The versions run 1, 2, 1 with version 1 loaded, so the second line stops the walk and the
    // third is never reached, though it would fit.
    std::string text = "21 2 1 7 1 nowT\n21 2 2 7 1 laterT\n21 2 1 7 1 afterT\n";
    ASSERT_EQ(e.lgl(text), 0);
    EXPECT_EQ(e.value("now"), 1);
    EXPECT_EQ(e.value("after"), -1);  // the walk stopped at the newer line
    EXPECT_TRUE(eastbaysig_has_kept_lgl(e.engine));
    // A refused list keeps rules and kept text.
    EXPECT_EQ(e.ebl(std::string(40, '0') + "0G"), 1);
    EXPECT_TRUE(eastbaysig_has_kept_lgl(e.engine));
    // Loading version 2 replaces the dictionary, so the edit for "now" is lost with the old one.
    // The kept text is then applied: its version 2 line now fits, and its version 1 lines are too
    // old.
    ASSERT_EQ(e.ebl(image(2, {rule_with(d)})), 0);
    EXPECT_EQ(e.value("later"), 1);
    EXPECT_EQ(e.value("now"), -1);
    EXPECT_FALSE(eastbaysig_has_kept_lgl(e.engine));
    // A replay skips newer lines and drops the text.
    ASSERT_EQ(e.lgl("21 2 3 7 1 newerT\n21 2 2 7 1 sameT\n", true), 0);
    // The line for version 3 comes first and an ordinary import would stop there; a replay goes on
    // to the line that fits the loaded version 2.
    EXPECT_EQ(e.value("same"), 1);
    EXPECT_FALSE(eastbaysig_has_kept_lgl(e.engine));
    EXPECT_EQ(eastbaysig_import_lgl(nullptr, "", 0, false), 1);
}

// ---- Fingerprints ----

struct Objects {
    // The objects hold pointers into names and contents, and pointers holds addresses within
    // objects. All four vectors must therefore outlive the scan and stay unchanged during it.
    std::vector<pinnix_object> objects;
    std::vector<std::vector<vq_string>> names;
    std::vector<std::string> contents;
    std::vector<pinnix_object *> pointers;
    void add(const std::string &content, std::vector<const char *> sequences) {
        contents.push_back(content);
        names.emplace_back();
        for (const char *s : sequences) names.back().push_back(vq_string{s, strlen(s)});
    }
    // Builds the views only when they are asked for, because adding another object can move the
    // strings they point to. All objects are created before the first address is taken, so none of
    // them moves afterwards.
    pinnix_object *const *items() {
        objects.assign(contents.size(), pinnix_object{});
        pointers.clear();
        for (size_t i = 0; i < contents.size(); ++i) {
            objects[i].content = vq_string{contents[i].data(), contents[i].size()};
            objects[i].sequences = vq_string_list{names[i].data(), names[i].size()};
            pointers.push_back(&objects[i]);
        }
        return pointers.data();
    }
};

struct Fired {
    std::string signature, fingerprint;
    int number = -1, silent = -1;
    const pinnix_object *object = nullptr;
};

// Runs a whole scan in the required order: begin, next until it stops returning 1, then end. The
// default size leaves one byte for the closing NUL after the longest fingerprint.
std::vector<Fired> scan(const eastbaysig_engine *engine, Objects &set,
                        size_t size = EASTBAYSIG_FINGERPRINT_MAX + 1) {
    eastbaysig_scan s;
    pinnix_object *const *items = set.items();
    // Also holds for a null engine: begin succeeds and the loop below then finds nothing.
    EXPECT_EQ(eastbaysig_scan_begin(engine, &s, items, set.contents.size()), 0);
    std::vector<Fired> out;
    std::vector<char> buffer(size);
    char signature[17];
    size_t length = 0;
    uint8_t number = 0, silent = 0;
    pinnix_object *object = nullptr;
    while (eastbaysig_scan_next(engine, &s, signature, buffer.data(), size, &length, &number, &silent,
                                &object) == 1) {
        // The length leaves out the closing NUL, and the buffer is terminated even when the
        // fingerprint was cut.
        EXPECT_EQ(strlen(buffer.data()), length);
        out.push_back(Fired{signature, std::string(buffer.data(), length), number, silent, object});
    }
    eastbaysig_scan_end(engine, &s);
    return out;
}

// Value 1 marks a strong token, written in angle brackets in the fingerprint, and 2 a weak one,
// written bare. The C in claimCnow joins two neighbouring words into a pair, which is written with
// a blank.
const Dict k_dict{{{"claimCnow", 1}, {"prize", 1}, {"free", 2}}};
constexpr char k_text[] = "Claim now your PRIZE, free";

TEST(EastbaysigScan, ModeOneCountsStrongHits) {
    Engine e;
    // In mode 1 the step byte is the number of strong hits needed. The pair and "prize" make two,
    // just enough.
    ASSERT_EQ(e.ebl(image(1, {rule_with(k_dict, 1, 2)})), 0);
    Objects set;
    set.add(k_text, {"s"});
    std::vector<Fired> fired = scan(e.engine, set);
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0].fingerprint, "7 <claim now> <prize> free");
    EXPECT_EQ(fired[0].number, 7);
    EXPECT_EQ(fired[0].silent, 0);
    EXPECT_EQ(fired[0].object, set.pointers[0]);
    char *digest = vq_sha1_hex(fired[0].fingerprint.data(), fired[0].fingerprint.size());
    char expected[17];
    ASSERT_TRUE(eastbaysig_encode_hex(digest, 40, expected));
    free(digest);
    EXPECT_EQ(fired[0].signature, expected);

    // The fingerprint has three hits, but "free" is weak and does not count, so a rule that needs
    // three strong hits stays quiet.
    Engine three;
    ASSERT_EQ(three.ebl(image(1, {rule_with(k_dict, 1, 3)})), 0);
    EXPECT_TRUE(scan(three.engine, set).empty());
}

TEST(EastbaysigScan, ModeTwoGapsAndThreshold) {
    Objects set;
    set.add(k_text, {"s"});
    // Hits ending at 10, 26 and the end: gaps 10, 16 and 0; the fingerprint (34 bytes) must reach
    // the threshold byte + 1 + 7 (pair) + 6 (strong) + 7 (weak, "free").
    for (int threshold : {13, 14}) {
        Engine e;
        ASSERT_EQ(e.ebl(image(1, {rule_with(k_dict, 2, 0, static_cast<uint8_t>(threshold))})), 0);
        std::vector<Fired> fired = scan(e.engine, set);
        // The costs add up to the threshold plus 21. With 13 that is 34, equal to the length of
        // the fingerprint, and the rule fires; with 14 it is 35, one byte too many.
        if (threshold == 13) {
            ASSERT_EQ(fired.size(), 1u);
            EXPECT_EQ(fired[0].fingerprint, "7 <claim now> 10 <prize> 16 free 0");
        } else {
            EXPECT_TRUE(fired.empty());
        }
    }
    // A step of 4 rounds each gap down to a multiple of 4, so 10 becomes 8 while 16 and 0 stay.
    // With step 0 the gaps above are written as they are.
    Engine stepped;
    ASSERT_EQ(stepped.ebl(image(1, {rule_with(k_dict, 3, 4)})), 0);
    std::vector<Fired> fired = scan(stepped.engine, set);
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0].fingerprint, "7 <claim now> 8 <prize> 16 free 0");
}

// The highest threshold byte at which the rule still fires, or -1.
int margin(uint8_t mode, const std::string &text) {
    Objects set;
    set.add(text, {"s"});
    int best = -1;
    // Tries every threshold instead of stopping at the first miss, and loads a new engine for
    // each, since the threshold is part of the rule.
    for (int t = 0; t < 40; ++t) {
        Engine e;
        EXPECT_EQ(e.ebl(image(1, {rule_with(Dict{{{"prize", 1}}}, mode, 0, static_cast<uint8_t>(t))})), 0);
        if (!scan(e.engine, set).empty()) best = t;
    }
    return best;
}

TEST(EastbaysigScan, RepeatsRaiseTheModeTwoThreshold) {
    // Each repeat of "prize" nets its 5 letters; in mode 2 the K-th repeat costs K * K * 5 more.
    EXPECT_EQ(margin(3, "prize"), 5);
    EXPECT_EQ(margin(3, "prize prize"), 10);
    EXPECT_EQ(margin(3, "prize prize prize"), 15);
    EXPECT_EQ(margin(2, "prize"), 5);
    // The second "prize" is repeat 1 and costs 5 more, so 10 - 5 leaves 5. The third is repeat 2
    // and costs 20 more, so 15 - 5 - 20 is below zero and not even threshold 0 fires.
    EXPECT_EQ(margin(2, "prize prize"), 5);
    EXPECT_EQ(margin(2, "prize prize prize"), -1);
}

TEST(EastbaysigScan, RulesPickTheirObjectAndSkipIncompleteRules) {
    Rec first = rule_with(k_dict, 1, 1);
    first.source = "b";
    Rec silent = rule_with(k_dict, 1, 0);  // fires on the number text alone
    silent.source = "a";
    silent.kind = 2;
    silent.silent = 1;
    silent.number = "9";
    Rec missing = rule_with(k_dict, 1, 1);
    missing.source = "absent";
    Rec no_number = rule_with(k_dict, 1, 0);
    no_number.number = "";
    Engine e;
    // The results come in the order of the rules, not of the objects, so the rule for sequence b
    // is first although its object is the second one. The rule with an absent source and the one
    // without a number give no result, even though the latter needs no hits.
    ASSERT_EQ(e.ebl(image(1, {first, silent, missing, no_number})), 0);
    Objects set;
    set.add("nothing here", {"a"});
    set.add("a prize", {"a", "b"});
    set.add("prize free", {"b"});
    std::vector<Fired> fired = scan(e.engine, set);
    ASSERT_EQ(fired.size(), 2u);
    EXPECT_EQ(fired[0].object, set.pointers[1]);  // the first object of sequence b
    EXPECT_EQ(fired[0].fingerprint, "7 <prize>");
    EXPECT_EQ(fired[1].number, 9);
    EXPECT_EQ(fired[1].silent, 1);
    EXPECT_EQ(fired[1].fingerprint, "9");
    EXPECT_EQ(fired[1].object, set.pointers[0]);
}

TEST(EastbaysigScan, TheFingerprintIsCutToItsBudget) {
    Engine e;
    ASSERT_EQ(e.ebl(image(1, {rule_with(Dict{{{"free", 2}}}, 1, 0)})), 0);
    // Uncut, the fingerprint would be the number and 10000 times five bytes, 50001 in all.
    std::string text;
    for (int i = 0; i < 10000; ++i) text += "free ";
    Objects set;
    set.add(text, {"s"});
    std::vector<Fired> fired = scan(e.engine, set);
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0].fingerprint.size(), EASTBAYSIG_FINGERPRINT_MAX);
    EXPECT_EQ(fired[0].fingerprint.substr(0, 12), "7 free free ");
    // A buffer of 8 holds 7 characters and the NUL, so the cut falls right after the blank that
    // follows the first token.
    fired = scan(e.engine, set, 8);
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0].fingerprint, "7 free ");
}

TEST(EastbaysigScan, AnEmptyTextOrNoEngine) {
    Engine e;
    // 19 digits are too few for a header, so this loads as an empty rule set whatever the digits
    // are.
    ASSERT_EQ(e.ebl(std::string(19, 'F')), 0);
    Objects set;
    set.add("prize", {"s"});
    EXPECT_TRUE(scan(e.engine, set).empty());
    EXPECT_TRUE(scan(nullptr, set).empty());
    eastbaysig_scan s;
    // Begin refuses a missing scan state, and also a missing object array when the count is not
    // zero.
    EXPECT_EQ(eastbaysig_scan_begin(e.engine, nullptr, nullptr, 0), 1);
    EXPECT_EQ(eastbaysig_scan_begin(e.engine, &s, nullptr, 3), 1);
}

// ---- The hook through the driver and the instance ----

class EastbaysigRun : public engine_analysis::EngineAnalysis {
  protected:
    // Runs once for the suite, since the runtime and the engine are registered for the process and
    // not for one instance. The asserts stop the suite if either step fails.
    static void SetUpTestSuite() {
        ASSERT_TRUE(flexproc_runtime_install());
        ASSERT_TRUE(engines_register_eastbaysig());
    }
    // Puts null in place of both entries this suite registered, so that tests which run later in
    // the same process do not meet this engine.
    static void TearDownTestSuite() {
        pinnix_runtime_install(PINNIX_RUNTIME_EASTBASYSIG, nullptr);
        pinnix_run_record_install(PINNIX_ENGINE_EASTBAYSIG, nullptr);
    }
};

// The sequence is named s to match the default source of Rec; under another name the rules would
// find no object.
constexpr char k_sequences[] = "11 seq s EnsureBody\n11 assign s 21\n";
constexpr char k_message[] = "Subject: x\n\nClaim now your PRIZE, free";

TEST_F(EastbaysigRun, SignatureExtrasAndSilentMark) {
    make(k_sequences);
    Rec plain = rule_with(k_dict, 1, 2);
    // The dictionary has no token that occurs in the message, so the fingerprint is the number
    // text and nothing else.
    Rec bare = rule_with(Dict{{{"absent", 1}}}, 1, 0);  // fires with the number text alone
    bare.number = "12";
    bare.kind = 2;
    bare.silent = 1;
    ASSERT_EQ(load("ebl", image(1, {plain, bare})), PINNIX_LOAD_OK);
    EXPECT_EQ(analyze(k_message), PINNIX_ANALYZE_OK_COMPLETE);
    ASSERT_EQ(reports.size(), 2u);
    const engine_analysis::Reported &r = reports[0];
    EXPECT_EQ(r.engine, PINNIX_ENGINE_EASTBAYSIG);
    EXPECT_EQ(r.hash.size(), 16u);
    // The source is the whole fingerprint, extra the number as text and extra1 the same number as
    // an integer. The capture is the fingerprint without the number and the blank after it.
    EXPECT_EQ(r.source, "7 <claim now> <prize> free");
    EXPECT_EQ(r.extra, "7");
    EXPECT_EQ(r.capture, "<claim now> <prize> free");
    EXPECT_EQ(r.silent, 0);
    EXPECT_EQ(r.extra1, 7);
    EXPECT_EQ(r.value, nullptr);
    EXPECT_EQ(r.object_content, "Claim now your PRIZE, free");
    // A fingerprint shorter than the cut has no capture.
    EXPECT_EQ(reports[1].source, "12");
    EXPECT_EQ(reports[1].extra, "12");
    EXPECT_EQ(reports[1].capture, "");
    EXPECT_EQ(reports[1].silent, 1);
    EXPECT_EQ(reports[1].extra1, 12);
}

TEST_F(EastbaysigRun, AHaltStopsTheRules) {
    make(k_sequences);
    // Both rules would fire on this message, so the single report below can only come from the
    // halt after the first one.
    Rec a = rule_with(k_dict, 1, 1), b = rule_with(k_dict, 1, 1);
    b.number = "8";
    ASSERT_EQ(load("ebl", image(1, {a, b})), PINNIX_LOAD_OK);
    halt_after = 1;
    EXPECT_EQ(analyze(k_message), PINNIX_ANALYZE_OK_HALTED);
    EXPECT_EQ(reports.size(), 1u);
}

TEST_F(EastbaysigRun, AnLglOfANewerVersionAppliesOnceTheEblHasLoaded) {
    make(k_sequences);
    // No ebl list is loaded yet, so version 2 counts as newer: the load succeeds, but the lines
    // are only kept and the analysis below reports nothing.
    ASSERT_EQ(load("lgl", "21 2 2 7 1 prizeT\n21 2 2 7 1 freeJ\n"), PINNIX_LOAD_OK);
    EXPECT_EQ(analyze(k_message), PINNIX_ANALYZE_OK_COMPLETE);
    EXPECT_TRUE(reports.empty());
    // The list's own dictionary has neither "prize" nor "free", so both can reach the fingerprint
    // only through the lgl lines. The rule needs one strong hit, which "prize" supplies.
    ASSERT_EQ(load("ebl", image(2, {rule_with(Dict{{{"unused", 1}}}, 1, 1)})), PINNIX_LOAD_OK);
    EXPECT_EQ(analyze(k_message), PINNIX_ANALYZE_OK_COMPLETE);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].source, "7 <prize> free");
    // A refused ebl list keeps the loaded generation.
    void *loaded = data(PINNIX_RUNTIME_EASTBASYSIG);
    EXPECT_EQ(load("ebl", std::string(40, '0') + "0g"), PINNIX_LOAD_LIST_ERRORS);
    // The same pointer shows that the old data was kept in place and not rebuilt with equal
    // content.
    EXPECT_EQ(data(PINNIX_RUNTIME_EASTBASYSIG), loaded);
    EXPECT_EQ(analyze(k_message), PINNIX_ANALYZE_OK_COMPLETE);
    EXPECT_EQ(reports.size(), 1u);
}

}  // namespace
