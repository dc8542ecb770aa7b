/*
 * Loads small sequence lists, feeds them a message, headers or plain text, and compares the
 * objects each named sequence returns with exact bytes. Most tests use the message fixture: load
 * parses the list first, then on, on_text or on_headers picks the input, and only then do objects
 * and only evaluate a sequence. A result equal to root() means the operator passed its input on
 * untouched, so identity is tested apart from content. The look-alike tests also set a
 * process-wide code point map, and the last tests drive the byte sink directly, without a
 * sequence.
 */
#include "analysis/flexproc/flexproc_unicode.h"

#include <gtest/gtest.h>
#include <unicode/translit.h>

#include <string>
#include <vector>

#include "foundation/vq_cpmap.h"
#include "tests/analysis/flexproc/flexproc_message_fixture.h"

namespace {

// The initializer runs before main, which registers the environment ahead of every test;
// googletest takes ownership of the object, so nothing here deletes it.
const auto *const k_env = ::testing::AddGlobalTestEnvironment(new FlexprocFiletypeEnvironment);

using UnicodeOps = FlexprocMessageTest;

// Used for failure messages and comparisons of ill-formed text: "\xC3\xA9" becomes "c3 a9 ". The
// loop variable is unsigned so that c >> 4 stays within 0 to 15; a negative char would index
// outside the digits.
std::string hex(const std::string &s) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
        out += ' ';
    }
    return out;
}

// ---- Argument parsing ----

TEST_F(UnicodeOps, ParseErrors) {
    struct Case {
        const char *step;
        const char *message;  // "" when accepted
    };
    // The ValidateUTF8 rows fix how its parameter is matched: without regard to case and by any
    // leading part, so "SAN" and "d" pass, while "sanitizer" is longer than the word and is
    // refused. A trailing comma gives an empty parameter, which is accepted too. UTF8Transliterate
    // takes a list of ids, and one bad id refuses the whole step.
    const Case cases[] = {
        {"TranscodeUTF8,x", "unexpected argument list"},
        {"UTF8ToLower,x", "unexpected argument list"},
        {"UTF8ToUpper,x", "unexpected argument list"},
        {"UTF8ASCIINormalize,x", "unexpected argument list"},
        {"UTF8ToPunycode,x", "unexpected argument list"},
        {"UnicodeNormalize", "invalid number of arguments"},
        {"UnicodeNormalize,nfc,nfd", "invalid number of arguments"},
        {"UnicodeNormalize,nfx", "unknown unicode normalization form"},
        {"UnicodeNormalize,nfkc%20", "unknown unicode normalization form"},
        {"UnicodeNormalize,NFKD", ""},
        {"UnicodeSkeleton", ""},
        {"UnicodeSkeleton,x", "invalid number of arguments"},
        {"UTF8Transliterate", "invalid number of arguments"},
        {"UTF8Transliterate,Foo-Bar", "invalid icu transliterator id"},
        {"UTF8Transliterate,Any-Latin,No-Such", "invalid icu transliterator id"},
        {"UTF8Transliterate,Any-Latin,Latin-ASCII", ""},
        {"ValidateUTF8", ""},
        {"ValidateUTF8,", ""},
        {"ValidateUTF8,SAN", ""},
        {"ValidateUTF8,d", ""},
        {"ValidateUTF8,sanitizer", "unrecognized parameter - must be 'sanitize' or 'discard'"},
        {"ValidateUTF8,keep", "unrecognized parameter - must be 'sanitize' or 'discard'"},
        {"ValidateUTF8,s,d", "invalid number of arguments"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(refusal(std::string("11 seq s ") + c.step + "\n"), c.message) << c.step;
}

// An empty parameter is not the same as none: "ValidateUTF8," selects sanitize, while a bare
// "ValidateUTF8" sets neither flag and only checks.
TEST_F(UnicodeOps, ValidateModes) {
    load(
        "11 seq a ValidateUTF8\n"
        "11 seq b ValidateUTF8,\n"
        "11 seq c ValidateUTF8,Disc\n"
        "11 seq d ValidateUTF8,s\n");
    // The cast holds only because step 0 of each of these sequences is ValidateUTF8; another
    // operator keeps a different struct behind args. The digits are sanitize, then discard, so
    // "10" means sanitize alone.
    auto mode = [&](const char *name) {
        auto *args = static_cast<const flexproc_validate_args *>(seq(name)->steps[0].args);
        return std::to_string(args->sanitize) + std::to_string(args->discard);
    };
    EXPECT_EQ(mode("a"), "00");
    EXPECT_EQ(mode("b"), "10");
    EXPECT_EQ(mode("c"), "01");
    EXPECT_EQ(mode("d"), "10");
}

// ---- Transcoding and normalisation ----

TEST_F(UnicodeOps, TranscodeFromThePartsCharset) {
    load(
        "11 seq t TranscodeUTF8\n"
        "11 seq n apply t UnicodeNormalize,nfkc\n");
    // The multipart container is entity 0 and its three parts are entities 1 to 3, in the order
    // written.
    message(
        "Content-Type: multipart/mixed; boundary=b\n\n"
        "--b\nContent-Type: text/html; charset=ISO-8859-1\n\n<p>caf\xE9</p>\n"
        "--b\nContent-Type: text/plain\n\n\xEF\xBC\xA1 plain\n"
        "--b\nContent-Type: text/plain; charset=x-no-such-charset\n\nA\xC3\xA9\n"
        "--b--\n");
    ASSERT_EQ(entities.count, 4u);
    on(1);
    std::vector<pinnix_object *> t = objects("t");
    ASSERT_EQ(t.size(), 1u);
    // E9 is U+00E9 in ISO-8859-1, which UTF-8 writes as the two bytes C3 A9.
    EXPECT_EQ(fx_str(t[0]->content), "<p>caf\xC3\xA9</p>");
    EXPECT_TRUE(t[0]->attributes.utf8);
    EXPECT_EQ(only("n"), "<p>caf\xC3\xA9</p>");
    EXPECT_EQ(objects("n")[0], t[0]);  // already NFKC: passes by identity
    on(2);                             // no charset: read as UTF-8
    t = objects("t");
    // EF BC A1 is U+FF21, the fullwidth A. Transcoding keeps it, and only the NFKC step in n folds
    // it to the ASCII letter.
    EXPECT_EQ(fx_str(t[0]->content), "\xEF\xBC\xA1 plain");
    EXPECT_TRUE(t[0]->attributes.utf8);
    EXPECT_EQ(only("n"), "A plain");
    on(3);  // an unknown charset is dropped by the parser: UTF-8
    EXPECT_EQ(only("t"), "A\xC3\xA9");
    // Ill-formed UTF-8 becomes U+FFFD.
    on_text("a\xFF");
    EXPECT_EQ(only("t"), "a\xEF\xBF\xBD");
    // Empty text still gives one object, and it carries the attribute, so a later step that
    // depends on utf8 behaves the same for empty input.
    on_text("");
    t = objects("t");
    ASSERT_EQ(t.size(), 1u);
    EXPECT_TRUE(t[0]->attributes.utf8);
}

// UnicodeNormalize acts only on items marked utf8. The sequence raw has no TranscodeUTF8 before
// it, so it returns the root although its text would change under NFKC.
TEST_F(UnicodeOps, NormalizeNeedsTheUtf8Attribute) {
    load(
        "11 seq raw UnicodeNormalize,nfkc\n"
        "11 seq t TranscodeUTF8\n"
        "11 seq n apply t UnicodeNormalize,nfkc\n"
        "11 seq d apply t UnicodeNormalize,nfd\n"
        "11 seq c apply d UnicodeNormalize,nfc\n");
    // The literal is split because a hex escape takes every hex digit that follows: "\xA1e" would
    // be read as one escape. The same split appears before b, c, d, e and digits throughout these
    // tests.
    on_text(
        "\xEF\xBC\xA1"
        "e\xCC\x81");
    EXPECT_EQ(objects("raw")[0], root());
    // NFKC does two things here: the fullwidth A becomes "A", and e followed by U+0301 (CC 81) is
    // composed to C3 A9.
    EXPECT_EQ(only("n"), "A\xC3\xA9");
    EXPECT_TRUE(objects("n")[0]->attributes.utf8);
    EXPECT_EQ(only("d"),
              "\xEF\xBC\xA1"
              "e\xCC\x81");
    // The text is already in NFD, since the fullwidth A has only a compatibility mapping, which
    // NFD leaves alone. The step therefore hands on the very object t produced.
    EXPECT_EQ(objects("d")[0], objects("t")[0]);
    // NFC composes the accent but keeps the fullwidth A, which shows the difference from the
    // result of n.
    EXPECT_EQ(only("c"), "\xEF\xBC\xA1\xC3\xA9");
}

TEST_F(UnicodeOps, NormalizeRewritesIllFormedBytes) {
    // The attribute survives a byte operator that cuts a sequence apart.
    load("11 seq n TranscodeUTF8 DeChars,%A9 UnicodeNormalize,nfc\n");
    // DeChars removes the A9 from C3 A9 and leaves a lone C3. The item is still marked utf8, so
    // normalising runs and writes that byte as EF BF BD.
    on_text("caf\xC3\xA9!");
    EXPECT_EQ(only("n"), "caf\xEF\xBF\xBD!");
}

// ---- ValidateUTF8 ----

TEST_F(UnicodeOps, ValidateSanitizeAndDiscard) {
    load(
        "11 seq check ValidateUTF8\n"
        "11 seq s ValidateUTF8,sanitize\n"
        "11 seq d ValidateUTF8,discard\n");
    on_headers(
        "Subject: a\xFF"
        "b\n");
    std::string in = fx_str(root()->content);
    std::vector<pinnix_object *> s = objects("s");
    ASSERT_EQ(s.size(), 1u);
    // The FF is removed and nothing takes its place, unlike TranscodeUTF8, which would leave
    // U+FFFD.
    EXPECT_EQ(fx_str(s[0]->content), "Subject: ab\n");
    EXPECT_TRUE(s[0]->attributes.utf8);
    // Discard is not a failure: the evaluation succeeds and yields no object.
    EXPECT_TRUE(objects("d").empty());
    std::vector<pinnix_object *> c = objects("check");
    // Without a parameter, ill-formed input passes through as the same object, and the missing
    // utf8 attribute is the only sign of it.
    EXPECT_EQ(c[0], root());
    EXPECT_FALSE(c[0]->attributes.utf8);

    on_headers("Subject: caf\xC3\xA9\n");
    c = objects("check");
    ASSERT_EQ(c.size(), 1u);
    EXPECT_NE(c[0], root());  // marked modified with the attribute
    EXPECT_TRUE(c[0]->attributes.utf8);
    EXPECT_EQ(fx_str(c[0]->content), "Subject: caf\xC3\xA9\n");
    EXPECT_EQ(objects("d").size(), 1u);
}

// Each byte that belongs to no well-formed sequence goes, not just the first of a bad run. For ED
// A0 80, an encoded surrogate, all three bytes disappear, while a complete E2 82 AC right after a
// truncated E2 82 and an "x" is kept.
TEST_F(UnicodeOps, SanitizeDropsEveryIllFormedByte) {
    load("11 seq s ValidateUTF8,sanitize\n");
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"A: a\xFF"
         "b",
         "A: ab"},
        {"A: \xC0\xAF"
         "x\n",
         "A: x\n"},  // overlong: lead and continuation
        {"A: \xED\xA0\x80"
         "x\n",
         "A: x\n"},  // surrogate
        {"A: \xF4\x90\x80\x80"
         "x\n",
         "A: x\n"},                                            // above U+10FFFF
        {"A: x\xE2\x82", "A: x"},                              // cut off by the end
        {"A: \xE2\x82x\xE2\x82\xAC\n", "A: x\xE2\x82\xAC\n"},  // cut off by an ASCII byte
        {"A: \x80\x80\xC3\xA9\xF8\n", "A: \xC3\xA9\n"},
    };
    for (const Case &c : cases) {
        // Input and expected text both get a final newline when the case has none, so the two stay
        // comparable. The operator thus sees the E2 82 of "A: x\xE2\x82" followed by a line feed.
        // back() needs a non-empty string, so no case may be empty.
        on_headers(c.in.back() == '\n' ? c.in : c.in + "\n");
        std::string want = c.out.back() == '\n' ? c.out : c.out + "\n";
        EXPECT_EQ(hex(only("s")), hex(want)) << hex(c.in);
    }
}

TEST_F(UnicodeOps, ValidateOnlyTextPartsInUtf8) {
    load("11 seq d ValidateUTF8,discard\n");
    message(
        "Content-Type: multipart/mixed; boundary=b\n\n"
        "--b\nContent-Type: text/plain; charset=utf-8\n\nx\xFF\n"
        "--b\nContent-Type: text/plain; charset=iso-8859-1\n\nx\xFF\n"
        "--b\nContent-Type: application/octet-stream\n\nx\xFF\n"
        "--b\nContent-Type: text/plain; charset=UTF8\n\nx\xFF\n"
        "--b\nContent-Type: text/plain\n\nx\xFF\n"
        "--b--\n");
    ASSERT_EQ(entities.count, 6u);
    // Indexed by entity number minus one. Parts declared utf-8 or UTF8, and the text part without
    // a charset, are checked and dropped for their FF byte. The iso-8859-1 part and the
    // octet-stream part are not checked and stay.
    const size_t kept[] = {0, 1, 1, 0, 0};
    // Starts at 1 to leave out the multipart container, which has no entry in kept.
    for (uint64_t i = 1; i < entities.count; ++i) {
        on(i);
        EXPECT_EQ(objects("d").size(), kept[i - 1]) << i;
    }
    on_text("x\xFF");  // an artifact's mimepart item is no text part
    EXPECT_EQ(objects("d").size(), 1u);
}

// ---- Case mapping, transliteration, skeletons ----

TEST_F(UnicodeOps, CaseMapping) {
    load(
        "11 seq l UTF8ToLower\n"
        "11 seq u UTF8ToUpper\n");
    on_text(
        "\xC3\x80"
        "B stra\xC3\x9F"
        "e");
    // C3 80 (U+00C0) lowers to C3 A0. The sharp s, C3 9F, is already lower case and stays, but its
    // upper case is the two letters "SS", so full case mapping is used rather than a change letter
    // by letter.
    EXPECT_EQ(only("l"),
              "\xC3\xA0"
              "b stra\xC3\x9F"
              "e");
    EXPECT_EQ(only("u"),
              "\xC3\x80"
              "B STRASSE");
    on_text("already lower");
    EXPECT_EQ(objects("l")[0], root());
    on_text("");
    EXPECT_EQ(objects("u")[0], root());
}

TEST_F(UnicodeOps, Transliterate) {
    // The ids of one step run in order: Any-Latin turns the Cyrillic word into "Moskva" and leaves
    // the accent of the second word, then Latin-ASCII takes the accent off.
    load(
        "11 seq t UTF8Transliterate,Any-Latin,Latin-ASCII\n"
        "11 seq g UTF8Transliterate,Greek-Latin\n");
    on_text("\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0 caf\xC3\xA9");
    EXPECT_EQ(only("t"), "Moskva cafe");
    on_text("plain ascii");
    EXPECT_EQ(objects("t")[0], root());
    on_text("");
    EXPECT_EQ(objects("t")[0], root());
    on_text("\xCE\xB1\xCE\xB2");
    EXPECT_EQ(only("g"), "ab");
}

TEST_F(UnicodeOps, TransliteratorIsNeverTheParsedOne) {
    load("11 seq t UTF8Transliterate,Any-Latin\n");
    auto *args = static_cast<const flexproc_translit_args *>(seq("t")->steps[0].args);
    // Parsing builds the prototype only. Clones are made on demand, the first time a thread
    // evaluates the step.
    EXPECT_EQ(flexproc_transliterator_clone_count(args), 0u);
    on_text("\xD0\x94");
    EXPECT_EQ(only("t"), "D");
    EXPECT_EQ(flexproc_transliterator_clone_count(args), 1u);
    // The lookup runs on the thread that just evaluated the step, so it returns the clone already
    // made, and neither this call nor the repeated one below raises the count.
    const icu::Transliterator *mine = flexproc_transliterator_for_thread(args);
    ASSERT_NE(mine, nullptr);
    EXPECT_NE(mine, args->prototype);
    EXPECT_EQ(flexproc_transliterator_for_thread(args), mine);
    EXPECT_EQ(flexproc_transliterator_clone_count(args), 1u);
}

TEST_F(UnicodeOps, Skeleton) {
    load(
        "11 seq s UnicodeSkeleton\n"
        "11 seq t TranscodeUTF8 UnicodeSkeleton\n");
    on_text("p\xD0\xB0yp\xD0\xB0l");  // Cyrillic a
    // Kept as the reference instead of a literal: the point is that the mixed-script word and
    // plain "paypal" give equal skeletons, whatever those bytes are.
    std::string spoof = only("s");
    on_text("paypal");
    EXPECT_EQ(only("s"), spoof);
    on_text("rn");
    EXPECT_EQ(only("s"), "rn");
    on_text("");
    EXPECT_EQ(objects("s")[0], root());
    on_text("a\xFF");  // ICU reads an ill-formed byte as U+FFFD
    EXPECT_EQ(only("s"), "a\xEF\xBF\xBD");
    on_text("m");
    // "m" maps to "rn", and "rn" above maps to itself, so the two look-alikes compare equal.
    EXPECT_EQ(only("s"), "rn");
    // U+FDFB has a skeleton of 13 bytes: more than twice its 3, so the call is made again.
    on_text("\xEF\xB7\xBB");
    EXPECT_EQ(only("s").size(), 13u);
}

// ---- Look-alike replacement ----

class AsciiNormalize : public FlexprocMessageTest {
  protected:
    // The map in use is shared by the whole process, so it is cleared here, or the next test would
    // start with the one set by this test.
    void TearDown() override {
        vq_cpmap_use(nullptr, nullptr);
        FlexprocMessageTest::TearDown();
    }
};

TEST_F(AsciiNormalize, ReplacesMappedCodePoints) {
    load("11 seq n UTF8ASCIINormalize\n");
    // The map is set after the list was parsed and still takes effect, so the step does not depend
    // on a map being in place at parse time.
    vq_cpmap_use_builtin();
    struct Case {
        std::string in, out;
    };
    // Replacements can shrink or grow the text: U+00AD vanishes, while U+2482 turns three bytes
    // into the four of "(15)". Three of them in a row make 12 bytes out of 9, so the output can be
    // larger than the input.
    const Case cases[] = {
        {"\xD0\xA0\xD0\xB0ypal", "Paypal"},  // U+0420, U+0430
        {"so\xC2\xAD"
         "ft",
         "soft"},  // U+00AD has the empty replacement
        {"\xF0\x9D\x90\x80"
         "B",
         "AB"},                        // U+1D400
        {"x\xE2\x92\x82y", "x(15)y"},  // U+2482: four bytes for three
        {"\xE2\x92\x82\xE2\x92\x82\xE2\x92\x82", "(15)(15)(15)"},
        {"bad \xFF\xC3 then \xD0\xB0", "bad \xFF\xC3 then a"},  // ill-formed bytes are copied
    };
    for (const Case &c : cases) {
        on_text(c.in);
        EXPECT_EQ(only("n"), c.out) << hex(c.in);
    }
    on_text("plain text \xE4\xB8\xAD");  // nothing mapped
    EXPECT_EQ(objects("n")[0], root());
}

TEST_F(AsciiNormalize, EmptyMapPassesByIdentity) {
    load("11 seq n UTF8ASCIINormalize\n");
    vq_cpmap_use(nullptr, nullptr);
    on_text("\xD0\xB0");
    EXPECT_EQ(objects("n")[0], root());
}

TEST_F(AsciiNormalize, ACatalogMap) {
    load("11 seq n UTF8ASCIINormalize\n");
    static const char pool_bytes[] = "Zq";
    vq_cpmap_pool *pool = vq_cpmap_pool_new(pool_bytes, 2);
    vq_cpmap *map = vq_cpmap_new(1, 0, 0x500);
    ASSERT_TRUE(pool && map);
    // The entry takes one byte at offset 0 of the pool "Zq", which is "Z"; the "q" is never used.
    ASSERT_TRUE(vq_cpmap_add(map, 0x430, 0, 1));  // Cyrillic a -> "Z"
    ASSERT_TRUE(vq_cpmap_validate(pool, map));
    vq_cpmap_use(pool, map);
    // U+0431 is not in the map, so its bytes D0 B1 are copied unchanged next to the replaced
    // letter.
    on_text("\xD0\xB0\xD0\xB1");
    EXPECT_EQ(only("n"), "Z\xD0\xB1");
    // The map is taken out of use before it is freed, or the process-wide setting would point at
    // released memory. The pool and the map are released separately, each in its own way.
    vq_cpmap_use(nullptr, nullptr);
    vq_cpmap_free(map);
    free(pool);
}

// ---- Punycode ----

TEST_F(UnicodeOps, Punycode) {
    load("11 seq p UTF8ToPunycode\n");
    struct Case {
        const char *in;
        const char *out;  // nullptr: unchanged (identity)
    };
    const Case cases[] = {
        {"b\xC3\xBC"
         "cher.example",
         "xn--bcher-kva.example"},
        {"b\xC3\xBC"
         "cher\xEF\xBC\x8E"
         "example",
         "xn--bcher-kva.example"},  // U+FF0E
        {"\xEF\xBD\x85\xEF\xBD\x98\xEF\xBD\x81\xEF\xBD\x8D\xEF\xBD\x90\xEF\xBD\x8C\xEF\xBD\x85\xEF\xBC\x8E"
         "com",
         "example.com"},
        {"see http://www.b\xC3\xBC"
         "cher.de/x now",
         "see http://www.xn--bcher-kva.de/x now"},
        {"mail@m\xC3\xBC"
         "nchen.de.",
         "mail@xn--mnchen-3ya.de."},
        // The last label converts when it ends at a byte that is neither domain nor separator.
        {"www.b\xC3\xBC"
         "cher",
         "www.xn--bcher-kva"},
        {".b\xC3\xBC"
         "cher x",
         ".xn--bcher-kva x"},
        // Look-alike dots between labels of a converted host become "."; others stay.
        {"a\xE3\x83\xBB"
         "b\xE2\x80\xA4"
         "c\xC3\xBC\xDB\x94"
         "de",
         "xn--ab-3n4a.xn--c-eha.de"},
        {"a\xEF\xBC\x8E"
         "b and b\xC3\xBC"
         "cher.de",
         "a\xEF\xBC\x8E"
         "b and xn--bcher-kva.de"},
        {"x\xF0\x90\xA9\x90"
         "b\xC3\xBC"
         "cher",
         "x.xn--bcher-kva"},
        // Left alone: a single label, a label before a separator and a blank, ASCII hosts.
        {"b\xC3\xBC"
         "cher",
         nullptr},
        {"b\xC3\xBC"
         "cher. next",
         nullptr},
        {"example.b\xC3\xBC"
         "cher. x",
         nullptr},
        {"col\xC2\xB7legi.cat", nullptr},
        {"plain.example.com", nullptr},
        // Labels that fail: ill-formed UTF-8, or refused by IDNA (a leading combining mark).
        {"b\xFC"
         "cher.de",
         nullptr},
        {"b\xC3"
         "cher.de",
         nullptr},
        {"\xCC\x81"
         "x.com",
         nullptr},
        {"", nullptr},
    };
    for (const Case &c : cases) {
        on_text(c.in);
        std::vector<pinnix_object *> out = objects("p");
        ASSERT_EQ(out.size(), 1u);
        if (!c.out)
            EXPECT_EQ(out[0], root()) << c.in;
        else
            EXPECT_EQ(fx_str(out[0]->content), c.out) << c.in;
    }
}

// Each round adds 6 bytes of input and expects 11 of output, so 12004 bytes become 22004 and the
// result cannot fit a buffer of the input's size. The final "tail" shows that text after the last
// conversion is still copied once the buffer has grown.
TEST_F(UnicodeOps, PunycodeGrowsItsBuffer) {
    load("11 seq p UTF8ToPunycode\n");
    std::string in, want;
    for (int i = 0; i < 2000; ++i) {
        in += "\xC3\xBC.de ";
        want += "xn--tda.de ";
    }
    in += "tail";
    want += "tail";
    on_text(in);
    EXPECT_EQ(only("p"), want);
}

// Text with no byte from 0xC2 to 0xF4 is passed over without walking its hosts: over random
// hosts, blanks and other high bytes it gives what the walk gives when a lone wide byte after a
// blank makes it walk (both unchanged), and a wide label is still found wherever it lies in
// the eight-byte words.
TEST_F(UnicodeOps, PunycodeSkipsTextWithoutWideBytes) {
    load("11 seq p UTF8ToPunycode\n");
    // The high bytes here all lie outside C2 to F4: stray continuation bytes, C0, C1, F5 and FF,
    // none of which can start a well-formed multi-byte sequence.
    const char *const pieces[] = {"a", "b", "xn--", "-", ".", "..", " ", "@", "/", "http://", "www", "\x80",
                                  "\xC1", "\xF5", "\xFF", "\xBF", "\xC0\x80", "\xA4", "1", "\n", ":"};
    // A fixed seed gives the same 300 inputs on every run, so a failure can be repeated. Unsigned
    // overflow wraps by definition, and the low eight bits are shifted away because they repeat
    // with a short period in this kind of generator.
    uint32_t seed = 4747;
    for (int doc = 0; doc < 300; ++doc) {
        std::string input;
        // Lengths run from 0 to 59 pieces, so empty input is covered as well.
        int n = doc % 60;
        for (int i = 0; i < n; ++i) {
            seed = seed * 1103515245u + 12345u;
            input += pieces[(seed >> 8) % (sizeof(pieces) / sizeof(pieces[0]))];
        }
        // Guards the premise of the test: a piece added later with a byte from C2 to F4 would
        // quietly send the text down the other path.
        for (char c : input) ASSERT_FALSE(static_cast<unsigned char>(c) >= 0xC2 && static_cast<unsigned char>(c) <= 0xF4);
        SCOPED_TRACE(input);
        on_text(input);
        std::vector<pinnix_object *> fast = objects("p");
        ASSERT_EQ(fast.size(), 1u);
        EXPECT_EQ(fast[0], root());
        on_text(input + " \xC3");
        EXPECT_EQ(only("p"), input + " \xC3");
    }
    // The first wide byte lies at offset pad + 4, so pads 0 to 19 put it at offsets 4 to 23, which
    // covers each position in an eight-byte word more than once.
    for (size_t pad = 0; pad < 20; ++pad) {
        on_text(std::string(pad, 'p') + " x.b\xC3\xBC" "cher.de");
        EXPECT_EQ(only("p"), std::string(pad, 'p') + " x.xn--bcher-kva.de") << pad;
    }
}

// ---- Utf8ByteSink ----

TEST(Utf8ByteSinkTest, GrowsToExactlyWhatIsNeeded) {
    Utf8ByteSink sink(4);
    EXPECT_EQ(sink.capacity(), 4u);
    sink.Append("abc", 3);
    EXPECT_EQ(sink.capacity(), 4u);
    // 3 + 4 bytes exceed the capacity of 4, so it grows to exactly 7 and is not rounded up.
    sink.Append("defg", 4);
    EXPECT_EQ(sink.size(), 7u);
    EXPECT_EQ(sink.capacity(), 7u);
    sink.Append("", 0);
    // A length of -1 is ignored like 0; it does not mean text that ends at a zero byte.
    sink.Append("x", -1);
    EXPECT_EQ(sink.size(), 7u);
    EXPECT_FALSE(sink.failed());
    EXPECT_EQ(std::string(sink.data(), sink.size()), "abcdefg");
    // take hands the buffer over to the caller, who must release it with free. The sink is then
    // empty with a null pointer, so its destructor has nothing left to release.
    char *taken = sink.take();
    EXPECT_EQ(std::string(taken, 7), "abcdefg");
    free(taken);
    EXPECT_EQ(sink.size(), 0u);
    EXPECT_EQ(sink.data(), nullptr);
}

TEST(Utf8ByteSinkTest, StartsEmpty) {
    // With capacity 0 nothing is allocated until the first append, and a null data pointer in this
    // state is not a failure.
    Utf8ByteSink sink(0);
    EXPECT_EQ(sink.data(), nullptr);
    EXPECT_FALSE(sink.failed());
    icu::UnicodeString text = icu::UnicodeString::fromUTF8("h\xC3\xA9llo");
    // ICU writes through the ByteSink interface, which checks that the sink can stand where the
    // library expects one of its own.
    text.toUTF8(sink);
    EXPECT_EQ(std::string(sink.data(), sink.size()), "h\xC3\xA9llo");
}

}  // namespace
