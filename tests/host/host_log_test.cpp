// Log core: thresholds of the pinned table, the log ring, identifier prefix, facility tokens,
// truncation and delivery roads.
#include "host/host_log.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <string>

#include "foundation/vq_time.h"
#include "host/host_boot.h"
#include "tests/host/fake_host.h"
#include "tests/host/log_stand_ins.h"

namespace {

class HostLog : public ::testing::Test {
  protected:
    void SetUp() override {
        stand_in::install();
        v14_ = fake_host::table_v14();
        ASSERT_EQ(TARVIK_BOOT_SDI(14, &v14_), 14);
        // A callback takes lines in place of the table's log slot, so one left set would send this
        // test's lines down the wrong route.
        TARVIK_BOOT_LOGCB_WCODE(nullptr);
        fake_host::reset();
        // The ring is one static object for the whole program, so lines of an earlier test would
        // still be in it.
        stand_in::ring_reset();
    }
    void TearDown() override {
        // The pointer refers to a Pin on a test's stack, so it must not outlive the test.
        stand_in::t_pinned = nullptr;
        host_log_set_hooks(nullptr);
        TARVIK_BOOT_LOGCB_WCODE(nullptr);
    }
    host_sdi_v14_t v14_;
};

// Splits a ring line "<seconds> <level> <facility> <text>".
struct RingLine {
    // The -1 defaults stay when a line has fewer than three blanks, and they match no real level,
    // which run from 0 to 7.
    long seconds = -1;
    int level = -1;
    std::string facility;
    std::string text;
};

// Cuts at the first three blanks only, so the text may hold blanks of its own. An empty facility
// leaves two blanks side by side: in "100 4  no token" the blanks are at 3, 5 and 6, the facility
// is the zero characters between the last two, and the text starts at 7. If a blank is missing,
// npos + 1 wraps to 0 and the next search starts over, which is harmless because all three results
// are checked before use.
RingLine parse_ring(const std::string &line) {
    RingLine r;
    size_t a = line.find(' ');
    size_t b = line.find(' ', a + 1);
    size_t c = line.find(' ', b + 1);
    if (a == std::string::npos || b == std::string::npos || c == std::string::npos) return r;
    r.seconds = std::stol(line.substr(0, a));
    r.level = std::stoi(line.substr(a + 1, b - a - 1));
    r.facility = line.substr(b + 1, c - b - 1);
    r.text = line.substr(c + 1);
    return r;
}

// The host gets a line when its level is at most forward, and sees the smaller of level and cap.
// The ring follows neither field: it takes levels 0 to 4 whatever is pinned. With 4 and 3, a
// warning (4) is reported as 3 but stays 4 in the ring; with 3 and 3, the same warning goes to the
// ring alone.
TEST_F(HostLog, ThresholdsOfThePinnedTable) {
    struct Case {
        const char *value;  // the "tarvik max log level" the two fields come from
        int forward, cap, level;
        int reported;  // -1: not delivered to the host
        bool ring;
    } cases[] = {
        {"warning", 4, 4, HOST_LOG_INFO, -1, false},
        {"warning", 4, 4, HOST_LOG_WARNING, 4, true},
        {"warning", 4, 4, HOST_LOG_ERR, 3, true},
        {"debug:notice", 7, 5, HOST_LOG_DEBUG, 5, false},
        {"debug:notice", 7, 5, HOST_LOG_INFO, 5, false},
        {"debug:notice", 7, 5, HOST_LOG_NOTICE, 5, false},
        {"debug:notice", 7, 5, HOST_LOG_WARNING, 4, true},
        {"error", 3, 3, HOST_LOG_WARNING, -1, true},
        {"error", 3, 3, HOST_LOG_ERR, 3, true},
        {"error", 3, 3, HOST_LOG_EMERG, 0, true},
        {"fresh", 6, 6, HOST_LOG_DEBUG, -1, false},
        {"fresh", 6, 6, HOST_LOG_INFO, 6, false},
        {"fresh", 6, 6, HOST_LOG_NOTICE, 5, false},
        {"fresh", 6, 6, HOST_LOG_CRIT, 2, true},
        {"warning:error", 4, 3, HOST_LOG_WARNING, 3, true},
        {"emergency", 0, 0, HOST_LOG_ALERT, -1, true},
        {"emergency", 0, 0, HOST_LOG_EMERG, 0, true},
        {"info:debug", 6, 7, HOST_LOG_INFO, 6, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.value) + " level " + std::to_string(c.level));
        fake_host::reset();
        stand_in::ring_reset();
        // Lives until the end of this pass, so its destructor unpins before the next case pins its
        // own pair.
        stand_in::Pin pin(c.forward, c.cap);
        log_message(c.level, "CONFIG", 2728, "line at %d", c.level);
        auto lines = fake_host::lines();
        if (c.reported < 0) {
            EXPECT_TRUE(lines.empty());
        } else {
            // An assertion that stops the test, since the lines below index element 0.
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].level, c.reported);
            EXPECT_EQ(lines[0].facility, "CONFIG");
            EXPECT_EQ(lines[0].text, "line at " + std::to_string(c.level));
        }
        auto ring = stand_in::ring_lines();
        if (!c.ring) {
            EXPECT_TRUE(ring.empty());
        } else {
            ASSERT_EQ(ring.size(), 1u);
            RingLine r = parse_ring(ring[0]);
            EXPECT_EQ(r.level, c.level) << "the ring keeps the level as passed";
            EXPECT_EQ(r.facility, "CONFIG");
            EXPECT_EQ(r.text, "line at " + std::to_string(c.level));
        }
    }
}

// A null table means no filtering and no cap, but also no ring: even levels 0 to 4, which a pinned
// thread would record there, reach the host alone.
TEST_F(HostLog, WithoutATableEveryLineGoesToTheHostAtItsOwnLevel) {
    for (int level = HOST_LOG_EMERG; level <= HOST_LOG_DEBUG; ++level)
        log_message(level, "CORE", HOST_LOG_CODE_DEBUG, "no pin %d", level);
    auto lines = fake_host::lines();
    ASSERT_EQ(lines.size(), 8u);
    // Lines were sent in level order, so the index doubles as the expected level.
    for (int level = 0; level < 8; ++level) EXPECT_EQ(lines[static_cast<size_t>(level)].level, level);
    EXPECT_TRUE(stand_in::ring_lines().empty());

    // The same without any hooks: the configuration pins are not there yet.
    host_log_set_hooks(nullptr);
    fake_host::reset();
    log_message(HOST_LOG_DEBUG, "CORE", 1, "debug");
    log_message(HOST_LOG_WARNING, "CORE", 1, "warning");
    lines = fake_host::lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, 7);
    EXPECT_EQ(lines[1].level, 4);
    EXPECT_TRUE(stand_in::ring_lines().empty());
}

TEST_F(HostLog, AFilteredLineCostsOnePinReadAndFormatsNothing) {
    // With 4 and 4, both debug (7) and info (6) lie above the host threshold and above the ring's
    // fixed limit of 4, so nobody needs the text.
    stand_in::Pin pin(4, 4);
    // The counter is not cleared by ring_reset, so only the difference counts.
    long before = stand_in::g_pin_reads.load();
    // Formatting this argument would read through a bad pointer.
    const char *bogus = reinterpret_cast<const char *>(uintptr_t{8});
    log_message(HOST_LOG_DEBUG, "CORE", 1, "%s", bogus);
    stand_in::Record record{"<id@example>"};
    log_message_ctx(HOST_LOG_INFO, "CORE", 1, stand_in::as_message(record), "%s", bogus);
    // One read for each of the two calls; a second read within a call would also risk seeing
    // different levels for one line.
    EXPECT_EQ(stand_in::g_pin_reads.load() - before, 2);
    EXPECT_TRUE(fake_host::lines().empty());
    EXPECT_TRUE(stand_in::ring_lines().empty());
}

TEST_F(HostLog, RingLineHasTimeLevelFacilityAndText) {
    stand_in::Pin pin;
    // The log's own clock: time() reads a coarser one that can lag it across a second.
    auto seconds = [] {
        vq_timeval tv{0, 0};
        vq_gettimeofday(&tv);
        return static_cast<long>(tv.tv_sec);
    };
    // The two readings bracket the call, so the test still holds when the second changes in
    // between.
    long t0 = seconds();
    log_message(HOST_LOG_ERR, "SIGNATURES", 42, "bad %s %u", "list", 7u);
    long t1 = seconds();
    auto ring = stand_in::ring_lines();
    ASSERT_EQ(ring.size(), 1u);
    RingLine r = parse_ring(ring[0]);
    EXPECT_GE(r.seconds, t0);
    EXPECT_LE(r.seconds, t1);
    EXPECT_EQ(r.level, 3);
    EXPECT_EQ(r.facility, "SIGNATURES");
    EXPECT_EQ(r.text, "bad list 7");
    // Rebuilding the whole line checks the single blanks between fields and that nothing, such as
    // a newline, follows the text.
    EXPECT_EQ(ring[0], std::to_string(r.seconds) + " 3 SIGNATURES bad list 7");
}

TEST_F(HostLog, NullFacilityIsSplitBeforeTheRingLineIsMade) {
    stand_in::Pin pin;
    log_message(HOST_LOG_WARNING, nullptr, 5, "(ENVWL) sender %s listed", "a@b");
    log_message(HOST_LOG_WARNING, nullptr, 5, "no token here");
    // With 16 letters the closing parenthesis is the 18th character, past the 16 that are
    // searched, so the text stays whole.
    log_message(HOST_LOG_WARNING, nullptr, 5, "(ABCDEFGHIJKLMNOP) too long");
    auto lines = fake_host::lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].facility, "ENVWL");
    EXPECT_EQ(lines[0].text, "sender a@b listed");
    EXPECT_EQ(lines[1].facility, std::nullopt);
    EXPECT_EQ(lines[1].text, "no token here");
    EXPECT_EQ(lines[2].facility, std::nullopt);
    EXPECT_EQ(lines[2].text, "(ABCDEFGHIJKLMNOP) too long");
    auto ring = stand_in::ring_lines();
    ASSERT_EQ(ring.size(), 3u);
    RingLine r0 = parse_ring(ring[0]);
    EXPECT_EQ(r0.facility, "ENVWL");
    EXPECT_EQ(r0.text, "sender a@b listed");
    for (const std::string &line : ring) EXPECT_EQ(line.find("(null)"), std::string::npos) << line;
    // No facility at all: the field is empty.
    EXPECT_EQ(ring[1], std::to_string(parse_ring(ring[1]).seconds) + " 4  no token here");
}

// The first '(' and the first ')' must both lie within the first 16 characters, in that order. The
// token is what stands between them, so it has at most 14 characters and may be empty. Anything
// before '(' is dropped along with the token, and after ')' exactly one blank is skipped, but not
// a tab.
TEST_F(HostLog, SplitFacilityRules) {
    struct Case {
        const char *text;
        bool taken;
        const char *facility;
        const char *rest;
    } cases[] = {
        {"(ENVWL) rest", true, "ENVWL", "rest"},
        {"(ENVWL)rest", true, "ENVWL", "rest"},
        {"(ENVWL)  two blanks", true, "ENVWL", " two blanks"},
        {"(HDRWL)\tx", true, "HDRWL", "\tx"},
        {"ab(CD) x", true, "CD", "x"},
        {"(ABCDEFGHIJKLMN) x", true, "ABCDEFGHIJKLMN", "x"},  // ')' is the 16th character
        {"(ABCDEFGHIJKLMNO) x", false, nullptr, nullptr},     // ')' is the 17th
        {"               (A) x", false, nullptr, nullptr},    // '(' is the 16th, ')' beyond
        {"             (A) x", true, "A", "x"},               // ')' is the 16th
        {") (A) x", false, nullptr, nullptr},
        {"(A(B) x", true, "A(B", "x"},
        {"()", true, "", ""},
        {"(A)", true, "A", ""},
        {"(AB", false, nullptr, nullptr},
        {"AB)", false, nullptr, nullptr},
        {"plain", false, nullptr, nullptr},
        {"", false, nullptr, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const char *cursor = c.text;
        // The preset text shows that a failed split writes nothing to the buffer.
        char facility[HOST_LOG_TOKEN_SIZE] = "unchanged";
        EXPECT_EQ(log_split_facility(&cursor, facility), c.taken);
        if (c.taken) {
            EXPECT_STREQ(facility, c.facility);
            EXPECT_STREQ(cursor, c.rest);
        } else {
            // Compares the pointers, not the characters: a failed split must leave the cursor
            // where it was.
            EXPECT_EQ(cursor, c.text);
            EXPECT_STREQ(facility, "unchanged");
        }
    }
    char facility[HOST_LOG_TOKEN_SIZE];
    // Null text, a null cursor and a null buffer are each refused with false.
    const char *null_text = nullptr;
    EXPECT_FALSE(log_split_facility(&null_text, facility));
    EXPECT_FALSE(log_split_facility(nullptr, facility));
    const char *text = "(A) x";
    EXPECT_FALSE(log_split_facility(&text, nullptr));
}

// No table is pinned, so info lines pass. The limit counts the identifier alone; the ": " comes on
// top, giving a prefix of up to 2050 characters.
TEST_F(HostLog, IdentifierPrefixIsCutAt2048) {
    std::string long_id(3000, 'm');
    stand_in::Record record{long_id.c_str()};
    log_message_ctx(HOST_LOG_INFO, "CORE", 1, stand_in::as_message(record), "scored %d", 12);
    // The sizes at the limit, just under it and at the minimum must all come through uncut.
    for (size_t n : {size_t{2048}, size_t{2047}, size_t{1}}) {
        std::string id(n, 'k');
        stand_in::Record r{id.c_str()};
        log_message_ctx(HOST_LOG_INFO, "CORE", 1, stand_in::as_message(r), "x");
    }
    auto lines = fake_host::lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].text, std::string(2048, 'm') + ": scored 12");
    EXPECT_EQ(lines[1].text, std::string(2048, 'k') + ": x");
    EXPECT_EQ(lines[2].text, std::string(2047, 'k') + ": x");
    EXPECT_EQ(lines[3].text, "k: x");
}

TEST_F(HostLog, NoPrefixWithoutAnIdentifier) {
    stand_in::Record no_id{nullptr};
    log_message_ctx(HOST_LOG_INFO, "CORE", 1, stand_in::as_message(no_id), "a");
    log_message_ctx(HOST_LOG_INFO, "CORE", 1, nullptr, "b");
    host_log_hooks no_accessor{.cfg_current = stand_in::cfg_current,
                               .stats_log_ring_add = stand_in::ring_add};
    host_log_set_hooks(&no_accessor);
    stand_in::Record record{"<id@x>"};
    log_message_ctx(HOST_LOG_INFO, "CORE", 1, stand_in::as_message(record), "c");
    auto lines = fake_host::lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].text, "a");
    EXPECT_EQ(lines[1].text, "b");
    EXPECT_EQ(lines[2].text, "c");
}

// Each control byte, 0x7f included, becomes one '?', so the length stays the same. Blanks and
// bytes from 0x80 up are kept, which leaves the two-byte UTF-8 character whole.
TEST_F(HostLog, ControlBytesOfTheIdentifierAreReplaced) {
    const char id[] = "<a\r\n b\tc\x7f@\x01x\xc3\xa9>";
    stand_in::Record record{id};
    stand_in::Pin pin;
    log_message_ctx(HOST_LOG_WARNING, "CORE", 1, stand_in::as_message(record), "line\n%s", "next");
    auto lines = fake_host::lines();
    ASSERT_EQ(lines.size(), 1u);
    // The caller's own text is left as it is; only the identifier is cleaned.
    EXPECT_EQ(lines[0].text, "<a?? b?c?@?x\xc3\xa9>: line\nnext");
    auto ring = stand_in::ring_lines();
    ASSERT_EQ(ring.size(), 1u);
    EXPECT_EQ(parse_ring(ring[0]).text, "<a?? b?c?@?x\xc3\xa9>: line\nnext");
}

TEST_F(HostLog, TextIsCutAtTheBufferEnd) {
    stand_in::Pin pin;
    std::string big(6000, 'z');
    log_message(HOST_LOG_ERR, "CORE", 1, "%s", big.c_str());
    std::string id(3000, 'i');
    stand_in::Record record{id.c_str()};
    log_message_ctx(HOST_LOG_ERR, "CORE", 1, stand_in::as_message(record), "%s", big.c_str());
    auto lines = fake_host::lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, std::string(4095, 'z'));
    // The prefix shares the 4095 characters with the text: 2048 + 2 are taken, so 2045 remain.
    EXPECT_EQ(lines[1].text, std::string(2048, 'i') + ": " + std::string(4095 - 2050, 'z'));
    auto ring = stand_in::ring_lines();
    ASSERT_EQ(ring.size(), 2u);
    // The ring line has the same limit for all its fields together, so its text ends earlier than
    // the host's. With ten-digit seconds, "<seconds> 3 CORE " uses 18 characters and leaves 4077.
    EXPECT_EQ(ring[0].size(), 4095u);
    EXPECT_EQ(ring[0].substr(ring[0].size() - 10), std::string(10, 'z'));
}

// The token is found although the format is just "%s", so the split works on the finished text.
// What remains must then travel as data: formatting it again would read arguments that do not
// exist, and %n would write through one.
TEST_F(HostLog, OutsideTextIsNeverAFormat) {
    log_message(HOST_LOG_INFO, nullptr, 1, "%s", "(FXM) 100% %s %n %x");
    auto lines = fake_host::lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].facility, "FXM");
    EXPECT_EQ(lines[0].text, "100% %s %n %x");
}

TEST_F(HostLog, NullFormatGivesAnEmptyLine) {
    // Volatile forces a load at run time, so the compiler cannot see that the format is null and
    // act on it.
    const char *volatile format = nullptr;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    log_message(HOST_LOG_INFO, "CORE", 1, format);
#pragma GCC diagnostic pop
    auto lines = fake_host::lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "");
}

TEST_F(HostLog, CallbackCarriesTheCodeAndTheReportedLevel) {
    TARVIK_BOOT_LOGCB_WCODE(fake_host::log_callback);
    // Forwards everything but caps at 5, so the debug line (7) arrives as 5 while the emergency
    // line keeps 0.
    stand_in::Pin pin(7, 5);
    log_message(HOST_LOG_DEBUG, "STATS", 2113, "n=%u", 3u);
    log_message(HOST_LOG_EMERG, "STATS", 9, "down");
    auto lines = fake_host::lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].route, 0);
    EXPECT_EQ(lines[0].level, 5);
    EXPECT_EQ(lines[0].code, 2113);
    EXPECT_EQ(lines[0].facility, "STATS");
    EXPECT_EQ(lines[0].text, "n=3");
    EXPECT_EQ(lines[1].level, 0);
    EXPECT_EQ(lines[1].code, 9);
    // The table's log slot is not used while the callback is set.
    for (const auto &line : lines) EXPECT_NE(line.route, 14);
}

// With 3 and 3 the warning is meant for the ring alone, so without a ring hook it vanishes without
// a crash. The error still reaches the host.
TEST_F(HostLog, RingWithoutItsOwnerStillDelivers) {
    host_log_hooks no_ring{.cfg_current = stand_in::cfg_current, .message_id = stand_in::message_id};
    host_log_set_hooks(&no_ring);
    stand_in::Pin pin(3, 3);
    log_message(HOST_LOG_WARNING, "CORE", 1, "ring only, and no ring");
    log_message(HOST_LOG_ERR, "CORE", 1, "host");
    auto lines = fake_host::lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "host");
    EXPECT_TRUE(stand_in::ring_lines().empty());
}

TEST_F(HostLog, RingLineIsKeptWhenTheHostHasNoLogService) {
    host_sdi_v14_t empty_log = fake_host::table_v14();
    empty_log.log_line = nullptr;
    // Booting again replaces the table from SetUp, so the host now has no log slot and no callback
    // either.
    ASSERT_EQ(TARVIK_BOOT_SDI(14, &empty_log), 14);
    // The fresh levels 6 and 6 let both lines through to the host, yet only the warning is also
    // ring material, so it is the one that survives.
    stand_in::Pin pin;
    log_message(HOST_LOG_WARNING, "CORE", 1, "kept");
    log_message(HOST_LOG_INFO, "CORE", 1, "dropped");
    EXPECT_TRUE(fake_host::lines().empty());
    EXPECT_TRUE(fake_host::calls().empty());
    auto ring = stand_in::ring_lines();
    ASSERT_EQ(ring.size(), 1u);
    EXPECT_EQ(parse_ring(ring[0]).text, "kept");
}

}  // namespace
