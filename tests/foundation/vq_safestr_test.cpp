/*
 * Checks the bounded string functions: formatting, copying, appending, duplicating, error texts
 * and tokenizing. Most tests run a table of cases through one function and compare the text, the
 * return value and errno. Buffers are often filled with 'X' first, so that the byte just past the
 * stated size shows any overrun. Misuse is expected to set errno to 22, which is EINVAL, and to
 * leave the destination alone. Results returned on the heap belong to the caller and are released
 * with free.
 */
#include "foundation/vq_safestr.h"

#include <gtest/gtest.h>
#include <locale.h>

#include <cerrno>
#include <charconv>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Misuse cases hand the functions null formats on purpose.
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-overflow"
#pragma GCC diagnostic ignored "-Wformat-truncation"

const char *volatile kNullFormat = nullptr;

TEST(VqSnprintf, FitsOrCuts) {
    // The size counts the terminating NUL, so "abc" just fits in 4 while "abcdef" is cut to three
    // characters and gives -2. A size of 1 leaves room for the NUL alone.
    struct Case {
        size_t size;
        const char *text;
        const char *expect;
        int rc;
    } cases[] = {
        {4, "abcdef", "abc", -2},   {4, "abc", "abc", 0},       {1, "abc", "", -2},
        {7, "abcdef", "abcdef", 0}, {6, "abcdef", "abcde", -2}, {1, "", "", 0},
    };
    for (const Case &c : cases) {
        char buf[16];
        memset(buf, 'X', sizeof buf);
        EXPECT_EQ(vq_snprintf(buf, c.size, "%s", c.text), c.rc) << c.text << " in " << c.size;
        EXPECT_STREQ(buf, c.expect);
        EXPECT_EQ(buf[c.size], 'X') << "wrote past the size";
    }
}

TEST(VqSnprintf, MisuseSetsEinvalAndWritesNothing) {
    char buf[8] = "keep";
    // The upper limit is tested at 0x7FFFFFFF, the largest int, which is already refused. A size
    // of -1 converted to size_t stands for a caller's negative length.
    struct Case {
        char *buf;
        size_t size;
        const char *format;
    } cases[] = {
        {nullptr, 8, "%d"},
        {buf, 8, kNullFormat},
        {buf, 0, "%d"},
        {buf, 0x7FFFFFFF, "%d"},
        {buf, static_cast<size_t>(-1), "%d"},
    };
    for (const Case &c : cases) {
        errno = 0;
        EXPECT_EQ(vq_snprintf(c.buf, c.size, c.format, 1), -1);
        EXPECT_EQ(errno, 22);
        EXPECT_STREQ(buf, "keep");
    }
}

TEST(VqSnprintf, ErrnoIsClearedOnFitAndRestoredOnCut) {
    char buf[4];
    // A stale value is planted before each call, because the two outcomes treat errno differently:
    // 0 after a fit, the caller's 5 after a cut.
    errno = 5;
    EXPECT_EQ(vq_snprintf(buf, sizeof buf, "%d", 12), 0);
    EXPECT_EQ(errno, 0);
    errno = 5;
    EXPECT_EQ(vq_snprintf(buf, sizeof buf, "%d", 123456), -2);
    EXPECT_EQ(errno, 5);
    EXPECT_STREQ(buf, "123");
}

TEST(VqSnprintf, FormattingErrorGivesEmptyBuffer) {
    char buf[16] = "keep";
    // No multibyte form exists for a wide character beyond Unicode.
    EXPECT_EQ(vq_snprintf(buf, sizeof buf, "a%lcb", static_cast<wint_t>(0x110000)), -1);
    // The "a" formatted before the failing conversion is not left behind, and neither is the old
    // text.
    EXPECT_STREQ(buf, "");
}

TEST(VqSnprintf, StandardIntegerForms) {
    char buf[64];
    // In "%5.2s" the precision first cuts "abc" to "ab", then the width pads it on the left to
    // five characters.
    EXPECT_EQ(
        vq_snprintf(buf, sizeof buf, "%llu|%zu|%x|%5.2s|", 18446744073709551615ull, size_t{7}, 255u, "abc"),
        0);
    EXPECT_STREQ(buf, "18446744073709551615|7|ff|   ab|");
}

// The thread's own locale must survive a call.
TEST(VqSnprintf, RestoresTheThreadLocale) {
    locale_t mine = newlocale(LC_ALL_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (!mine) GTEST_SKIP() << "no C.UTF-8 locale";
    locale_t before = uselocale(mine);
    char buf[32];
    EXPECT_EQ(vq_snprintf(buf, sizeof buf, "%.1f", 2.5), 0);
    // Passing a null locale only asks for the current one and changes nothing.
    EXPECT_EQ(uselocale(static_cast<locale_t>(nullptr)), mine);
    // The earlier locale goes back first, since a locale must not be freed while the thread is
    // using it.
    uselocale(before);
    freelocale(mine);
}

TEST(VqSnprintf, FloatsIgnoreADecimalCommaLocale) {
    const char *names[] = {"de_DE.UTF-8", "de_DE.utf8", "de_DE", "fr_FR.UTF-8", "fr_FR.utf8", "nl_NL.UTF-8"};
    // Copied into a string because later setlocale calls may overwrite the text that the returned
    // pointer refers to.
    std::string old = setlocale(LC_ALL, nullptr);
    const char *found = nullptr;
    for (const char *n : names) {
        // Being installed is not enough: the locale must really use a comma, or the test would
        // prove nothing.
        if (setlocale(LC_ALL, n) && strcmp(localeconv()->decimal_point, ",") == 0) {
            found = n;
            break;
        }
    }
    if (!found) {
        // A candidate without a comma may have been selected during the search, so the old locale
        // is put back before skipping.
        setlocale(LC_ALL, old.c_str());
        GTEST_SKIP() << "no decimal-comma locale installed";
    }
    char buf[64];
    // The fraction .5625 is 9/16, which a double holds exactly, so four decimals lose nothing and
    // the value read back can be compared for equality.
    const double value = 1234.5625;
    EXPECT_EQ(vq_snprintf(buf, sizeof buf, "%.4f", value), 0);
    EXPECT_STREQ(buf, "1234.5625");
    double back = 0;
    // from_chars ignores the locale and accepts only a point. Given "1234,5625" it would stop at
    // the comma and return 1234 without an error, so the comparison of values is what catches it.
    auto r = std::from_chars(buf, buf + strlen(buf), back);
    EXPECT_EQ(r.ec, std::errc());
    EXPECT_EQ(back, value);
    // The process locale is untouched.
    EXPECT_STREQ(localeconv()->decimal_point, ",");
    // The checks above are EXPECTs, which do not leave the test on failure, so this restore is
    // reached and later tests keep their locale.
    setlocale(LC_ALL, old.c_str());
}

TEST(VqAsnprintf, UsesTheBufferWhenTheTextFits) {
    char buf[16];
    size_t len = 99;
    errno = 7;
    // The returned pointer is the buffer itself when the text fits, so it must not be freed.
    // Unlike vq_snprintf, a success here keeps the caller's errno.
    EXPECT_EQ(vq_asnprintf(&len, buf, sizeof buf, "%s-%d", "ab", 42), buf);
    EXPECT_STREQ(buf, "ab-42");
    EXPECT_EQ(len, 5u);
    EXPECT_EQ(errno, 7);
}

TEST(VqAsnprintf, AllocatesTheWholeTextWhenCut) {
    // A size of 0 goes with a null buffer and asks for an allocation in any case. Even the empty
    // text then comes back as a heap string, because its NUL has nowhere else to go.
    struct Case {
        size_t size;
        size_t text_len;
    } cases[] = {{4, 200}, {0, 200}, {0, 0}, {59, 119}, {59, 120}, {100, 10000}, {4, 119}};
    for (const Case &c : cases) {
        std::string text(c.text_len, 'q');
        // A repeating alphabet instead of one letter, so that a piece copied to the wrong place or
        // left out changes the text.
        for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
        // One byte more than the stated size, to hold the 'X' that is checked at the end.
        std::vector<char> buf(c.size + 1, 'X');
        char *b = c.size ? buf.data() : nullptr;
        size_t len = 0;
        errno = 9;
        char *out = vq_asnprintf(&len, b, c.size, "%s", text.c_str());
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(errno, 9);
        // The length is that of the whole text, not of the part that would have fitted.
        EXPECT_EQ(len, c.text_len);
        EXPECT_EQ(std::string(out), text);
        if (c.size > c.text_len) {
            EXPECT_EQ(out, b);
        } else {
            EXPECT_NE(out, b);
            free(out);
        }
        if (c.size) {
            EXPECT_EQ(buf[c.size], 'X');
        }
    }
}

TEST(VqAsnprintf, MisuseAndErrors) {
    char buf[8];
    size_t len = 5;
    errno = 0;
    EXPECT_EQ(vq_asnprintf(&len, buf, sizeof buf, kNullFormat), nullptr);
    EXPECT_EQ(errno, 22);
    errno = 0;
    // A null buffer is allowed only together with size 0; with 8 it counts as misuse.
    EXPECT_EQ(vq_asnprintf(&len, nullptr, 8, "x"), nullptr);
    EXPECT_EQ(errno, 22);
    errno = 0;
    EXPECT_EQ(vq_asnprintf(&len, buf, 0x7FFFFFFF, "x"), nullptr);
    EXPECT_EQ(errno, 22);
    EXPECT_EQ(len, 5u);
    EXPECT_EQ(vq_asnprintf(&len, buf, sizeof buf, "%lc", static_cast<wint_t>(0x110000)), nullptr);
    // The conversion fails after 300 good characters and without a buffer, and the result is still
    // null instead of the partial text.
    EXPECT_EQ(vq_asnprintf(nullptr, nullptr, 0, "%s%lc", std::string(300, 'a').c_str(),
                           static_cast<wint_t>(0x110000)),
              nullptr);
    // None of the failed calls that were given len has changed it from 5.
    EXPECT_EQ(len, 5u);
}

TEST(VqStrlcpy, Cases) {
    // The return value is the number of characters stored, not the source length that the BSD
    // strlcpy returns. Copying "hello" into 3 bytes gives 2, so a cut cannot be detected by
    // comparing the result with the size.
    struct Case {
        size_t size;
        const char *src;
        const char *expect;
        size_t rc;
    } cases[] = {
        {3, "hello", "he", 2}, {6, "hello", "hello", 5}, {5, "hello", "hell", 4},
        {1, "hello", "", 0},   {4, "", "", 0},
    };
    for (const Case &c : cases) {
        char buf[8];
        memset(buf, 'X', sizeof buf);
        EXPECT_EQ(vq_strlcpy(buf, c.size, c.src), c.rc);
        EXPECT_STREQ(buf, c.expect);
        EXPECT_EQ(buf[c.size], 'X');
    }
}

TEST(VqStrlncpy, Cases) {
    // The copy ends at whichever comes first: n, the room left, or a NUL in the source. That is
    // why "ab\0cd" with n 5 yields 2. A null source is accepted when n is 0.
    struct Case {
        size_t size;
        const char *src;
        size_t n;
        const char *expect;
        size_t rc;
    } cases[] = {
        {10, "hello", 3, "hel", 3}, {3, "hello", 10, "he", 2}, {10, "ab\0cd", 5, "ab", 2},
        {10, "hello", 0, "", 0},    {10, nullptr, 0, "", 0},   {6, "hello", 5, "hello", 5},
    };
    for (const Case &c : cases) {
        char buf[12];
        memset(buf, 'X', sizeof buf);
        EXPECT_EQ(vq_strlncpy(buf, c.size, c.src, c.n), c.rc);
        EXPECT_STREQ(buf, c.expect);
        EXPECT_EQ(buf[c.size], 'X');
    }
}

TEST(VqStrlcat, Cases) {
    // Both forms return the length of the joined text. In the first row the size cuts one form and
    // n the other, with equal results; with size 8 only n cuts, giving "abcd" against "abc". A
    // full destination stays as it is and returns its own length.
    struct Case {
        size_t size;
        const char *dst;
        const char *src;
        size_t n;  // for the n-bounded form
        const char *expect;
        const char *expect_n;
        size_t rc, rc_n;
    } cases[] = {
        {4, "ab", "cd", 1, "abc", "abc", 3, 3}, {8, "ab", "cd", 1, "abcd", "abc", 4, 3},
        {4, "abc", "d", 5, "abc", "abc", 3, 3}, {8, "", "xyz", 2, "xyz", "xy", 3, 2},
        {8, "a", "", 3, "a", "a", 1, 1},
    };
    for (const Case &c : cases) {
        char buf[12];
        memset(buf, 'X', sizeof buf);
        strcpy(buf, c.dst);
        EXPECT_EQ(vq_strlcat(buf, c.size, c.src), c.rc);
        EXPECT_STREQ(buf, c.expect);
        EXPECT_EQ(buf[c.size], 'X');
        // The first call has changed the buffer, so the text and the guard bytes are set up again
        // for the bounded form.
        memset(buf, 'X', sizeof buf);
        strcpy(buf, c.dst);
        EXPECT_EQ(vq_strlncat(buf, c.size, c.src, c.n), c.rc_n);
        EXPECT_STREQ(buf, c.expect_n);
        EXPECT_EQ(buf[c.size], 'X');
    }
}

TEST(VqStrlcat, DestinationWithoutNul) {
    // Four characters fill the array with no NUL inside the stated size. The functions then return
    // that size, report EINVAL and append nothing.
    char buf[4] = {'a', 'b', 'c', 'd'};
    errno = 0;
    EXPECT_EQ(vq_strlcat(buf, 4, "cd"), 4u);
    EXPECT_EQ(errno, 22);
    errno = 0;
    EXPECT_EQ(vq_strlncat(buf, 4, "cd", 2), 4u);
    EXPECT_EQ(errno, 22);
    errno = 0;
    // The destination is checked even when there is nothing to append, so a null source with count
    // 0 still reports the error.
    EXPECT_EQ(vq_strlncat(buf, 4, nullptr, 0), 4u);
    EXPECT_EQ(errno, 22);
    // Compared with memcmp because the array is not a terminated string.
    EXPECT_EQ(memcmp(buf, "abcd", 4), 0);
}

TEST(VqStrlncat, NullSourceWithZeroCountKeepsText) {
    char buf[8] = "abc";
    errno = 0;
    EXPECT_EQ(vq_strlncat(buf, sizeof buf, nullptr, 0), 3u);
    EXPECT_EQ(errno, 0);
    EXPECT_STREQ(buf, "abc");
}

TEST(VqSafestr, CopyAndConcatMisuse) {
    char buf[8] = "keep";
    // Clears errno after its checks, so the next call cannot pass on a value left by the one
    // before.
    auto expect_einval = [&](size_t got, size_t want) {
        EXPECT_EQ(got, want);
        EXPECT_EQ(errno, 22);
        EXPECT_STREQ(buf, "keep");
        errno = 0;
    };
    errno = 0;
    expect_einval(vq_strlcpy(nullptr, 8, "x"), 0);
    expect_einval(vq_strlcpy(buf, 8, nullptr), 0);
    expect_einval(vq_strlcpy(buf, 0, "x"), 0);
    expect_einval(vq_strlncpy(nullptr, 8, "x", 1), 0);
    expect_einval(vq_strlncpy(buf, 8, nullptr, 1), 0);
    expect_einval(vq_strlncpy(buf, 0, "x", 1), 0);
    expect_einval(vq_strlcat(nullptr, 8, "x"), 0);
    expect_einval(vq_strlcat(buf, 8, nullptr), 0);
    expect_einval(vq_strlcat(buf, 0, "x"), 0);
    expect_einval(vq_strlncat(nullptr, 8, "x", 1), 0);
    expect_einval(vq_strlncat(buf, 8, nullptr, 1), 0);
    expect_einval(vq_strlncat(buf, 0, "x", 1), 0);
}

TEST(VqStrdup, Cases) {
    char *p = vq_strdup("abc");
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "abc");
    free(p);
    p = vq_strdup("");
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "");
    free(p);
    errno = 0;
    // A null source is an error here, whereas vq_strndup accepts one if its count is 0.
    EXPECT_EQ(vq_strdup(nullptr), nullptr);
    EXPECT_EQ(errno, 22);
}

TEST(VqStrndup, Cases) {
    // The copy stops at n or at the first NUL, so "a\0bc" with n 4 gives "a". A null source with n
    // 0 gives an allocated empty string, which also has to be freed.
    struct Case {
        const char *s;
        size_t n;
        const char *expect;
    } cases[] = {{"abc", 10, "abc"}, {"abc", 2, "ab"}, {"abc", 0, ""}, {nullptr, 0, ""}, {"a\0bc", 4, "a"}};
    for (const Case &c : cases) {
        char *p = vq_strndup(c.s, c.n);
        ASSERT_NE(p, nullptr);
        EXPECT_STREQ(p, c.expect);
        free(p);
    }
    // Reads no further than n bytes of an unterminated source.
    const char raw[3] = {'x', 'y', 'z'};
    char *p = vq_strndup(raw, sizeof raw);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "xyz");
    free(p);
    errno = 0;
    EXPECT_EQ(vq_strndup(nullptr, 1), nullptr);
    EXPECT_EQ(errno, 22);
}

TEST(VqStrnlen, Cases) {
    EXPECT_EQ(vq_strnlen("abc", 10), 3u);
    EXPECT_EQ(vq_strnlen("abc", 2), 2u);
    EXPECT_EQ(vq_strnlen("", 5), 0u);
    errno = 0;
    // With a limit of 0 nothing would be read, so null is fine. With 5 the result is also 0, and
    // only errno tells the two apart.
    EXPECT_EQ(vq_strnlen(nullptr, 0), 0u);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(vq_strnlen(nullptr, 5), 0u);
    EXPECT_EQ(errno, 22);
}

TEST(VqStrerror, KnownUnknownAndCut) {
    // A cut text is not a failure: "Inv" still returns 0. The -1 marks an unknown number, and the
    // buffer is filled with a usable message even then.
    struct Case {
        int num;
        size_t size;
        const char *expect;
        int rc;
    } cases[] = {
        {EINVAL, 64, "Invalid argument", 0},
        {ENOENT, 64, "No such file or directory", 0},
        {EINVAL, 4, "Inv", 0},
        {12345, 64, "Unknown error 12345", -1},
        {-1, 64, "Unknown error -1", -1},
        {12345, 8, "Unknown", -1},
        {0, 64, "Success", 0},
    };
    for (const Case &c : cases) {
        char buf[64];
        // Reporting an error must not disturb errno, which callers may still need.
        errno = 3;
        EXPECT_EQ(vq_strerror_r(c.num, buf, c.size), c.rc) << c.num;
        EXPECT_STREQ(buf, c.expect);
        EXPECT_EQ(errno, 3);
    }
    char buf[4] = "k";
    errno = 0;
    EXPECT_EQ(vq_strerror_r(EINVAL, nullptr, 4), -1);
    EXPECT_EQ(errno, 22);
    errno = 0;
    EXPECT_EQ(vq_strerror_r(EINVAL, buf, 0), -1);
    EXPECT_EQ(errno, 22);
    EXPECT_STREQ(buf, "k");
}

// Collects the tokens as strings. A token is a pointer into the text plus a length, with no NUL of
// its own, so each one is built from both.
std::vector<std::string> all_tokens(const char *data, size_t len, const char *seps) {
    vq_tokenizer t;
    vq_tokenizer_init(&t, data, len);
    std::vector<std::string> out;
    size_t n = 0;
    while (const char *p = vq_tokenizer_next(&t, &n, seps)) {
        EXPECT_GE(p, data);
        EXPECT_LE(p + n, data + len);
        out.emplace_back(p, n);
        // Stops the loop if the tokenizer fails to advance, since a text cannot hold more tokens
        // than it has bytes.
        if (out.size() > len + 1) break;
    }
    EXPECT_EQ(n, 0u);
    // Stays at the end.
    EXPECT_EQ(vq_tokenizer_next(&t, &n, seps), nullptr);
    return out;
}

TEST(VqTokenizer, Tokens) {
    using V = std::vector<std::string>;
    // Null separators mean white space, while an empty set splits nothing and returns "a b" whole.
    // Runs of separators give no empty tokens, and a NUL ends the text early even when the length
    // goes further. The \x80 row checks that bytes above 127 work as separators.
    struct Case {
        std::string text;
        const char *seps;
        V expect;
    } cases[] = {
        {"  a b\t", nullptr, {"a", "b"}},
        {std::string("a\0b", 3), nullptr, {"a"}},
        {std::string(" \0b", 3), nullptr, {}},
        {"", nullptr, {}},
        {"a,,b", ",", {"a", "b"}},
        {",,,", ",", {}},
        {"abc", ",", {"abc"}},
        {"a b", "", {"a b"}},
        {"\f\r\nx\n", nullptr, {"x"}},
        {"a;b,c", ";,", {"a", "b", "c"}},
        {"a\x80"
         "b",
         "\x80",
         {"a", "b"}},
    };
    for (const Case &c : cases) {
        // An exact-size copy so that reading past the length is caught.
        std::vector<char> exact(c.text.begin(), c.text.end());
        EXPECT_EQ(all_tokens(exact.data(), exact.size(), c.seps), c.expect) << c.text;
    }
}

TEST(VqTokenizer, CursorAndMisuse) {
    const char text[] = "ab cd";
    vq_tokenizer t;
    vq_tokenizer_init(&t, text, 5);
    EXPECT_EQ(t.cursor, text);
    t.cursor = nullptr;  // null cursor starts at the text
    size_t n = 7;
    EXPECT_EQ(vq_tokenizer_next(&t, &n, nullptr), text);
    EXPECT_EQ(n, 2u);
    // The cursor has moved past the separator as well: the token ends at 2 and the next search
    // begins at 3.
    EXPECT_EQ(t.cursor, text + 3);

    vq_tokenizer_init(nullptr, text, 5);
    errno = 0;
    EXPECT_EQ(vq_tokenizer_next(nullptr, &n, nullptr), nullptr);
    EXPECT_EQ(errno, 22);

    // A null text with a non-zero length is refused, unlike the null text of length 0 further
    // down, which simply has no tokens.
    vq_tokenizer bad = {nullptr, 4, nullptr};
    errno = 0;
    EXPECT_EQ(vq_tokenizer_next(&bad, &n, nullptr), nullptr);
    EXPECT_EQ(errno, 22);

    const char other[] = "zz";
    // The cursor points into a different array, so continuing from it would read outside the text.
    bad = {text, 5, other};
    errno = 0;
    EXPECT_EQ(vq_tokenizer_next(&bad, &n, nullptr), nullptr);
    EXPECT_EQ(errno, 22);

    vq_tokenizer empty = {nullptr, 0, nullptr};
    errno = 0;
    EXPECT_EQ(vq_tokenizer_next(&empty, &n, nullptr), nullptr);
    EXPECT_EQ(errno, 0);
}

TEST(VqTokenizer, DupGivesHeapCopies) {
    const char text[] = " one  two ";
    vq_tokenizer t;
    // The array's own NUL is left out of the length, making it 10.
    vq_tokenizer_init(&t, text, sizeof text - 1);
    size_t n = 0;
    // The copy is terminated, so it can be used as an ordinary string, and it stays valid
    // independently of the text.
    char *a = vq_tokenizer_next_dup(&t, &n, nullptr);
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a, "one");
    EXPECT_EQ(n, 3u);
    char *b = vq_tokenizer_next_dup(&t, &n, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(b, "two");
    EXPECT_EQ(vq_tokenizer_next_dup(&t, &n, nullptr), nullptr);
    // The null result came from reaching the end: the trailing space has been consumed too.
    EXPECT_EQ(t.cursor, text + sizeof text - 1);
    free(a);
    free(b);
}

}  // namespace
