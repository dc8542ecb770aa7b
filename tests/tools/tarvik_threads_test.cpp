// tarvik scoring on many threads at once, through the real library: the same output as one thread,
// and, in the ThreadSanitizer build, no race report from the engine's shared state.

#include <string>

#include "tests/tools/tarvik_runner.h"

namespace {

using namespace tarvik_test;

TEST_F(Tarvik, ParallelScoringMatchesOneThread) {
    std::string box = write("levels.mbox", relayed_mbox(128) + relayed_mbox(128));
    const std::vector<std::string> env = {k_levels};
    Result one = run({"--lib", k_test_library, "score", "--client", "198.51.100.7", box}, env);
    ASSERT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(count(one.out, "  signature 17 "), 256u);
    for (const char *threads : {"2", "8"}) {
        Result many = run(
            {"--lib", k_test_library, "score", "--threads", threads, "--client", "198.51.100.7", box}, env);
        EXPECT_EQ(many.status, 0) << threads;
        EXPECT_EQ(many.err.find("ThreadSanitizer"), std::string::npos) << many.err;
        EXPECT_EQ(without_timestamp(many.out), without_timestamp(one.out)) << threads;
    }
    Result json = run({"--lib", k_test_library, "score", "--json", "--threads", "8", box}, env);
    EXPECT_EQ(json.status, 0);
    EXPECT_EQ(count(json.out, "\n"), 256u);
    EXPECT_EQ(json.err.find("ThreadSanitizer"), std::string::npos) << json.err;
}

}  // namespace
