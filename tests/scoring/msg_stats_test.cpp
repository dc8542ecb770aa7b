/*
 * Checks the life of a stats record and of the hit arrays it holds, with no engine running.
 * Records are initialised, filled by hand or through the append and fill functions, read back and
 * freed, so ownership matters as much as values: what a test puts into a record's owned members
 * goes away with msgstats_free. Hits are made in two steps, an append that returns a zeroed slot
 * and a fill that copies cut texts into it. An append may move the array, so a hit pointer is good
 * only until the next one.
 */
#include "scoring/msg_stats.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "analysis/pinnix_context.h"
#include "analysis/pinnix_kv_data.h"
#include "foundation/vq_strbuf.h"
#include "tests/test_support.h"

using tarvik_test::view;

namespace {

TEST(MsgStats, InitWithoutMaskSetsEveryBitAndMakesOwnedMembers) {
    VQ_Tarv_MsgStats r;
    // Fills the record with garbage first, so a field that init forgets shows up as 0xAB bytes
    // instead of passing as zero by luck.
    memset(&r, 0xAB, sizeof r);
    msgstats_init(&r, nullptr, 5, nullptr);
    EXPECT_EQ(r.engine_mask, ~uint64_t{0});
    EXPECT_EQ(r.options, 5u);
    EXPECT_EQ(r.mode, 0u);
    EXPECT_EQ(r.score, 0u);
    EXPECT_EQ(r.scored_hits, nullptr);
    EXPECT_EQ(r.cc_full_names.count, 0u);
    // The owned members exist from the start, empty but not null, even when no context set is
    // given.
    ASSERT_NE(r.sender_ip_text, nullptr);
    ASSERT_NE(r.sender_ip_signature, nullptr);
    EXPECT_EQ(r.sender_ip_text->len, 0u);
    ASSERT_NE(r.context_set, nullptr);
    EXPECT_EQ(r.context_set->count, 0u);
    msgstats_free(&r);
}

// The names go in as beta, alpha and are read back with alpha first, so the order in the record is
// sorted and not that of insertion.
TEST(MsgStats, InitCopiesMaskAndContextSet) {
    pinnix_context_set *set = pinnix_context_set_new();
    ASSERT_NE(set, nullptr);
    std::string a = "beta", b = "alpha";
    vq_string va = view(a), vb = view(b);
    ASSERT_TRUE(pinnix_context_set_add(set, &va));
    ASSERT_TRUE(pinnix_context_set_add(set, &vb));
    uint64_t mask = 0x80;
    VQ_Tarv_MsgStats r;
    msgstats_init(&r, &mask, 0, set);
    // Freed before any check on purpose: a record that merely kept the pointer would read released
    // memory below.
    pinnix_context_set_free(set);  // the record keeps its own copy
    EXPECT_EQ(r.engine_mask, 0x80u);
    ASSERT_NE(r.context_set, nullptr);
    ASSERT_EQ(r.context_set->count, 2u);
    EXPECT_EQ(std::string(r.context_set->items[0].data, r.context_set->items[0].len), "alpha");
    msgstats_free(&r);
}

TEST(MsgStats, AnyWhitelistHitLooksAtEveryEntryNumber) {
    // Pointers to members let one loop set each entry number alone. A new entry field has to be
    // added here, or nothing tests that the function looks at it.
    uint32_t VQ_Tarv_MsgStats::*fields[] = {
        &VQ_Tarv_MsgStats::wl_header_entry,    &VQ_Tarv_MsgStats::wl_host_entry,
        &VQ_Tarv_MsgStats::wl_envelope_entry,  &VQ_Tarv_MsgStats::wl_body_entry,
        &VQ_Tarv_MsgStats::awl_header_entry,   &VQ_Tarv_MsgStats::awl_host_entry,
        &VQ_Tarv_MsgStats::awl_envelope_entry, &VQ_Tarv_MsgStats::awl_body_entry};
    VQ_Tarv_MsgStats r;
    msgstats_init(&r, nullptr, 0, nullptr);
    EXPECT_EQ(msgstats_any_whitelist_hit(&r), 0u);
    r.wl_header_hits = 3;  // counters alone are not entries
    EXPECT_EQ(msgstats_any_whitelist_hit(&r), 0u);
    for (auto field : fields) {
        r.*field = 2;
        EXPECT_EQ(msgstats_any_whitelist_hit(&r), 1u);
        // Reset before the next round, so that each hit is owed to a single field.
        r.*field = 0;
    }
    EXPECT_EQ(msgstats_any_whitelist_hit(nullptr), 0u);
    msgstats_free(&r);
}

// Each text is cut to its buffer less one byte for the terminator: 40 characters of name become
// 31, and 300 of text or source become 255. source_length keeps the uncut 300, so a reader can
// tell that the source was shortened.
TEST(MsgStats, HitFillCutsTextsAndKeepsTheFullSourceLength) {
    VQ_Tarv_MsgStats r;
    msgstats_init(&r, nullptr, 0, nullptr);
    std::string name(40, 'n'), text(300, 't'), source(300, 's');
    vq_string vn = view(name), vt = view(text), vs = view(source);
    msgstats_hit *hit = msgstats_hit_append(&r.scored_hits, &r.scored_hit_count);
    ASSERT_NE(hit, nullptr);
    msgstats_hit_fill(hit, 22, &vn, 77, &vt, &vs, 7, 9);
    EXPECT_EQ(r.scored_hit_count, 1u);
    EXPECT_EQ(std::string(hit->name), std::string(31, 'n'));
    EXPECT_EQ(std::string(hit->text), std::string(255, 't'));
    EXPECT_EQ(std::string(hit->source), std::string(255, 's'));
    EXPECT_EQ(hit->source_length, 300u);
    EXPECT_EQ(hit->type, 22u);
    EXPECT_EQ(hit->score, 77u);
    EXPECT_EQ(hit->category, 7u);
    EXPECT_EQ(hit->subcategory, 9u);

    // No source: empty text and length 0; a fresh hit reads zero everywhere else.
    msgstats_hit *bare = msgstats_hit_append(&r.scored_hits, &r.scored_hit_count);
    ASSERT_NE(bare, nullptr);
    msgstats_hit_fill(bare, 8, &vn, 0, nullptr, nullptr, 0, 0);
    EXPECT_EQ(bare->source_length, 0u);
    EXPECT_EQ(bare->source[0], '\0');
    EXPECT_EQ(bare->text[0], '\0');
    msgstats_free(&r);
}

// Starts from a null array and a zero count, the valid empty state. Each hit is filled before the
// next append, since growth may move the block; the second loop then proves that earlier records
// survived every move.
TEST(MsgStats, HitArrayKeepsEveryRecordAcrossGrowth) {
    msgstats_hit *array = nullptr;
    uint32_t count = 0;
    for (uint32_t i = 0; i < 1000; ++i) {
        msgstats_hit *hit = msgstats_hit_append(&array, &count);
        ASSERT_NE(hit, nullptr);
        EXPECT_EQ(hit->type, 0u);
        EXPECT_EQ(hit->name[0], '\0');
        std::string name = std::to_string(i);
        vq_string vn = view(name);
        msgstats_hit_fill(hit, i, &vn, i % 128, nullptr, nullptr, 0, 0);
    }
    ASSERT_EQ(count, 1000u);
    for (uint32_t i = 0; i < 1000; ++i) {
        EXPECT_EQ(array[i].type, i);
        EXPECT_EQ(std::string(array[i].name), std::to_string(i));
    }
    // A bare array with no record around it is released with plain free; msgstats_free does this
    // for arrays that a record holds.
    free(array);
}

TEST(MsgStats, HitArrayMovesOnlyWhenTheCountReachesAPowerOfTwo) {
    msgstats_hit *array = nullptr;
    uint32_t count = 0;
    int moves = 0;
    msgstats_hit *last = nullptr;
    for (uint32_t i = 0; i < 1000; ++i) {
        ASSERT_NE(msgstats_hit_append(&array, &count), nullptr);
        // The first allocation counts as a move, because last starts as null. Capacities of 8, 16,
        // 32, 64, 128, 256, 512 and 1024 make eight blocks for 1000 hits, and the bound is an
        // upper one since a block may also grow in place.
        if (array != last) ++moves;
        last = array;
    }
    // 8, 16, ..., 1024: at most eight distinct blocks.
    EXPECT_LE(moves, 8);
    free(array);
}

// At UINT32_MAX one more hit would wrap the count to 0, so the append returns null and leaves the
// count as it was. A null array address or count address is refused in the same way.
TEST(MsgStats, AppendRefusesBadArguments) {
    msgstats_hit *array = nullptr;
    uint32_t count = UINT32_MAX;
    EXPECT_EQ(msgstats_hit_append(&array, &count), nullptr);
    EXPECT_EQ(count, UINT32_MAX);
    EXPECT_EQ(msgstats_hit_append(nullptr, &count), nullptr);
    EXPECT_EQ(msgstats_hit_append(&array, nullptr), nullptr);
}

// Gives the record heap data of several kinds and leaves all of it to msgstats_free. The list
// entries are duplicates, because va and vf only view the local strings and could not be freed.
// Afterwards the freed members read null, and both free and the message id getter accept a null
// record.
TEST(MsgStats, FreeReleasesOutputDataThatNoResultTook) {
    VQ_Tarv_MsgStats r;
    msgstats_init(&r, nullptr, 0, nullptr);
    ASSERT_EQ(pinnix_kv_data_new(&r.output_data), 0);
    ASSERT_EQ(pinnix_kv_data_set(r.output_data, "k", "value", 5), 0);
    r.message_id = strdup("<id@x>");
    std::string abbr = "a:b", full = "Alpha Beta";
    vq_string va = view(abbr), vf = view(full), ca{}, cf{};
    ASSERT_TRUE(vq_string_dup_cstr(&va, &ca));
    ASSERT_TRUE(vq_string_dup_cstr(&vf, &cf));
    ASSERT_TRUE(vq_string_list_push(&r.cc_full_abbreviations, &ca));
    ASSERT_TRUE(vq_string_list_push(&r.cc_full_names, &cf));
    EXPECT_STREQ(msgstats_message_id(&r), "<id@x>");
    msgstats_free(&r);  // LeakSanitizer reports anything left behind
    EXPECT_EQ(r.output_data, nullptr);
    EXPECT_EQ(r.message_id, nullptr);
    msgstats_free(nullptr);
    EXPECT_EQ(msgstats_message_id(nullptr), nullptr);
}

}  // namespace
