// One loaded relish engine scanned by several threads at once: each scan has its own block and
// cells, the engine and its compiled matchers are only read, so every thread sees the hits a
// lone scan sees.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/engines/relish/relish_fixture.h"

namespace {

using namespace relish_test;

TEST(RelishScanThreads, ConcurrentScansOfOneEngineAgree) {
    Loaded l(
        "C1,word,s,*,\\b(\\w{4})\\b\nC1,lit,s,bm=i,ab\nC4,open,s,*,<\nC4,in,s,after=open local-if=open,(\\w+)\n"
        "C1,gated,s,if=lit,(z+)\nC2,u,s,utf8,(\\w)\\b\n");
    ASSERT_EQ(l.result, RELISH_OK) << l.error();
    std::vector<std::string> texts;
    for (int i = 0; i < 16; ++i)
        texts.push_back("text " + std::to_string(i) + " abAB <inner" + std::to_string(i) + "> zzz word \xc3\xa9t\xc3\xa9");
    std::vector<pinnix_object> objects;
    for (const std::string &t : texts) objects.push_back(object_of(t));
    std::vector<pinnix_object *> pointers;
    for (pinnix_object &o : objects) pointers.push_back(&o);

    auto signatures = [&] {
        std::vector<std::string> out;
        for (const Hit &h : scan_all(l.engine, {sequence("s", pointers)})) out.push_back(h.signature + h.hashed);
        return out;
    };
    const std::vector<std::string> expected = signatures();
    ASSERT_GT(expected.size(), 16u * 5);
    std::vector<int> agree(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) agree[t] += signatures() == expected;
        });
    for (std::thread &t : threads) t.join();
    for (int a : agree) EXPECT_EQ(a, 20);
}

}  // namespace
