/*
 * Checks an ICU-backed text layer: growable UTF-16 buffers, charset converters, conversion to
 * UTF-8, normalisation, case mapping and host names in ASCII form. Inputs are strings wrapped in
 * borrowed views by S and V; results land in the small owners Out and U16, which release their
 * buffers at scope end. The operations append, so most tests compare the whole buffer or its
 * length after a call, including calls that must fail. The two tests that go through Unicode's
 * normalisation data need that file on the machine.
 */
#include "foundation/vq_unicode.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/vq_utf8.h"

namespace {

// The view borrows the string's bytes, so the string must outlive it. Tests therefore keep the
// string in a named variable; a view of a temporary would dangle after the statement.
vq_string S(const std::string &s) {
    return {s.data(), s.size()};
}

// Decodes with the library's own UTF-8 reader. A failed conversion gives an empty string, which a
// caller can't tell from empty input.
std::u16string U(const std::string &utf8) {
    std::u16string out;
    vq_u16buf buf;
    vq_u16buf_init(&buf, 0);
    vq_string s = S(utf8);
    // A buffer with nothing reserved has a null data pointer, so an empty literal stands in for
    // it.
    if (vq_utf8_to_utf16(&s, &buf)) out.assign(buf.data ? buf.data : u"", buf.length);
    vq_u16buf_free(&buf);
    return out;
}

// Borrows like S. The size counts UTF-16 units, not characters: U+1F600 counts as 2.
vq_u16string V(const std::u16string &s) {
    return {s.data(), s.size()};
}

// An empty buffer may have a null data pointer, so it is not handed to the string constructor.
std::string str(const vq_bytebuf &bb) {
    return bb.len ? std::string(bb.data, bb.len) : std::string();
}

std::u16string ustr(const vq_u16buf &b) {
    return b.length ? std::u16string(b.data, b.length) : std::u16string();
}

// A byte buffer that already holds a prefix, to see that results are appended and that
// failures leave the length alone.
struct Out {
    vq_bytebuf bb{};
    Out() { vq_bytebuf_append_cstr(&bb, "<"); }
    ~Out() { vq_buffer_release(&bb); }
    // Drops the one-byte prefix. If an operation had wiped the buffer to length 0, substr(1) would
    // throw, so a lost prefix can't pass unnoticed.
    std::string text() const { return str(bb).substr(1); }
};

// Owns a UTF-16 buffer for one scope. Starting with capacity 0 means the first append has to
// allocate, so growth is exercised too.
struct U16 {
    vq_u16buf b{};
    U16() { vq_u16buf_init(&b, 0); }
    ~U16() { vq_u16buf_free(&b); }
};

// Owns one converter. For an unknown name c is null, and the destructor relies on close accepting
// that. Copying an object would close the same converter twice, so keep it a plain local.
struct Cnv {
    UConverter *c;
    explicit Cnv(const char *name) {
        vq_string s = {name, strlen(name)};
        c = vq_icu_converter_open(&s);
    }
    ~Cnv() { vq_icu_converter_close(c); }
};

// ---- vq_u16buf ----

TEST(VqU16buf, InitAndReserveGrowToExactly) {
    vq_u16buf b;
    ASSERT_TRUE(vq_u16buf_init(&b, 0));
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.capacity, 0u);
    ASSERT_TRUE(vq_u16buf_reserve(&b, 5));
    EXPECT_EQ(b.capacity, 5u);
    // This unit is a marker that must survive the reallocation and the refused requests below.
    b.data[0] = u'x';
    b.length = 1;
    ASSERT_TRUE(vq_u16buf_reserve(&b, 4));  // fits: no change
    EXPECT_EQ(b.capacity, 5u);
    // The first request, from capacity 0, got exactly 5 units. From 5, a request for 9 gives 10,
    // the doubled capacity.
    ASSERT_TRUE(vq_u16buf_reserve(&b, 9));
    EXPECT_EQ(b.capacity, 10u);
    EXPECT_EQ(b.data[0], u'x');
    // SIZE_MAX units of two bytes each overflow size_t, while SIZE_MAX / 2 units come to SIZE_MAX
    // - 1 bytes, which can be computed but not allocated. Both must fail and keep the old storage
    // and capacity.
    EXPECT_FALSE(vq_u16buf_reserve(&b, SIZE_MAX));
    EXPECT_FALSE(vq_u16buf_reserve(&b, SIZE_MAX / 2));
    EXPECT_EQ(b.capacity, 10u);
    EXPECT_EQ(b.data[0], u'x');
    vq_u16buf_free(&b);
    EXPECT_EQ(b.data, nullptr);
    ASSERT_TRUE(vq_u16buf_init(&b, 7));
    EXPECT_EQ(b.capacity, 7u);
    EXPECT_EQ(b.length, 0u);
    vq_u16buf_free(&b);
    EXPECT_FALSE(vq_u16buf_init(&b, SIZE_MAX));
    EXPECT_EQ(b.data, nullptr);
}

// ---- Converters ----

TEST(VqIcuConverter, OpensByNameAndReportsTheCanonicalName) {
    // The second column holds ICU's own names, which can differ a lot from the alias asked for:
    // windows-1252 is reported as ibm-5348_P100-1997.
    struct Case {
        const char *name;
        const char *canonical;  // null: no converter
    } cases[] = {
        {"UTF-8", "UTF-8"},
        {"utf8", "UTF-8"},
        {"latin1", "ISO-8859-1"},
        {"windows-1252", "ibm-5348_P100-1997"},
        {"ISO-2022-JP", "ISO_2022,locale=ja,version=0"},
        {"no-such-charset", nullptr},
        {"", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Cnv cnv(c.name);
        if (!c.canonical) {
            EXPECT_EQ(cnv.c, nullptr);
            continue;
        }
        ASSERT_NE(cnv.c, nullptr);
        EXPECT_STREQ(vq_icu_converter_name(cnv.c), c.canonical);
    }
    EXPECT_EQ(vq_icu_converter_open(nullptr), nullptr);
    EXPECT_EQ(vq_icu_converter_name(nullptr), nullptr);
    vq_icu_converter_close(nullptr);
    UConverter *u = vq_icu_converter_open_utf8();
    ASSERT_NE(u, nullptr);
    EXPECT_STREQ(vq_icu_converter_name(u), "UTF-8");
    vq_icu_converter_close(u);
}

TEST(VqIcuConverter, NameLengthLimit) {
    // ICU accepts trailing option text after a comma, so a long name can still open.
    std::string ok = "UTF-8," + std::string(511 - 6, 'x');
    std::string too_long = ok + "x";
    // "UTF-8," has 6 characters, so ok is 511 characters long and too_long is 512. The limit lies
    // between the two.
    vq_string a = S(ok), b = S(too_long);
    UConverter *cnv = vq_icu_converter_open(&a);
    EXPECT_NE(cnv, nullptr);
    vq_icu_converter_close(cnv);
    EXPECT_EQ(vq_icu_converter_open(&b), nullptr);
    // The name is copied: bytes behind the slice are not part of it.
    std::string padded = "latin1garbage";
    // The slice ends after "latin1". ICU reads a name up to its terminator, so passing the raw
    // pointer on would ask for "latin1garbage".
    vq_string c = {padded.data(), 6};
    cnv = vq_icu_converter_open(&c);
    ASSERT_NE(cnv, nullptr);
    EXPECT_STREQ(vq_icu_converter_name(cnv), "ISO-8859-1");
    vq_icu_converter_close(cnv);
}

// ---- Conversions ----

TEST(VqIcuConvert, CharsetsToUtf8) {
    // The rows cover single-byte sets, a set that switches by escape sequences, a double-byte set
    // and UTF-16. The last row shows that an invalid byte does not fail the call: FF becomes
    // U+FFFD, written as EF BF BD.
    struct Case {
        const char *charset;
        // Held as a string rather than a C string because the UTF-16BE row ends in a zero byte;
        // its explicit length of 4 keeps that byte.
        std::string bytes;
        std::string utf8;
    } cases[] = {
        {"windows-1252", "\x80 \x93q\x94 caf\xE9", "\xE2\x82\xAC \xE2\x80\x9Cq\xE2\x80\x9D caf\xC3\xA9"},
        {"ISO-8859-1", "\xA0\xFF", "\xC2\xA0\xC3\xBF"},
        {"ISO-2022-JP", "\x1B$B$3$s$K$A$O\x1B(B!",
         "\xE3\x81\x93\xE3\x82\x93\xE3\x81\xAB\xE3\x81\xA1\xE3\x81\xAF!"},
        {"Shift_JIS", "\x93\xFA\x96\x7B", "\xE6\x97\xA5\xE6\x9C\xAC"},
        {"UTF-16BE", std::string("\xD8\x3D\xDE\x00", 4), "\xF0\x9F\x98\x80"},
        {"UTF-8", "bad \xFF byte", "bad \xEF\xBF\xBD byte"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.charset);
        Cnv cnv(c.charset);
        ASSERT_NE(cnv.c, nullptr);
        vq_string in = S(c.bytes);
        Out out;
        ASSERT_TRUE(vq_icu_convert_to_utf8(&in, cnv.c, &out.bb));
        EXPECT_EQ(out.text(), c.utf8);
    }
}

TEST(VqIcuConvert, ToUtf16AppendsAndAcceptsEmptyInput) {
    Cnv cnv("windows-1252");
    U16 b;
    // A null pointer is fine when the length is 0. Further down, null with length 3 is refused.
    vq_string empty = {nullptr, 0};
    ASSERT_TRUE(vq_icu_to_utf16(&empty, cnv.c, &b.b));
    EXPECT_EQ(b.b.length, 0u);
    std::string one = "a\x80";
    vq_string in = S(one);
    // Each call turns two bytes into two units. The second call uses the same converter and must
    // add to the first result, giving four units, and the refused calls after it must keep that
    // length.
    ASSERT_TRUE(vq_icu_to_utf16(&in, cnv.c, &b.b));
    ASSERT_TRUE(vq_icu_to_utf16(&in, cnv.c, &b.b));
    EXPECT_EQ(ustr(b.b), u"a\u20ACa\u20AC");
    EXPECT_FALSE(vq_icu_to_utf16(nullptr, cnv.c, &b.b));
    EXPECT_FALSE(vq_icu_to_utf16(&in, nullptr, &b.b));
    EXPECT_FALSE(vq_icu_to_utf16(&in, cnv.c, nullptr));
    vq_string bad = {nullptr, 3};
    EXPECT_FALSE(vq_icu_to_utf16(&bad, cnv.c, &b.b));
    EXPECT_EQ(b.b.length, 4u);
}

TEST(VqIcuConvert, Utf16ToUtf8) {
    // Lone surrogates are replaced by U+FFFD instead of failing the call. The last row turns 3000
    // units into 9000 bytes; three bytes per unit is the most UTF-8 can need, so it tests the
    // output's growth.
    struct Case {
        std::u16string in;
        std::string out;
    } cases[] = {
        {u"", ""},
        {u"abc", "abc"},
        {u"\u00E9\u20AC", "\xC3\xA9\xE2\x82\xAC"},
        {u"\U0001F600", "\xF0\x9F\x98\x80"},
        {std::u16string(1, char16_t(0xD800)), "\xEF\xBF\xBD"},
        {std::u16string(1, char16_t(0xDC00)) + u"x", "\xEF\xBF\xBDx"},
        {std::u16string(3000, u'\u20AC'),
         [] {
             std::string s;
             for (int i = 0; i < 3000; ++i) s += "\xE2\x82\xAC";
             return s;
         }()},
    };
    for (const Case &c : cases) {
        Out out;
        vq_u16string in = V(c.in);
        ASSERT_TRUE(vq_utf16_to_utf8(&in, &out.bb));
        EXPECT_EQ(out.text(), c.out);
    }
    Out out;
    vq_u16string bad = {nullptr, 2};
    EXPECT_FALSE(vq_utf16_to_utf8(&bad, &out.bb));
    EXPECT_FALSE(vq_utf16_to_utf8(nullptr, &out.bb));
    EXPECT_EQ(out.bb.len, 1u);
}

TEST(VqIcuConvert, FixedBufferAndSpill) {
    std::u16string text = u"\u00E9t\u00E9";  // 5 bytes of UTF-8
    vq_u16string in = V(text);
    char room[16];

    vq_fixbuf f;
    vq_fixbuf_init(&f, room, sizeof room);
    // Three bytes count as already used, so the five new ones must go behind them and len must end
    // at 8.
    f.len = 3;
    memcpy(room, "ab:", 3);
    ASSERT_TRUE(vq_utf16_to_utf8_fixed(&in, &f, nullptr));
    EXPECT_EQ(std::string(room, f.len), "ab:\xC3\xA9t\xC3\xA9");

    // Exactly full.
    vq_fixbuf_init(&f, room, 5);
    // All five bytes are taken by text, so the function must not ask for room for a terminator.
    ASSERT_TRUE(vq_utf16_to_utf8_fixed(&in, &f, nullptr));
    EXPECT_EQ(f.len, 5u);

    // Too small without a spill buffer.
    vq_fixbuf_init(&f, room, 4);
    // Four bytes can't hold the five needed. No partial text may be counted, so len stays 0.
    EXPECT_FALSE(vq_utf16_to_utf8_fixed(&in, &f, nullptr));
    EXPECT_EQ(f.len, 0u);

    // Too small with one: the spill buffer takes the text, the fixed buffer stays.
    Out spill;
    vq_fixbuf_init(&f, room, 4);
    ASSERT_TRUE(vq_utf16_to_utf8_fixed(&in, &f, &spill.bb));
    EXPECT_EQ(f.len, 0u);
    EXPECT_EQ(spill.text(), "\xC3\xA9t\xC3\xA9");

    // No room at all.
    vq_fixbuf_init(&f, nullptr, 0);
    Out spill2;
    // A fixed buffer without storage is still valid as long as a spill buffer is given.
    ASSERT_TRUE(vq_utf16_to_utf8_fixed(&in, &f, &spill2.bb));
    EXPECT_EQ(spill2.text(), "\xC3\xA9t\xC3\xA9");

    vq_u16string empty = {nullptr, 0};
    // Empty text needs no room, so it succeeds with capacity 0 and no spill buffer.
    EXPECT_TRUE(vq_utf16_to_utf8_fixed(&empty, &f, nullptr));
    EXPECT_FALSE(vq_utf16_to_utf8_fixed(&in, nullptr, &spill.bb));
}

TEST(VqIcuConvert, NormalizedConversion) {
    // NFC joins e + U+0301 into U+00E9 and NFD splits it again. The K forms also replace
    // compatibility characters, such as the ligature U+FB01 by "fi", which NFC leaves alone.
    struct Case {
        std::string in;
        int form;
        std::string out;
    } cases[] = {
        {"e\xCC\x81", VQ_NFC, "\xC3\xA9"},
        {"\xC3\xA9", VQ_NFD, "e\xCC\x81"},
        {"\xEF\xAC\x81", VQ_NFC, "\xEF\xAC\x81"},  // U+FB01 stays under NFC
        {"\xEF\xAC\x81", VQ_NFKC, "fi"},
        {"\xEF\xAC\x81", VQ_NFKD, "fi"},
        {"\xE2\x84\xAB", VQ_NFC, "\xC3\x85"},  // Angstrom sign
        {"\xE2\x91\xA0x", VQ_NFKC, "1x"},      // circled one
        {"plain", VQ_NFKD, "plain"},
    };
    Cnv utf8("UTF-8");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        vq_string in = S(c.in);
        Out out;
        ASSERT_TRUE(vq_icu_convert_to_utf8_normalized(&in, utf8.c, c.form, &out.bb));
        EXPECT_EQ(out.text(), c.out);
        // The direct UTF-8 route must give the same bytes as the route through a converter.
        Out direct;
        ASSERT_TRUE(vq_utf8_normalize(c.form, &in, &direct.bb));
        EXPECT_EQ(direct.text(), c.out);
    }
    // From a legacy charset: windows-1252 e + combining acute does not exist, but NFD splits é.
    Cnv cp1252("windows-1252");
    std::string cafe = "caf\xE9";
    vq_string in = S(cafe);
    Out out;
    // The single byte E9 decodes to U+00E9, which NFD splits into e and U+0301, hence the CC 81 at
    // the end.
    ASSERT_TRUE(vq_icu_convert_to_utf8_normalized(&in, cp1252.c, VQ_NFD, &out.bb));
    EXPECT_EQ(out.text(), "cafe\xCC\x81");

    Out bad;
    // Valid forms run from 0 to 3, so 4 and -1 are the nearest values outside. The refusals must
    // add nothing to the output.
    EXPECT_FALSE(vq_icu_convert_to_utf8_normalized(&in, cp1252.c, 4, &bad.bb));
    EXPECT_FALSE(vq_icu_convert_to_utf8_normalized(&in, cp1252.c, -1, &bad.bb));
    EXPECT_FALSE(vq_utf8_normalize(4, &in, &bad.bb));
    EXPECT_EQ(bad.bb.len, 1u);
}

// ---- Normalisation ----

TEST(VqNormalization, FormNames) {
    // Names match in any letter case but only as a whole: a space on either side, a missing letter
    // or an extra one is refused.
    struct Case {
        const char *name;
        bool ok;
        int form;
    } cases[] = {
        {"nfc", true, 0},   {"NFD", true, 1}, {"NFKC", true, 2},   {"nFkD", true, 3}, {"nfkc ", false, 0},
        {" nfc", false, 0}, {"nf", false, 0}, {"nfkcx", false, 0}, {"", false, 0},    {"nfe", false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vq_string s = {c.name, strlen(c.name)};
        // No form has the value -7, so it shows that a refused name leaves the caller's variable
        // alone.
        int form = -7;
        EXPECT_EQ(vq_normalization_form_parse(&s, &form), c.ok);
        EXPECT_EQ(form, c.ok ? c.form : -7);
    }
    int form;
    EXPECT_FALSE(vq_normalization_form_parse(nullptr, &form));
}

TEST(VqNormalization, InstancesAndQuickCheck) {
    for (int f = 0; f < 4; ++f) EXPECT_NE(vq_icu_normalizer_get(f), nullptr);
    EXPECT_EQ(vq_icu_normalizer_get(-1), nullptr);
    EXPECT_EQ(vq_icu_normalizer_get(4), nullptr);
    // Distinct pointers prove that the form number selects the normalizer and isn't ignored.
    EXPECT_NE(vq_icu_normalizer_get(VQ_NFC), vq_icu_normalizer_get(VQ_NFD));

    struct Case {
        std::u16string text;
        // The check answers true only for a certain yes. A false therefore means that the text may
        // need normalising, not that normalising would change it.
        bool nfc, nfd, nfkc, nfkd;
    } cases[] = {
        {u"ascii", true, true, true, true},     {u"\u00E9", true, false, true, false},
        {u"e\u0301", false, true, false, true},  // NFC answers "maybe": not yes
        {u"\uFB01", true, true, false, false},  {u"", true, true, true, true},
    };
    for (const Case &c : cases) {
        vq_u16string v = V(c.text);
        EXPECT_EQ(vq_icu_is_normalized(VQ_NFC, &v), c.nfc);
        EXPECT_EQ(vq_icu_is_normalized(VQ_NFD, &v), c.nfd);
        EXPECT_EQ(vq_icu_is_normalized(VQ_NFKC, &v), c.nfkc);
        EXPECT_EQ(vq_icu_is_normalized(VQ_NFKD, &v), c.nfkd);
        // An unknown form also answers false, so this result alone does not reveal a bad form
        // number.
        EXPECT_FALSE(vq_icu_is_normalized(9, &v));
    }
}

TEST(VqNormalization, ExpandsThroughTheRetry) {
    // NFD of precomposed Hangul and accented letters is longer than its input.
    std::u16string in = u"\uAC00\u00E9\u1E69";
    vq_u16string v = V(in);
    U16 out;
    out.b.length = 0;
    // Three units grow to seven: two for the Hangul syllable, two for U+00E9 and three for U+1E69.
    // The marks of the last come out as U+0323 before U+0307, since canonical order puts marks
    // below the letter ahead of marks above it.
    ASSERT_TRUE(vq_icu_normalize(VQ_NFD, &v, &out.b));
    EXPECT_EQ(ustr(out.b), u"\u1100\u1161e\u0301s\u0323\u0307");
    ASSERT_TRUE(vq_icu_normalize(VQ_NFC, &v, &out.b));  // appended
    EXPECT_EQ(ustr(out.b), u"\u1100\u1161e\u0301s\u0323\u0307\uAC00\u00E9\u1E69");
    vq_u16string empty = {nullptr, 0};
    // From here the length must stay put, both for the empty input, which succeeds, and for the
    // two refused calls.
    size_t before = out.b.length;
    EXPECT_TRUE(vq_icu_normalize(VQ_NFKC, &empty, &out.b));
    EXPECT_EQ(out.b.length, before);
    EXPECT_FALSE(vq_icu_normalize(5, &v, &out.b));
    EXPECT_FALSE(vq_icu_normalize(VQ_NFC, nullptr, &out.b));
    EXPECT_EQ(out.b.length, before);
}

// Unicode's conformance file: five columns c1..c5 of hexadecimal code points per line.
struct NormLine {
    // Counted from 1 over all lines read, skipped ones included, so a failure message leads to the
    // right place in the data.
    int line;
    std::string col[5];
};

// Turns a list such as "0061 0301" into the UTF-8 bytes 61 CC 81. Code points are separated by
// spaces, and extra spaces are harmless.
std::string utf8_of_hex_list(const std::string &field) {
    std::string out;
    size_t i = 0;
    while (i < field.size()) {
        while (i < field.size() && field[i] == ' ') ++i;
        size_t j = i;
        while (j < field.size() && field[j] != ' ') ++j;
        if (j > i) {
            uint32_t cp = static_cast<uint32_t>(strtoul(field.substr(i, j - i).c_str(), nullptr, 16));
            char b[6];
            // Six bytes is the longest encoding the function writes. Appending by length keeps the
            // zero byte that code point 0000 gives.
            out.append(b, vq_utf8_encode_cp(cp, b));
        }
        // After the spaces are skipped, j equals i only at the end of the field, so each round
        // moves forward and the loop ends.
        i = j;
    }
    return out;
}

// Reads the plain file, or else its bzip2 copy through a pipe. popen can succeed even when bzcat
// or the file is absent, so missing data shows up as an empty or short list and callers must check
// for that.
std::vector<NormLine> read_normalization_test() {
    std::vector<NormLine> lines;
    FILE *f = fopen("/usr/share/unicode/NormalizationTest.txt", "r");
    bool piped = false;
    if (!f) {
        f = popen("bzcat /usr/share/unicode/NormalizationTest.txt.bz2", "r");
        // A stream from popen must be closed with pclose, not fclose, so its origin is remembered.
        piped = true;
    }
    if (!f) return lines;
    char buf[4096];
    int number = 0;
    while (fgets(buf, sizeof buf, f)) {
        ++number;
        std::string l(buf);
        // Comment lines start with '#' and part headings with '@'; neither holds test data.
        if (l.empty() || l[0] == '#' || l[0] == '@') continue;
        NormLine nl;
        nl.line = number;
        size_t pos = 0;
        bool ok = true;
        for (int c = 0; c < 5; ++c) {
            // Each of the five columns ends with a semicolon, so the remark after the fifth is not
            // parsed. A line with fewer columns is dropped.
            size_t semi = l.find(';', pos);
            if (semi == std::string::npos) {
                ok = false;
                break;
            }
            nl.col[c] = utf8_of_hex_list(l.substr(pos, semi - pos));
            pos = semi + 1;
        }
        if (ok) lines.push_back(nl);
    }
    if (piped) {
        pclose(f);
    } else {
        fclose(f);
    }
    return lines;
}

std::string normalize(int form, const std::string &s) {
    vq_bytebuf bb{};
    vq_string in = S(s);
    // A failed call returns this text instead of an empty string, so it shows up as a mismatch
    // against the expected column.
    std::string out = "<failed>";
    if (vq_utf8_normalize(form, &in, &bb)) out = str(bb);
    vq_buffer_release(&bb);
    return out;
}

TEST(VqNormalization, UnicodeConformanceFile) {
    std::vector<NormLine> lines = read_normalization_test();
    // Without a minimum count, a missing or truncated file would let the loops below pass with
    // little or nothing checked.
    ASSERT_GT(lines.size(), 15000u) << "NormalizationTest.txt from the unicode-data package is needed";
    // NFC: c2 == toNFC(c1..c3), c4 == toNFC(c4, c5); NFD: c3 == toNFD(c1..c3), c5 == toNFD(c4, c5);
    // NFKC: c4 == toNFKC(c1..c5); NFKD: c5 == toNFKD(c1..c5).
    const int expect[4][5] = {{1, 1, 1, 3, 3}, {2, 2, 2, 4, 4}, {3, 3, 3, 3, 3}, {4, 4, 4, 4, 4}};
    size_t failures = 0;
    for (const NormLine &l : lines) {
        for (int form = 0; form < 4; ++form) {
            for (int c = 0; c < 5; ++c) {
                std::string got = normalize(form, l.col[c]);
                // The table holds column indexes from 0. For NFC (form 0), the fifth column as
                // input has the entry 3, so the result must equal the fourth column.
                if (got != l.col[expect[form][c]]) {
                    // Only the first nine mismatches are reported one by one, but all are counted,
                    // so a broad break doesn't flood the log.
                    if (++failures < 10)
                        ADD_FAILURE() << "line " << l.line << " form " << form << " column " << c + 1;
                }
            }
        }
    }
    EXPECT_EQ(failures, 0u);
}

TEST(VqNormalization, CharactersNotInTheFileAreLeftAlone) {
    std::vector<NormLine> lines = read_normalization_test();
    ASSERT_FALSE(lines.empty());
    // One flag for each code point from 0 to 0x10FFFF.
    std::vector<bool> listed(0x110000, false);
    for (const NormLine &l : lines) {
        std::u16string u = U(l.col[0]);
        // Only entries whose first column is a single code point count as listed. That is one
        // unit, or two units where the first is a high surrogate; two ordinary units are a
        // sequence and mark nothing. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        if (u.size() == 1) listed[u[0]] = true;
        if (u.size() == 2 && u[0] >= 0xD800 && u[0] < 0xDC00)
            listed[0x10000 + ((u[0] - 0xD800) << 10) + (u[1] - 0xDC00)] = true;
    }
    U16 out;
    size_t failures = 0;
    for (uint32_t cp = 0; cp < 0x110000; ++cp) {
        // Surrogate code points are halves of a pair and not characters, so they are left out.
        if (listed[cp] || (cp >= 0xD800 && cp < 0xE000)) continue;
        char16_t units[2];
        size_t n = 1;
        if (cp < 0x10000) {
            units[0] = static_cast<char16_t>(cp);
        } else {
            // The reverse of the pair decoding above: 0x1F600 - 0x10000 is 0xF600, whose upper
            // part 0x3D gives D83D and whose low ten bits 0x200 give DE00.
            units[0] = static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
            units[1] = static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
            n = 2;
        }
        vq_u16string v = {units, n};
        for (int form = 0; form < 4; ++form) {
            // Normalising appends, so the length is reset before each call. The storage is kept,
            // which spares an allocation in each of several million rounds.
            out.b.length = 0;
            if (!vq_icu_normalize(form, &v, &out.b) || out.b.length != n ||
                memcmp(out.b.data, units, n * 2) != 0) {
                if (++failures < 10) ADD_FAILURE() << std::hex << cp << " form " << form;
            }
        }
    }
    EXPECT_EQ(failures, 0u);
}

// ---- Case mapping ----

TEST(VqCase, FullMappingWithExpansions) {
    // Full mapping can change the length and depends on context: a capital sigma at the end of a
    // word becomes CF 82, elsewhere CF 83. Some literals are split because a hex escape would
    // otherwise swallow a following letter such as e.
    struct Case {
        std::string in, lower, upper;
    } cases[] = {
        {"Stra\xC3\x9F"
         "e",
         "stra\xC3\x9F"
         "e",
         "STRASSE"},  // ß grows to SS: the retry path
        {"\xC3\x9F\xC3\x9F\xC3\x9F", "\xC3\x9F\xC3\x9F\xC3\x9F", "SSSSSS"},
        {"\xEF\xAC\x83", "\xEF\xAC\x83", "FFI"},  // U+FB03 ligature
        {"\xC4\xB0", "i\xCC\x87", "\xC4\xB0"},    // İ lowers to i + dot (root locale)
        {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82", "\xCE\xA3\xCE\x91\xCE\xA3"},  // final sigma
        {"ABC def", "abc def", "ABC DEF"},
        {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8", "\xF0\x90\x90\x80"},  // Deseret
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        vq_string in = S(c.in);
        Out lo, up;
        // The transform takes the UTF-16 operation as a function argument and handles the way from
        // and back to UTF-8 itself, so one entry point serves both mappings.
        ASSERT_TRUE(vq_utf8_transform(&in, vq_utf16_tolower, &lo.bb));
        ASSERT_TRUE(vq_utf8_transform(&in, vq_utf16_toupper, &up.bb));
        EXPECT_EQ(lo.text(), c.lower);
        EXPECT_EQ(up.text(), c.upper);
    }
}

TEST(VqCase, Utf16CaseMappingAppendsAndFails) {
    std::u16string in = u"\u00DFx";
    vq_u16string v = V(in);
    U16 out;
    // Room for a single unit, already filled by the bracket, forces the mapping to grow the buffer
    // while keeping what is in it. The first call adds three units and the second two, which gives
    // the length of 6 checked below.
    ASSERT_TRUE(vq_u16buf_reserve(&out.b, 1));
    out.b.data[0] = u'[';
    out.b.length = 1;
    ASSERT_TRUE(vq_utf16_toupper(&v, &out.b));
    EXPECT_EQ(ustr(out.b), u"[SSX");
    ASSERT_TRUE(vq_utf16_tolower(&v, &out.b));
    EXPECT_EQ(ustr(out.b), u"[SSX\u00DFx");
    EXPECT_FALSE(vq_utf16_toupper(nullptr, &out.b));
    EXPECT_FALSE(vq_utf16_toupper(&v, nullptr));
    vq_u16string empty = {nullptr, 0};
    EXPECT_TRUE(vq_utf16_tolower(&empty, &out.b));
    EXPECT_EQ(out.b.length, 6u);

    Out bb;
    vq_string s = {"x", 1};
    EXPECT_FALSE(vq_utf8_transform(&s, nullptr, &bb.bb));
    EXPECT_FALSE(vq_utf8_transform(nullptr, vq_utf16_tolower, &bb.bb));
    // A failing operation leaves the output alone.
    auto fail = [](const vq_u16string *, vq_u16buf *) { return false; };
    EXPECT_FALSE(vq_utf8_transform(&s, fail, &bb.bb));
    EXPECT_EQ(bb.bb.len, 1u);
}

// ---- IDNA ----

TEST(VqIdna, ToAscii) {
    ASSERT_NE(vq_uts46_get(), nullptr);
    struct Case {
        // The rows with a false result fail on a leading mark, an empty label, a label of 64
        // characters where DNS allows 63, and undecodable punycode.
        std::string host;
        bool ok;
        std::string ascii;
    } cases[] = {
        {"b\xC3\xBC"
         "cher.example",
         true, "xn--bcher-kva.example"},
        {"B\xC3\x9C"
         "CHER.Example",
         true, "xn--bcher-kva.example"},  // mapped to lower case
        {"plain.example", true, "plain.example"},
        {"\xE2\x82\xAC.example", true, "xn--lzg.example"},
        {"stra\xC3\x9F"
         "e.de",
         true, "strasse.de"},                               // ICU's default is transitional processing
        {"\xEF\xBC\xA1\xEF\xBC\xA2.com", true, "ab.com"},   // fullwidth letters
        {"\xE3\x8D\xBF.jp", true, "xn--6oqv20b1zgzxr.jp"},  // one unit that maps to four: the retry path
        {"\xCC\x81"
         "abc.example",
         false, ""},  // leading combining mark
        {"a..b", false, ""},
        {std::string(64, 'a') + ".example", false, ""},  // label too long
        {"xn--zz.example", false, ""},                   // bad punycode
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.host);
        std::u16string host = U(c.host);
        vq_u16string v = V(host);
        Out out;
        EXPECT_EQ(vq_idna_to_ascii(&v, &out.bb), c.ok);
        // For a refused host the expected text is empty, which means that nothing was added behind
        // the prefix.
        EXPECT_EQ(out.text(), c.ascii);
    }
    Out out;
    vq_u16string empty = {nullptr, 0};
    // Unlike the conversions above, which accept empty input, an empty host name is an error.
    EXPECT_FALSE(vq_idna_to_ascii(&empty, &out.bb));
    EXPECT_FALSE(vq_idna_to_ascii(nullptr, &out.bb));
    EXPECT_EQ(out.bb.len, 1u);
}

}  // namespace
