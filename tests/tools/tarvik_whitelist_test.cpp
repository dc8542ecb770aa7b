// The whitelist checks and no_content end to end through the tarvik program and the test
// variant of the library: the check pipeline with a whitelist.cfg in the configuration
// directory, and scoring with the checks started.
#include <gtest/gtest.h>

#include <string>

#include "tests/tools/tarvik_runner.h"

using namespace tarvik_test;

namespace {

class TarvikWhitelist : public Tarvik {
  protected:
    // A configuration directory with tools/etc/tarvik.cfg, extra lines for it and whitelist.cfg.
    std::string config(const std::string &extra, const std::string &whitelist) {
        std::ifstream in(std::string(TARVIK_SOURCE_DIR) + "/tools/etc/tarvik.cfg");
        std::string base((std::istreambuf_iterator<char>(in)), {});
        std::string dir = dir_ + "/etc";
        std::string cmd = "mkdir -p " + quote(dir);
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        write("etc/tarvik.cfg", base + extra);
        write("etc/whitelist.cfg", whitelist);
        // The build tree's throw-away CA file, for the engine's CA check.
        std::ifstream ca(std::string(TARVIK_BINARY_DIR) + "/tools/etc/vq_cert.pem");
        write("etc/vq_cert.pem", std::string((std::istreambuf_iterator<char>(ca)), {}));
        return dir;
    }
};

constexpr char kRules[] =
    "# the gateway marks mail it has checked\n"
    "type=header;header=X-Trusted-Relay;regex=^yes$\n"
    "type=host;address=10.0.0.0/8\n"
    "type=host;address=relay.branch\n";

std::string trusted(const std::string &message) {
    return "X-Trusted-Relay: yes\n" + message;
}

TEST_F(TarvikWhitelist, CheckPipelineWithHeaderRule) {
    std::string etc = config("", kRules);
    std::string plain = write("plain.eml", relayed(60));
    std::string marked = write("marked.eml", trusted(relayed(60)));
    // A header that only starts like the rule's is not the rule's header.
    std::string prefix = write("prefix.eml", "X: yes\n" + relayed(60));
    Result r =
        run({"--lib", k_test_library, "--config-dir", etc, "checks", plain, marked, prefix}, {k_levels});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, plain + ": msgscore_60\n" + marked + ": msgscore_0\n" + prefix + ": msgscore_60\n");
}

TEST_F(TarvikWhitelist, EmptyMessagesAreSpamWhenTheKeySaysSo) {
    std::string empty = write("empty.eml", "From: someone@example.org\n\n \n");
    std::string marked = write("marked.eml", trusted("From: someone@example.org\n\n \n"));
    std::string etc = config("consider empty messages spam = yes\n", kRules);
    Result r = run({"--lib", k_test_library, "--config-dir", etc, "checks", empty, marked}, {k_levels});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, empty + ": msgscore_100\n" + marked + ": msgscore_0\n");
    // Off by default: the empty message keeps its score.
    etc = config("", kRules);
    r = run({"--lib", k_test_library, "--config-dir", etc, "checks", empty}, {k_levels});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, empty + ": msgscore_0\n");
}

TEST_F(TarvikWhitelist, ScoreWithStartedChecksShowsTheHits) {
    std::string etc = config("consider empty messages spam = yes\n", kRules);
    std::string plain = write("plain.eml", relayed(60));
    Result r = run({"--lib", k_test_library, "--config-dir", etc, "score", "--start-checks", "--client",
                    "10.1.2.3", plain},
                   {k_levels});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(" wl=host:1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  score 0\n"), std::string::npos) << r.out;

    // A reverse-DNS name that spells a whitelisted address does not whitelist another client.
    r = run({"--lib", k_test_library, "--config-dir", etc, "score", "--start-checks", "--client", "192.0.2.9",
             "--client-name", "10.1.2.3", plain},
            {k_levels});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find(" wl="), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  score 60\n"), std::string::npos) << r.out;
    r = run({"--lib", k_test_library, "--config-dir", etc, "score", "--start-checks", "--client", "192.0.2.9",
             "--client-name", "mx.relay.branch", plain},
            {k_levels});
    EXPECT_NE(r.out.find(" wl=host:2"), std::string::npos) << r.out;

    std::string empty = write("empty.eml", "From: someone@example.org\n\n");
    r = run({"--lib", k_test_library, "--config-dir", etc, "score", "--start-checks", empty}, {k_levels});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(" nc=1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  score 100\n"), std::string::npos) << r.out;
    // Without the option the checks take no part.
    r = run({"--lib", k_test_library, "--config-dir", etc, "score", empty}, {k_levels});
    EXPECT_EQ(r.out.find(" nc=1"), std::string::npos) << r.out;
}

TEST_F(TarvikWhitelist, VirusOverridesWhitelistLetsLaterChecksRun) {
    // Overridably whitelisted by its header, the empty message goes on to no_content, which
    // marks it but keeps its score.
    std::string etc = config("consider empty messages spam = yes\nvirus overrides whitelist = yes\n", kRules);
    std::string marked = write("marked.eml", trusted("From: someone@example.org\n\n"));
    Result r =
        run({"--lib", k_test_library, "--config-dir", etc, "score", "--start-checks", marked}, {k_levels});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(" wl=hdr:1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" nc=1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  score 0\n"), std::string::npos) << r.out;
}

}  // namespace
