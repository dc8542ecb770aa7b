/*
 * Drives the ring queue through its C interface and checks both the returned results and the bytes
 * and fields inside the queue. The push and pop helpers turn strings into records and back, so a
 * test can compare whole payloads or the two marker texts. A record is four lowercase hexadecimal
 * digits giving its total length, those four included, followed by the payload. Most tests build a
 * queue of a chosen size, push until something must wrap or be dropped, then look at count,
 * oldest, write and the zeroed bytes.
 */
#include "foundation/vq_ringq.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <random>
#include <string>

namespace {

void copy_in(void *destination, const void *item, size_t length) {
    memcpy(destination, item, length);
}

// Allocates a string even when length is 0, so a stored empty record still gives a non-null
// pointer. The pop helper depends on this to tell an empty payload from an empty queue, and it
// takes ownership of the string.
void copy_out(void **out, const void *payload, size_t length) {
    *out = new std::string(static_cast<const char *>(payload), length);
}

struct RingDeleter {
    void operator()(vq_ringq *q) const { vq_ringq_free(q); }
};
using RingPtr = std::unique_ptr<vq_ringq, RingDeleter>;

int push(vq_ringq *q, const std::string &s) {
    return vq_ringq_push(q, s.data(), s.size(), copy_in);
}

// Pops one record: its payload, or "<empty>" / "<damaged>".
std::string pop(vq_ringq *q) {
    // Both outputs start with values a correct pop must replace, so a pop that returns without
    // setting them fails the checks below.
    void *out = reinterpret_cast<void *>(1);
    size_t length = 99;
    int rc = vq_ringq_pop(q, &out, &length, copy_out);
    if (rc != 0) {
        EXPECT_EQ(out, nullptr);
        return "<damaged>";
    }
    // An empty queue is not an error: the result is 0, with a null pointer and a zero length.
    if (!out) {
        EXPECT_EQ(length, 0u);
        return "<empty>";
    }
    std::unique_ptr<std::string> s(static_cast<std::string *>(out));
    EXPECT_EQ(length, s->size());
    return *s;
}

bool all_zero(const char *p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i]) return false;
    return true;
}

}  // namespace

TEST(RingQueue, CreateSetsLimits) {
    // The largest payload is the size less the 4 digits, so 64 gives 60. Sizes below 4 give 0
    // instead of wrapping round. Four digits can express at most 0xFFFF, which caps the payload at
    // 0xFFFB however large the buffer is.
    struct Case {
        size_t size;
        size_t max_payload;
    } cases[] = {{0, 0}, {3, 0}, {4, 0}, {64, 60}, {0x10003, 0xFFFB}, {1000000, 0xFFFB}};
    for (const Case &c : cases) {
        RingPtr q(vq_ringq_create(c.size));
        ASSERT_TRUE(q) << c.size;
        EXPECT_EQ(q->max_payload, c.max_payload) << c.size;
        EXPECT_STREQ(q->length_format, "%04x");
        EXPECT_EQ(q->count, 0u);
        EXPECT_EQ(q->oldest, nullptr);
        EXPECT_EQ(q->write, q->buffer);
        EXPECT_TRUE(all_zero(q->buffer, c.size));
    }
}

TEST(RingQueue, PayloadLimits) {
    // Sizes 3 and 4 both report a payload limit of 0, yet an empty record fits only in 4, because
    // its digits need all four bytes.
    struct Case {
        size_t size;
        size_t payload;
        int rc;
    } cases[] = {
        {64, 60, 0}, {64, 61, 1}, {1000000, 0xFFFB, 0}, {1000000, 0xFFFC, 1}, {3, 0, 1}, {4, 0, 0}, {4, 1, 1},
    };
    for (const Case &c : cases) {
        RingPtr q(vq_ringq_create(c.size));
        ASSERT_TRUE(q);
        std::string payload(c.payload, 'p');
        EXPECT_EQ(push(q.get(), payload), c.rc) << c.size << "/" << c.payload;
        EXPECT_EQ(q->count, c.rc == 0 ? 1u : 0u);
        if (c.rc == 0) {
            EXPECT_EQ(pop(q.get()), payload);
        }
    }
    RingPtr q(vq_ringq_create(1000000));
    ASSERT_EQ(push(q.get(), std::string(0xFFFB, 'z')), 0);
    // The payload of 0xFFFB plus 4 makes 0xFFFF, the largest length the digits can hold.
    EXPECT_EQ(std::string(q->buffer, 4), "ffff");
    EXPECT_EQ(vq_ringq_push(nullptr, "a", 1, copy_in), 1);
    EXPECT_EQ(vq_ringq_push(q.get(), "a", 1, nullptr), 1);
}

TEST(RingQueue, RecordFormat) {
    RingPtr q(vq_ringq_create(128));
    ASSERT_EQ(push(q.get(), std::string(26, 'r')), 0);  // total 30
    EXPECT_EQ(std::string(q->buffer, 4), "001e");
    // An empty payload still takes 4 bytes. It starts at offset 30, right after the first record
    // (26 + 4 = 0x1e), which leaves write at 34.
    ASSERT_EQ(push(q.get(), ""), 0);
    EXPECT_EQ(std::string(q->buffer + 30, 4), "0004");
    EXPECT_EQ(q->write, q->buffer + 34);
    EXPECT_EQ(q->count, 2u);
    EXPECT_EQ(pop(q.get()), std::string(26, 'r'));
    // Popping wipes the record's digits as well as its payload.
    EXPECT_TRUE(all_zero(q->buffer, 30));
    EXPECT_EQ(pop(q.get()), "");
    EXPECT_EQ(pop(q.get()), "<empty>");
    EXPECT_TRUE(all_zero(q->buffer, 128));
}

TEST(RingQueue, OverwritesOldestAndWraps) {
    RingPtr q(vq_ringq_create(64));
    std::string p1(20, '1'), p2(20, '2'), p3(20, '3');
    ASSERT_EQ(push(q.get(), p1), 0);
    ASSERT_EQ(push(q.get(), p2), 0);
    // Two records of 24 bytes end at 48, leaving 16 bytes. The third also needs 24 and is not
    // split, so it goes to offset 0 and p1 is dropped to make room.
    EXPECT_EQ(q->write, q->buffer + 48);
    ASSERT_EQ(push(q.get(), p3), 0);
    EXPECT_EQ(q->count, 2u);
    EXPECT_EQ(q->oldest, q->buffer + 24);
    // Here write equals oldest although two records are stored, so comparing the pointers cannot
    // tell whether the queue is empty; count can.
    EXPECT_EQ(q->write, q->buffer + 24);
    EXPECT_TRUE(all_zero(q->buffer + 48, 16));
    EXPECT_EQ(pop(q.get()), p2);
    EXPECT_EQ(pop(q.get()), p3);
    EXPECT_EQ(pop(q.get()), "<empty>");
    EXPECT_EQ(q->count, 0u);
}

TEST(RingQueue, PopWithoutOutputsStillConsumes) {
    RingPtr q(vq_ringq_create(64));
    ASSERT_EQ(push(q.get(), "abc"), 0);
    ASSERT_EQ(push(q.get(), "de"), 0);
    size_t length = 0;
    // The length is reported even when the payload is not wanted, and the record is consumed all
    // the same.
    EXPECT_EQ(vq_ringq_pop(q.get(), nullptr, &length, copy_out), 0);
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(vq_ringq_pop(q.get(), nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(q->count, 0u);
    EXPECT_EQ(pop(q.get()), "<empty>");
    // Starts non-null to show that a failing pop on a null queue still clears the output.
    void *out = &length;
    EXPECT_EQ(vq_ringq_pop(nullptr, &out, nullptr, copy_out), 1);
    EXPECT_EQ(out, nullptr);
}

// Every kind of damage is reported once; the queue is emptied and works again.
TEST(RingQueue, DamagedRecordIsReportedAndQueueRecovers) {
    // The intact digits are "0018", for 24 bytes. A length must be at least 4, and 0x41 is 65, one
    // more than the buffer size.
    struct Case {
        const char *what;
        size_t offset;  // within the oldest record
        const char *bytes;
    } cases[] = {
        {"zero length", 0, "0000"},  {"not hexadecimal", 0, "00g8"}, {"below the digits", 0, "0003"},
        {"past the end", 0, "0041"}, {"half zeroed", 2, "\0\0"},
    };
    for (const Case &c : cases) {
        for (bool via_pop : {true, false}) {
            RingPtr q(vq_ringq_create(64));
            ASSERT_EQ(push(q.get(), std::string(20, 'a')), 0);
            ASSERT_EQ(push(q.get(), std::string(20, 'b')), 0);
            // The half zeroed case begins with a zero byte, so strlen gives 0 and the fallback
            // copies its 2 bytes, turning "0018" into "00" and two zero bytes.
            memcpy(q->buffer + c.offset, c.bytes, strlen(c.bytes) ? strlen(c.bytes) : 2);
            if (via_pop) {
                EXPECT_EQ(pop(q.get()), "<damaged>") << c.what;
            } else {
                // The third record must drop the damaged oldest one.
                EXPECT_EQ(push(q.get(), std::string(20, 'c')), 1) << c.what;
            }
            // The failed push does not store its own record either: the intact second record and
            // the new one are both gone.
            EXPECT_EQ(q->count, 0u) << c.what;
            EXPECT_EQ(q->oldest, nullptr);
            EXPECT_TRUE(all_zero(q->buffer, 64));
            EXPECT_EQ(pop(q.get()), "<empty>");
            ASSERT_EQ(push(q.get(), "again"), 0) << c.what;
            EXPECT_EQ(pop(q.get()), "again");
        }
    }
}

TEST(RingQueue, ClearEmptiesTheQueue) {
    RingPtr q(vq_ringq_create(32));
    ASSERT_EQ(push(q.get(), "one"), 0);
    ASSERT_EQ(push(q.get(), "two"), 0);
    vq_ringq_clear(q.get());
    EXPECT_EQ(q->count, 0u);
    EXPECT_EQ(q->write, q->buffer);
    EXPECT_TRUE(all_zero(q->buffer, 32));
    EXPECT_EQ(pop(q.get()), "<empty>");
    vq_ringq_clear(nullptr);
    vq_ringq_free(nullptr);
}

// The queue always holds the newest records, contiguous in push order, and pops them in order.
TEST(RingQueue, RandomTrafficKeepsANewestSuffix) {
    // The fixed seed makes each run repeat the same traffic.
    std::mt19937 rng(11);
    for (size_t size : {37u, 100u, 1000u}) {
        RingPtr q(vq_ringq_create(size));
        std::deque<std::string> model;  // every record pushed and not yet popped or dropped
        unsigned next_id = 0;
        for (int step = 0; step < 20000; ++step) {
            // About two steps in three push, so the queue keeps filling up and has to drop
            // records.
            if (rng() % 3) {
                // Lengths start at 6 so that the id, at most five digits here, is not cut off and
                // payloads stay distinct. For size 37 the longest is 17, or 21 with its digits, so
                // a push always fits.
                size_t length = 6 + rng() % (size / 3);
                std::string payload = std::to_string(next_id++);
                payload.resize(length, static_cast<char>('a' + payload.size() % 26));
                ASSERT_EQ(push(q.get(), payload), 0);
                model.push_back(payload);
            } else {
                std::string got = pop(q.get());
                if (model.empty()) {
                    ASSERT_EQ(got, "<empty>");
                } else {
                    ASSERT_EQ(got, model.front());
                    model.pop_front();
                }
            }
            // Dropped records are always the oldest ones.
            ASSERT_LE(q->count, model.size());
            while (model.size() > q->count) model.pop_front();
        }
        // Saved first because count falls with each pop.
        size_t left = q->count;
        for (size_t i = 0; i < left; ++i) {
            ASSERT_EQ(pop(q.get()), model.front());
            model.pop_front();
        }
        EXPECT_EQ(pop(q.get()), "<empty>");
        EXPECT_TRUE(all_zero(q->buffer, size));
    }
}
