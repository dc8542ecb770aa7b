// The stand-in update and tracking service, one curl command per exchange: serial lists and
// ranges, Digest-protected and encoded checksum files, Retry-After answers, and the stored
// statistics and tracking POSTs with their chosen answers.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/net/stand_in.h"

namespace {

// One server serves the whole suite, so files, chosen answers and stored POSTs carry over from one
// test to the next. The pointer is null before SetUpTestSuite and after TearDownTestSuite.
stand_in::Server *g_server = nullptr;
// True only when the server came up and the Digest user was added; the user is not attempted after
// a failed start.
bool g_available = false;

// 64 hex digits make the 32 bytes that AES-256 takes. The encoder and the openssl command must be
// given the same string.
constexpr const char *kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Output of a shell command.
std::string sh(const std::string &cmd) {
    std::string out;
    // A failed popen gives the same empty string as a command that prints nothing, and the exit
    // status is dropped, so callers can judge by output alone.
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

class StandInService : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        g_server = new stand_in::Server;
        g_available = g_server->start() && g_server->add_digest_user("session", "s3cret");
    }
    static void TearDownTestSuite() {
        g_server->stop();
        delete g_server;
        g_server = nullptr;
    }
    // A skip raised in SetUp keeps the test body from running, so the bodies can use g_server
    // without checking that it started.
    void SetUp() override {
        if (!g_available) GTEST_SKIP() << stand_in::skip_text();
    }
    // curl over TLS, the stand-in's root as the only trust; -i keeps the response head.
    static std::string curl(const std::string &args) {
        // The arguments are pasted in unquoted and parsed by the shell, so callers must quote
        // characters such as & themselves. The proxy option keeps proxy settings in the
        // environment from diverting requests for localhost.
        return sh("curl -s --noproxy '*' --cacert '" + g_server->ca_file() + "' " + args + " 2>&1");
    }
    static std::string url(const std::string &path) {
        // The single quotes are part of the result, ready to splice into a shell command, so a
        // path must not contain one.
        return "'https://localhost:" + std::to_string(g_server->tls) + "/" + path + "'";
    }
};

TEST_F(StandInService, SerialListsFilesAndRanges) {
    g_server->place("hs1/srl_meta.txt", "sp_sender_rep.4 1234 1240\n");
    g_server->place("hs1/sp_sender_rep.4/srl_complete.txt", "1234\n");
    // The body reads like an error while the file exists. The checks below therefore look at the
    // status line as well as the body.
    g_server->place("hs1/sp_sender_rep.4/srl_incremental.txt", "404 Not Found");
    g_server->place("hs1/sp_sender_rep.4/complete/1234.hs2.z.aes", "0123456789");
    EXPECT_EQ(curl(url("hs1/srl_meta.txt")), "sp_sender_rep.4 1234 1240\n");
    EXPECT_EQ(curl(url("hs1/sp_sender_rep.4/srl_complete.txt")), "1234\n");
    std::string missing = curl("-i " + url("hs1/sp_sender_rep.4/srl_incremental.txt"));
    // rfind with position 0 can match only at the start, so this tests a prefix. The later status
    // checks of this form work the same way.
    EXPECT_EQ(missing.rfind("HTTP/1.1 200", 0), 0u) << missing;
    EXPECT_NE(missing.find("\r\n\r\n404 Not Found"), std::string::npos);
    // The range starts at offset 4, so the ten digits 0123456789 come back as 456789.
    EXPECT_EQ(curl("-r 4- " + url("hs1/sp_sender_rep.4/complete/1234.hs2.z.aes")), "456789");
    EXPECT_NE(curl("-i " + url("hs1/sp_sender_rep.4/incremental/1/1240.hs2.z.aes")).find(" 404 "), std::string::npos);
}

TEST_F(StandInService, ChecksumsNeedDigestAndMayBeEncoded) {
    const std::string plain = "da39a3ee5e6b4b0d3255bfef95601890afd80709\n" + std::string(kKey) + "\n";
    g_server->place("hs1/sp_sender_rep.4/complete/cksum/1234.txt", plain);
    // Only this file is placed with the third argument true, and only its answer is expected to
    // carry the X-VQ-Content-Encoded header.
    g_server->place("hs1/sp_sender_rep.4/incremental/cksum/1/1240.txt", g_server->encode(plain, kKey), true);
    const std::string path = url("hs1/sp_sender_rep.4/complete/cksum/1234.txt");
    EXPECT_NE(curl("-i " + path).find(" 401 "), std::string::npos);
    EXPECT_NE(curl("-i --digest -u session:wrong " + path).find(" 401 "), std::string::npos);
    std::string head = curl("-i --digest -u session:s3cret " + path);
    // The status is searched for anywhere because a Digest exchange prints two heads with -i: the
    // 401 challenge first, then the final answer.
    EXPECT_NE(head.find(" 200 "), std::string::npos) << head;
    EXPECT_EQ(head.find("X-VQ-Content-Encoded"), std::string::npos);
    EXPECT_EQ(curl("--digest -u session:s3cret " + path), plain);
    const std::string encoded = url("hs1/sp_sender_rep.4/incremental/cksum/1/1240.txt");
    EXPECT_NE(curl("-i --digest -u session:s3cret " + encoded).find("\r\nX-VQ-Content-Encoded: 1\r\n"),
              std::string::npos);
    // The command is built here because curl() puts 2>&1 after its arguments; behind a pipe that
    // would mix openssl's messages into the text compared below.
    std::string decoded = sh("curl -s --noproxy '*' --cacert '" + g_server->ca_file() + "' --digest -u session:s3cret " +
                             encoded + " | openssl enc -d -aes-256-cbc -base64 -K " + kKey +
                             " -iv 00000000000000000000000000000000");
    EXPECT_EQ(decoded, plain);
}

TEST_F(StandInService, RetryAfterVariants) {
    struct Row {
        const char *path, *header;
    };
    // The search is case-sensitive, so the last row passes only if the server sends the header
    // name in lower case.
    const Row rows[] = {
        {"retry/120", "\r\nRetry-After: 120\r\n"},
        {"retry/0", "\r\nRetry-After: 0\r\n"},
        {"retry/4000", "\r\nRetry-After: 4000\r\n"},
        {"retry/date", "\r\nRetry-After: Wed, 21 Oct 2037 07:28:00 GMT\r\n"},
        {"retry/lower", "\r\nretry-after: 120\r\n"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.path);
        std::string head = curl("-i " + url(r.path));
        EXPECT_EQ(head.rfind("HTTP/1.1 503", 0), 0u) << head;
        EXPECT_NE(head.find(r.header), std::string::npos) << head;
    }
}

TEST_F(StandInService, ChosenAnswerOnAnyPath) {
    g_server->place("hs1/srl_meta.txt", "sp_sender_rep.4 1 1\n");
    // The extra headers are given with plain \n between them, yet each must arrive as a line of
    // its own ended by \r\n.
    g_server->choose("hs1/srl_meta.txt", 503, "retry-after: 4000\nX-Extra: 1\n", "later");
    std::string head = curl("-i " + url("hs1/srl_meta.txt"));
    EXPECT_EQ(head.rfind("HTTP/1.1 503", 0), 0u) << head;
    EXPECT_NE(head.find("\r\nretry-after: 4000\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nX-Extra: 1\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\n\r\nlater"), std::string::npos) << head;
    // Removing the chosen answer brings back the file placed earlier, so choosing one must hide
    // the file without replacing it.
    g_server->unchoose("hs1/srl_meta.txt");
    EXPECT_EQ(curl(url("hs1/srl_meta.txt")), "sp_sender_rep.4 1 1\n");
}

TEST_F(StandInService, PostsAreStoredAndAnswered) {
    EXPECT_EQ(curl("--data-binary 'report=1&x=2' " + url("vqstats/")), "Thank You!")
        << stand_in::slurp(g_server->dir + "/error.log");
    g_server->answer("vqstats", "busy", 503);
    EXPECT_NE(curl("-i --data-binary 'again' " + url("vqstats/")).find(" 503 "), std::string::npos);
    // The POST answered with 503 counts too: a body is stored whatever answer is chosen, in order
    // of arrival.
    auto stats = g_server->stored("vqstats");
    ASSERT_EQ(stats.size(), 2u);
    EXPECT_EQ(stats[0].body, "report=1&x=2");
    EXPECT_EQ(stats[1].body, "again");
    // The protected twin needs Digest and answers as its plain path.
    g_server->answer("vqstats", "Thank You!");
    EXPECT_NE(curl("-i --data-binary 'p' " + url("protected/vqstats/")).find(" 401 "), std::string::npos);
    EXPECT_EQ(curl("--digest -u session:s3cret --data-binary 'p' " + url("protected/vqstats/")), "Thank You!");
    // Three requests can reach this path: the refused POST, curl's first round without
    // credentials, and the authenticated one. Only the last may be stored.
    EXPECT_EQ(g_server->stored("protected/vqstats").size(), 1u);
    g_server->answer("sigtrack/update", "enable_tracking=1&report_interval=60\n");
    EXPECT_EQ(curl("--data-binary 'protocol_version=1' " + url("sigtrack/update")),
              "enable_tracking=1&report_interval=60\n");
    for (const char *path : {"sigtrack/report", "sigtrack/ipstats"}) {
        SCOPED_TRACE(path);
        // The first upload sends the bytes of the CA file, so the payload comparison below covers
        // a real file. The expected 0 is the answer before any is chosen for this path.
        EXPECT_EQ(curl("-F 'headers=protocol_version=1;type=text/plain' -F "
                       "'payload=@" + g_server->ca_file() + ";type=application/x-compress' " + url(path)),
                  "0");
        g_server->answer(path, "2");
        EXPECT_EQ(curl("-F 'headers=h;type=text/plain' -F 'payload=p;type=application/x-compress' " + url(path)), "2");
        auto kept = g_server->stored(path);
        // An assertion that stops the test, because the lines below index both entries.
        ASSERT_EQ(kept.size(), 2u);
        EXPECT_EQ(kept[0].headers, "protocol_version=1");
        EXPECT_EQ(kept[0].payload, stand_in::slurp(g_server->ca_file()));
        EXPECT_EQ(kept[1].payload, "p");
    }
    // Rule files named by the settings are plain GETs.
    g_server->place("sigtrack/rules/rules1.dat", "rule blocks");
    EXPECT_EQ(curl(url("sigtrack/rules/rules1.dat")), "rule blocks");
}

}  // namespace
