// The splash engine: init and list texts, the trace walk with its debug texts, the hop rebuilt
// from the envelope, forwarders and signatures.
#include "engines/splash/splash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/pinnix_frontend.h"
#include "analysis/pinnix_pattern_list.h"
#include "analysis/pinnix_received.h"
#include "engines/whiplash/whiplash.h"
#include "foundation/vq_ip.h"

namespace {

// Debug texts since the last clear, in the order they came. SetUp hands its address to the engine
// as the user pointer, and capture checks that it comes back unchanged.
std::vector<std::string> g_debug;
void capture(const char *text, void *user) {
    EXPECT_EQ(user, &g_debug);
    g_debug.emplace_back(text);
}

// Stand-in encoders: "4:" and the dotted address, "T:" and the text.
void encode_v4(uint32_t address, sigstore_ip_text_t *out) {
    vq_ip_text dotted;
    vq_ipv4_format(address, &dotted);
    // snprintf returns the length without the terminator, which is what text.len has to hold.
    out->text.len = static_cast<size_t>(snprintf(out->buf, sizeof out->buf, "4:%s", dotted.buf));
}
void encode_text(const char *text, size_t length, sigstore_ip_text_t *out) {
    // The precision stops the copy after length characters, so text need not be terminated there.
    out->text.len = static_cast<size_t>(snprintf(out->buf, sizeof out->buf, "T:%.*s", static_cast<int>(length), text));
}

// Reads in binary mode, so line ends stay as they are in the file. A file that can't be opened
// gives an empty string, not an error.
std::string read(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Outputs of one walk. result is 1 when an outside hop was found, 0 when there was none and -1
// when the call was refused; hop counts the Received headers from 1, and is 0 for a hop rebuilt
// from the envelope.
struct Found {
    int result;
    std::string address;
    uint32_t hop;
    std::string signature;
    std::string rebuilt;
};

class Splash : public ::testing::Test {
  protected:
    void SetUp() override {
        // Must come before splash_init, whose own text is expected to be the first entry.
        g_debug.clear();
        ASSERT_EQ(splash_init(&engine, capture, &g_debug), 1);
        // Static, so the table is still there when the test body runs after SetUp has returned.
        static const pinnix_frontend_hooks hooks{.encode_ipv4 = encode_v4, .encode_text = encode_text};
        pinnix_frontend_install(&hooks);
    }
    void TearDown() override {
        splash_deinit(&engine);
        pinnix_frontend_install(nullptr);
        // gateways stays null except in the test that builds a list. Being a member, it is
        // released even if an assertion ends that test early.
        pinnix_pattern_list_free(gateways);
    }
    // Runs one header block through splash_len with all outputs requested. Null hints mean no
    // gateway list and no envelope data.
    Found walk(const std::string &block, const pinnix_splash_hints *hints = nullptr) {
        Found f{};
        // Room for 24 and 15 characters and a terminator. Both start zeroed, so an output that
        // isn't written reads as an empty string.
        char signature[25] = {0}, address[16] = {0};
        char *rebuilt = nullptr;
        size_t rebuilt_length = 0;
        f.result = splash_len(&engine, hints, block.data(), block.size(), signature, address, &rebuilt,
                              &rebuilt_length, &f.hop);
        f.address = address;
        f.signature = signature;
        if (rebuilt) f.rebuilt.assign(rebuilt, rebuilt_length);
        // The rebuilt header belongs to the caller. It stays null when nothing was rebuilt, which
        // free accepts.
        free(rebuilt);
        return f;
    }
    // Looks for a whole text, not a part of one, anywhere in the log; the order is not checked.
    bool said(const std::string &text) const {
        for (const std::string &d : g_debug)
            if (d == text) return true;
        return false;
    }
    splash_engine *engine = nullptr;
    pinnix_pattern_list *gateways = nullptr;
};

// The newest hop comes first and is internal; the second is outside and folded over two lines. The
// Received line after the blank line is body text and must not count as a hop.
const char k_two_hops[] =
    "Received: from inside.example.org (inside.example.org [10.1.2.3]) by mx.example.net; Mon, 1 Jan 2024\r\n"
    "Received: from mail.sender.com (mail.sender.com [198.2.3.4])\r\n\tby inside.example.org with ESMTP id 1\r\n"
    "Subject: hi\r\n\r\nReceived: from body.example.com ([8.8.8.8]) by x.example.com\r\n";

TEST_F(Splash, InitAndDeinitTexts) {
    EXPECT_EQ(g_debug, std::vector<std::string>{"splash_init"});
    splash_deinit(&engine);
    EXPECT_EQ(engine, nullptr);
    EXPECT_EQ(g_debug.back(), "splash_deinit");
    // Starts the engine again so that TearDown has one to release.
    ASSERT_EQ(splash_init(&engine, capture, &g_debug), 1);
}

TEST_F(Splash, FirstOutsideHopAfterAnInternalOne) {
    Found f = walk(k_two_hops);
    EXPECT_EQ(f.result, 1);
    EXPECT_EQ(f.address, "198.2.3.4");
    // The skipped internal hop is counted too, so the outside one is number 2.
    EXPECT_EQ(f.hop, 2u);
    EXPECT_EQ(f.signature, "4:198.2.3.4");
    EXPECT_TRUE(f.rebuilt.empty());
    EXPECT_TRUE(said("splash_len: from ip is internal, skipping"));
    EXPECT_TRUE(said("splash_len: successfully parsed received header"));
    EXPECT_TRUE(said("analyzing received header: from_host=mail.sender.com from_domain=sender.com "
                     "from_ip=198.2.3.4 by_host=inside.example.org by_domain=example.org recipient= via= "
                     "with=ESMTP id=1 date=\n"));
    std::string first = "Received: from inside.example.org (inside.example.org [10.1.2.3]) by mx.example.net; "
                        "Mon, 1 Jan 2024\r\n";
    // The extracted size includes the header's closing CRLF, as first does.
    EXPECT_TRUE(said("splash_extract_received: extracted " + std::to_string(first.size()) + " bytes"));
    EXPECT_TRUE(said(first));
}

TEST_F(Splash, HopsThatArePassedOver) {
    struct Case {
        const char *block, *message;
    } cases[] = {
        {"Received: from a.example.com ([198.2.3.4]) by b.example.com\n", "splash_len: from and by domains match, skipping"},
        {"Received: from a.x.com ([192.168.9.9]) by b.y.com\n", "splash_len: from ip is internal, skipping"},
        {"Received: from a.x.com ([128.0.1.1]) by b.y.com\n", "splash_len: from ip matches forwarders, skipping"},
        {"Received: by b.y.com\n", "splash_len: Could not parse received header, skipping"},
        {"Received: from a.x.com by b.y.com\n", "splash_len: required fields missing, skipping"},
        {"Subject: none\n", "splash_extract_received: no received header can be found"},
    };
    for (const Case &c : cases) {
        // Without this, a message from an earlier case could satisfy the check. Each block holds a
        // single hop, so passing it over leaves nothing to find.
        g_debug.clear();
        Found f = walk(c.block);
        EXPECT_EQ(f.result, 0) << c.block;
        EXPECT_TRUE(said(c.message)) << c.block;
        EXPECT_TRUE(f.signature.empty());
    }
    // Only internal and forwarder hops: nothing.
    EXPECT_EQ(walk("Received: from a.x.com ([10.0.0.1]) by b.y.com\nReceived: from c.z.com ([128.0.0.1]) by a.x.com\n")
                  .result,
              0);
}

TEST_F(Splash, GatewayListTransition) {
    gateways = pinnix_pattern_list_new();
    vq_string gw{"gw.corp.com", 11};
    ASSERT_TRUE(pinnix_pattern_list_add_name(gateways, &gw));
    pinnix_splash_hints hints{gateways, nullptr, nullptr, nullptr, nullptr};
    // The first hop has an outside address but was received by mx.corp.net, which isn't a listed
    // gateway, so it is skipped. The second was received by GW.corp.com, which matches despite its
    // case, from a host not on the list: that is where mail came in from outside.
    Found f = walk("Received: from x.other.com ([198.2.3.1]) by mx.corp.net\n"
                   "Received: from out.sender.org ([198.2.3.2]) by GW.corp.com\n",
                   &hints);
    EXPECT_EQ(f.result, 1);
    EXPECT_EQ(f.address, "198.2.3.2");
    EXPECT_TRUE(said("splash_len: gateway specified and not found, skipping"));
    EXPECT_TRUE(said("splash_len: from_host not in gateway list. Transition to external detected. Removing gateway check"));
}

TEST_F(Splash, EnvelopeHopIsRebuiltWhenTheTopHeaderLacksTheClient) {
    pinnix_splash_hints hints{nullptr, "198.51.200.7", "client.sender.org", "helo.sender.org", "mx.example.net"};
    Found f = walk(k_two_hops, &hints);
    EXPECT_EQ(f.result, 1);
    EXPECT_EQ(f.hop, 0u);
    EXPECT_EQ(f.address, "198.51.200.7");
    EXPECT_EQ(f.rebuilt, "Received: from helo.sender.org (client.sender.org [198.51.200.7]) by mx.example.net (mx.example.net)");
    EXPECT_TRUE(said("splash_len: reconstructed received header from hints"));
    // The top header names the client (compared as addresses): nothing rebuilt.
    hints.client_ip = "10.1.2.3";
    f = walk(k_two_hops, &hints);
    EXPECT_TRUE(f.rebuilt.empty());
    // With nothing rebuilt the walk goes down the real headers and again ends at the second one.
    EXPECT_EQ(f.hop, 2u);
    // 0.0.0.0, or a missing text, never rebuilds.
    hints.client_ip = "0.0.0.0";
    EXPECT_TRUE(walk(k_two_hops, &hints).rebuilt.empty());
    hints.client_ip = "198.51.200.7";
    hints.helo = nullptr;
    EXPECT_TRUE(walk(k_two_hops, &hints).rebuilt.empty());
}

// Builds the same header text by hand, parses it and formats the fields as the engine logs them.
// The log of a walk with the matching hints must then be identical, for mixed case, IPv6, a HELO
// that looks like an address and a local name of one label.
TEST_F(Splash, RebuiltHopHoldsWhatTheParserGivesOnPlainNames) {
    struct Case {
        const char *ip, *host, *helo, *local;
    } cases[] = {
        {"198.51.200.7", "client.sender.org", "HELO.Sender.ORG", "mx.example.net"},
        {"2001:db8:1::25", "v6.sender.de", "mail.sender.de", "in.example.co.uk"},
        {"198.2.3.4", "c.x", "1.2.3.4", "local"},
    };
    // Taken from the engine, so that both sides cut domains with the same suffix list.
    pinnix_domain_suffix_set dpl = splash_dpl_set(engine);
    for (const Case &c : cases) {
        std::string text = std::string("from ") + c.helo + " (" + c.host + " [" + c.ip + "]) by " + c.local + " (" +
                           c.local + ")";
        pinnix_received r{};
        ASSERT_EQ(pinnix_received_parse(&dpl, text.data(), text.size(), &r, nullptr, true), 1) << text;
        // Fields the parser didn't fill are null and appear as empty in the log.
        auto s = [](const char *p) { return std::string(p ? p : ""); };
        // The labels don't follow the field names: from_host shows from_text and from_domain shows
        // from_host; the by pair is shifted the same way.
        std::string expected = "analyzing received header: from_host=" + s(r.from_text) + " from_domain=" +
                               s(r.from_host) + " from_ip=" + s(r.from_ip_text) + " by_host=" + s(r.by_text) +
                               " by_domain=" + s(r.by_host) + " recipient=" + s(r.recipient_text) +
                               " via=" + s(r.via_text) + " with=" + s(r.with_text) + " id=" + s(r.id_text) +
                               " date=" + s(r.date_text) + "\n";
        // Safe at this point because expected already holds copies of the texts.
        pinnix_received_free(&r);
        g_debug.clear();
        pinnix_splash_hints hints{nullptr, c.ip, c.host, c.helo, c.local};
        walk("Received: from a.b.com ([10.9.9.9]) by c.d.com\n", &hints);
        // The analysis line is the fifth text since the clear; this guards the index 4 below. A
        // new debug text before it would shift that index.
        ASSERT_GE(g_debug.size(), 5u);
        EXPECT_EQ(g_debug[4], expected);
    }
}

TEST_F(Splash, EnvelopeNamesCannotChooseTheClientOrAddClauses) {
    // The names carry spaces, brackets, addresses, a "by" clause and a line break, all of which
    // mean something in a Received header.
    pinnix_splash_hints hints{nullptr, "198.51.200.7", "c (d [5.6.7.8])", "x (y [1.2.3.4]) by z", "mx\r\nX-Bad: 1"};
    Found f = walk("Received: from a.b.com ([10.9.9.9]) by c.d.com\n", &hints);
    EXPECT_EQ(f.result, 1);
    EXPECT_EQ(f.address, "198.51.200.7");
    // Spaces, brackets and line breaks come out as percent escapes, '(' as %28 for example, while
    // dots and colons stay. The header thus remains one line with a single bracketed address, that
    // of the client.
    EXPECT_EQ(f.rebuilt,
              "Received: from x%20%28y%20%5B1.2.3.4%5D%29%20by%20z (c%20%28d%20%5B5.6.7.8%5D%29 [198.51.200.7]) by "
              "mx%0D%0AX-Bad:%201 (mx%0D%0AX-Bad:%201)");
    EXPECT_TRUE(said("analyzing received header: from_host=x from_domain= from_ip=198.51.200.7 by_host=mx "
                     "by_domain=mx recipient= via= with= id= date=\n"))
        << g_debug[5];
}

TEST_F(Splash, SignaturesOfOtherHopsAndWithoutAnEncoder) {
    Found f = walk("Received: from a.b.com ([IPv6:2001:db8:aaaa:bbbb::1]) by c.d.com\n");
    EXPECT_EQ(f.result, 1);
    EXPECT_EQ(f.address, "2001:db8:aaaa:b");  // cut to 15 characters
    // An IPv6 hop goes to the text encoder, not the IPv4 one, and is encoded from the shortened
    // address.
    EXPECT_EQ(f.signature, "T:2001:db8:aaaa:b");
    pinnix_frontend_install(nullptr);
    // A signature is requested but no encoder is installed, so the call fails even though the
    // trace has an outside hop.
    EXPECT_EQ(walk(k_two_hops).result, -1);
    // Without a signature output no encoder is needed.
    char address[16];
    // The size leaves out the literal's terminator, which is not part of the block.
    EXPECT_EQ(splash_len(&engine, nullptr, k_two_hops, sizeof k_two_hops - 1, nullptr, address, nullptr, nullptr,
                         nullptr),
              1);
    char *rebuilt = nullptr;
    // Here a rebuilt header is requested with no place for its length, and the result is -1.
    EXPECT_EQ(splash_len(&engine, nullptr, k_two_hops, 10, nullptr, address, &rebuilt, nullptr, nullptr), -1);
    splash_engine *none = nullptr;
    // An engine pointer that is null gives 0, the same result as a trace without an outside hop.
    EXPECT_EQ(splash_len(&none, nullptr, k_two_hops, 10, nullptr, address, nullptr, nullptr, nullptr), 0);
}

TEST_F(Splash, MflLists) {
    // Matched by the built-in rows, before any list has been imported.
    EXPECT_TRUE(splash_is_forwarder(engine, "128.0.200.1", 11));
    EXPECT_FALSE(splash_is_forwarder(engine, "198.2.3.4", 9));
    // Comments, blank lines and CRLF are accepted, and the last line is read without a line feed,
    // unlike in the domain list. The leading zero in 010 does not make it octal: the row is stored
    // as 10.0.0.1.
    ASSERT_EQ(splash_import_mfl(&engine, "# forwarders\n\n198.2.0.0,16\r\n010.0.0.1,40\n8.8.8.8,32"), 1);
    EXPECT_EQ(engine->forwarders[0].index, 1u);
    EXPECT_EQ(engine->forwarders[1].prefix, 32u);  // above 32 counts as 32
    EXPECT_STREQ(engine->forwarders[1].address_text, "10.0.0.1");
    EXPECT_EQ(engine->forwarders[2].index, 3u);
    // Rows are numbered from 1, so index 0 marks the entry after the last row.
    EXPECT_EQ(engine->forwarders[3].index, 0u);
    EXPECT_TRUE(splash_is_forwarder(engine, "198.2.3.4", 9));
    EXPECT_TRUE(splash_is_forwarder(engine, "10.0.0.1", 8));
    EXPECT_FALSE(splash_is_forwarder(engine, "10.0.0.2", 8));
    EXPECT_FALSE(splash_is_forwarder(engine, "128.0.200.1", 11));  // the built-in rows are gone
    // Any bad line refuses the whole list and keeps the previous one.
    for (const char *bad : {"1234567890123456,8\n", "1.2.3.4,4294967296\n", "255.255.255.255,8\n", "1.2.3.4\n",
                            "1.2.3.4,\n", "1.2.3.x,8\n", "1.2.3.4,8x\n"}) {
        g_debug.clear();
        // The cases are, in order: a 16-character address, a prefix of 2^32, the all-ones address,
        // no comma, no prefix, a letter in the address and a letter after the prefix.
        EXPECT_EQ(splash_import_mfl(&engine, bad), 0) << bad;
        EXPECT_TRUE(said("splash_import_mfl: failed to import the mfl")) << bad;
        EXPECT_TRUE(splash_is_forwarder(engine, "198.2.3.4", 9));
    }
    // 4294967295 is read (as 32); dotted forms of the socket library; prefix 0 covers all.
    ASSERT_EQ(splash_import_mfl(&engine, "1.2.3.4,4294967295\n0x7f.1,0\n"), 1);
    EXPECT_EQ(engine->forwarders[0].prefix, 32u);
    // 0x7f.1 is a two-part form: the last part fills the remaining 24 bits, giving 127.0.0.1.
    EXPECT_EQ(engine->forwarders[1].address, 0x7F000001u);
    // Matches through the second row, whose prefix 0 compares no bits.
    EXPECT_TRUE(splash_is_forwarder(engine, "198.2.3.4", 9));
}

TEST_F(Splash, DplListsFromTheWplDomValues) {
    std::string wpl = read(std::string(TARVIK_SOURCE_DIR) + "/rules/example.wpl");
    StringBuffer dpl;
    ASSERT_TRUE(wpl_extract_domains(wpl.data(), wpl.size(), &dpl));
    ASSERT_EQ(splash_import_dpl(&engine, dpl.data), 1);
    pinnix_domain_suffix_set set = splash_dpl_set(engine);
    const char *start = nullptr;
    size_t n = 0;
    for (const char *host : {"europe.std.com", "mail.netnoteinc.com", "fepD.post.tele.dk", "mail.groupcare.dk",
                             "cougar.noc.ucla.edu", "babylon.socal-raves.org", "www.linux.org.uk", "example.net"}) {
        // Each host must have a registered domain, meaning a listed suffix and one label before
        // it.
        ASSERT_EQ(pinnix_domain_suffix_registered(&set, host, strlen(host), &start, &n), 1) << host;
        std::string got(start, n), h(host);
        EXPECT_EQ(h.substr(h.size() - got.size()), got);
        EXPECT_EQ(std::count(got.begin(), got.end(), '.'), got == "linux.org.uk" ? 2 : 1) << got;
    }
    // Comments, blanks and tabs; a last line without a line feed is not read.
    ASSERT_EQ(splash_import_dpl(&engine, "# x\n\n  .zz\tcomment\n.yy"), 1);
    // Fetched again because the import has replaced the list the earlier set was taken from.
    set = splash_dpl_set(engine);
    EXPECT_EQ(pinnix_domain_suffix_registered(&set, "a.b.zz", 6, &start, &n), 1);
    EXPECT_EQ(pinnix_domain_suffix_registered(&set, "a.b.yy", 6, &start, &n), 0);
    // .com was in the previous list; an import replaces the entries and does not add to them.
    EXPECT_EQ(pinnix_domain_suffix_registered(&set, "a.b.com", 7, &start, &n), 0);
}

TEST_F(Splash, TraceChainsOfTheTestMessages) {
    std::string wpl = read(std::string(TARVIK_SOURCE_DIR) + "/rules/example.wpl");
    StringBuffer dpl;
    ASSERT_TRUE(wpl_extract_domains(wpl.data(), wpl.size(), &dpl));
    // Domains come from the example rules here, so the expected hops depend on that file as well
    // as on the messages.
    ASSERT_EQ(splash_import_dpl(&engine, dpl.data), 1);
    struct Case {
        const char *file;
        int result;
        const char *address;
        uint32_t hop;
    } cases[] = {
        {"analysis/data/sample-nonspam.hdr", 1, "199.172.62.20", 1},
        {"analysis/data/email/msg_01.txt", 0, "", 0},
        {"analysis/data/email/msg_15.txt", 1, "195.41.46.149", 1},
        {"analysis/data/email/msg_16.txt", 1, "169.232.10.18", 1},
        {"analysis/data/email/msg_25.txt", 1, "204.245.199.98", 1},  // "[a.b.c.d] (helo=...)"
        {"analysis/data/email/msg_26.txt", 0, "", 0},                // only an internal relay
        {"analysis/data/email/msg_46.txt", 1, "64.5.53.58", 1},
    };
    for (const Case &c : cases) {
        std::string text = read(std::string(TARVIK_TEST_DATA_DIR) + "/" + c.file);
        // A file that can't be read would otherwise look like a message without hops and could
        // pass the cases that expect result 0.
        ASSERT_FALSE(text.empty()) << c.file;
        Found f = walk(text);
        EXPECT_EQ(f.result, c.result) << c.file;
        EXPECT_EQ(f.address, c.address) << c.file;
        EXPECT_EQ(f.hop, c.hop) << c.file;
    }
}

// Cut-off, empty and malformed headers. No result is compared: the test is that each walk returns,
// which says most when run under a memory checker.
TEST_F(Splash, HostileTraces) {
    for (const char *t : {"Received:", "Received:\n", "received: from", "Received: from (", "Received:\n \n\t",
                          "\n\n", "Received: from x ([1.2.3.4]) by", "x\nReceived: from a ([1.1.1.1]) by b.c.com"})
        walk(t);
    std::string deep = "Received: from a ([1.1.1.1]) by b\n";
    // Each added line starts with a space and so continues the same header, which grows to about
    // 30,000 bytes with 2000 comments.
    for (int i = 0; i < 2000; ++i) deep += " (x [2.2.2.2])\n";
    walk(deep);
}

}  // namespace
