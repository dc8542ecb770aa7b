/*
 * Exercises the C-style records that one mail analysis works with: the envelope, the signature,
 * the category order and the analysis record itself. Most checks concern ownership: inputs are
 * changed after a call to show what was copied, and owned parts are planted so that the leak
 * checker can judge the free. Analysis tests start from a record filled with garbage before init,
 * then fill it, free it and sometimes take it back through pinnix_analysis_new. That last path
 * depends on one kept record per thread, so state can pass from one test to the next and a test
 * that checks reuse must first empty that slot.
 */
#include "analysis/pinnix_analysis.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "analysis/pinnix_frontend.h"
#include "analysis/pinnix_index.h"
#include "analysis/pinnix_instance.h"

namespace {

// Copies exactly len bytes, so the comparison covers the length as well as the text. A null
// pointer becomes a visible marker, so a missing text shows up as a failed comparison instead of a
// crash.
std::string str(const vq_string *s) {
    return s ? std::string(s->data, s->len) : std::string("<null>");
}

// The record itself comes from malloc and is handed over to pinnix_analysis_free, which may keep
// it for a later pinnix_analysis_new on the same thread.
pinnix_analysis *new_analysis() {
    pinnix_analysis *a = static_cast<pinnix_analysis *>(malloc(sizeof(pinnix_analysis)));
    memset(static_cast<void *>(a), 0xA5, sizeof(pinnix_analysis));  // init must not rely on a cleared record
    EXPECT_TRUE(pinnix_analysis_init(a));
    return a;
}

// ---- Envelope ----

TEST(Envelope, TextSettersAndGetters) {
    using Setter = bool (*)(pinnix_envelope *, const vq_string *);
    using Getter = const vq_string *(*)(const pinnix_envelope *);
    // Pairs each setter with its getter so that one sequence of checks runs over all four text
    // fields.
    struct Field {
        const char *name;
        Setter set;
        Getter get;
    };
    const Field fields[] = {
        {"host", pinnix_envelope_set_host, pinnix_envelope_host},
        {"helo", pinnix_envelope_set_helo, pinnix_envelope_helo},
        {"local host", pinnix_envelope_set_local_host, pinnix_envelope_local_host},
        {"from", pinnix_envelope_set_from, pinnix_envelope_from},
    };
    pinnix_envelope *env = pinnix_envelope_new();
    ASSERT_NE(env, nullptr);
    for (const Field &f : fields) {
        SCOPED_TRACE(f.name);
        // The envelope is shared by all rounds and every round leaves its field set. A setter that
        // also wrote to a field later in the table would therefore fail here when that field's
        // turn comes.
        EXPECT_EQ(f.get(env), nullptr);
        char buffer[] = "mx.example.org";
        vq_string text{buffer, 14};
        EXPECT_TRUE(f.set(env, &text));
        // Overwrites the caller's bytes after the set. If the envelope held only the view, the
        // getter would now return fourteen x characters.
        memset(buffer, 'x', 14);
        EXPECT_EQ(str(f.get(env)), "mx.example.org");
        // Index 14 is one past the text, so the stored copy carries a terminator that its length
        // does not count.
        EXPECT_EQ(f.get(env)->data[14], '\0');
        // An empty view gives an empty text, not a missing one.
        vq_string empty{"", 0};
        EXPECT_TRUE(f.set(env, &empty));
        ASSERT_NE(f.get(env), nullptr);
        EXPECT_EQ(f.get(env)->len, 0u);
        // Null data with length 0 still counts as an empty text. Only a null view pointer, as in
        // the set further down, clears the field back to null.
        vq_string none{nullptr, 0};
        EXPECT_TRUE(f.set(env, &none));
        ASSERT_NE(f.get(env), nullptr);
        EXPECT_EQ(f.get(env)->len, 0u);
        EXPECT_TRUE(f.set(env, nullptr));
        EXPECT_EQ(f.get(env), nullptr);
        // A broken view fails and leaves the field cleared.
        EXPECT_TRUE(f.set(env, &text));
        // Null data with a non-zero length cannot be copied. The field was set just before, so the
        // null getter shows that the old text is dropped on failure, not kept.
        vq_string broken{nullptr, 5};
        EXPECT_FALSE(f.set(env, &broken));
        EXPECT_EQ(f.get(env), nullptr);
        EXPECT_FALSE(f.set(nullptr, &text));
        EXPECT_EQ(f.get(nullptr), nullptr);
        EXPECT_TRUE(f.set(env, &text));  // left set for the free below
    }
    pinnix_envelope_free(env);
    pinnix_envelope_free(nullptr);
}

TEST(Envelope, AddressIsStoredUnchanged) {
    pinnix_envelope *env = pinnix_envelope_new();
    EXPECT_EQ(pinnix_envelope_ip(env), nullptr);
    vq_ip mapped;
    vq_string text{"::ffff:192.0.2.1", 16};
    ASSERT_TRUE(vq_ip_parse(&text, &mapped));
    ASSERT_EQ(mapped.kind, VQ_IP_V6);
    EXPECT_TRUE(pinnix_envelope_set_ip(env, &mapped));
    ASSERT_NE(pinnix_envelope_ip(env), nullptr);
    EXPECT_EQ(pinnix_envelope_ip(env)->kind, VQ_IP_V6);
    EXPECT_EQ(memcmp(pinnix_envelope_ip(env)->v6, mapped.v6, 16), 0);
    vq_ip v4;
    // The first octet sits in the top byte: C0, 00, 02, 01 is 192.0.2.1. Setting it over the
    // mapped address also shows that the kind is replaced along with the value.
    vq_ip_set_v4(&v4, 0xC0000201);
    EXPECT_TRUE(pinnix_envelope_set_ip(env, &v4));
    EXPECT_EQ(pinnix_envelope_ip(env)->v4, 0xC0000201u);
    EXPECT_TRUE(pinnix_envelope_set_ip(env, nullptr));
    EXPECT_EQ(pinnix_envelope_ip(env), nullptr);
    EXPECT_FALSE(pinnix_envelope_set_ip(nullptr, &v4));
    EXPECT_EQ(pinnix_envelope_ip(nullptr), nullptr);
    pinnix_envelope_free(env);
}

TEST(Envelope, RecipientsAreCopied) {
    pinnix_envelope *env = pinnix_envelope_new();
    // Unlike the text fields, unset recipients read as an empty list, not as null. Null comes back
    // only for a null envelope.
    ASSERT_NE(pinnix_envelope_recipients(env), nullptr);
    EXPECT_EQ(pinnix_envelope_recipients(env)->count, 0u);
    EXPECT_EQ(pinnix_envelope_recipients(nullptr), nullptr);
    char a[] = "a@example.org", b[] = "b@example.org";
    vq_string items[] = {{a, strlen(a)}, {b, strlen(b)}};
    vq_string_list list{items, 2};
    EXPECT_TRUE(pinnix_envelope_set_recipients(env, &list));
    // Changes the caller's text after the set: the stored list must still start with a, and the
    // second set below must pick up the z.
    a[0] = 'z';
    const vq_string_list *got = pinnix_envelope_recipients(env);
    ASSERT_EQ(got->count, 2u);
    EXPECT_EQ(str(&got->items[0]), "a@example.org");
    EXPECT_EQ(str(&got->items[1]), "b@example.org");
    EXPECT_NE(got->items[0].data, a);
    EXPECT_TRUE(pinnix_envelope_set_recipients(env, &list));  // replaces the old copy
    EXPECT_EQ(str(&pinnix_envelope_recipients(env)->items[0]), "z@example.org");
    // One broken item fails the whole call. The two recipients stored before are gone afterwards,
    // so a failed set leaves an empty list, not the old one.
    vq_string bad[] = {{nullptr, 3}};
    vq_string_list broken{bad, 1};
    EXPECT_FALSE(pinnix_envelope_set_recipients(env, &broken));
    EXPECT_EQ(pinnix_envelope_recipients(env)->count, 0u);
    EXPECT_TRUE(pinnix_envelope_set_recipients(env, &list));
    EXPECT_TRUE(pinnix_envelope_set_recipients(env, nullptr));
    EXPECT_EQ(pinnix_envelope_recipients(env)->count, 0u);
    EXPECT_FALSE(pinnix_envelope_set_recipients(nullptr, &list));
    // Leaves a list in place so that the free has recipients to release.
    EXPECT_TRUE(pinnix_envelope_set_recipients(env, &list));
    pinnix_envelope_free(env);
}

// ---- Signatures ----

TEST(Signature, Initialisers) {
    pinnix_signature s;
    // Fills the record with non-zero bytes, so a field the initialiser skips would fail the zero
    // checks below.
    memset(&s, 0xFF, sizeof s);
    vq_string hash{"HASH", 4}, source{"src", 3};
    pinnix_signature_init(&s, 10, &hash, &source, nullptr);
    EXPECT_EQ(s.engine, 10u);
    // Equal data pointers mean the signature borrows the text. The caller's bytes must outlive the
    // signature.
    EXPECT_EQ(s.hash.data, hash.data);
    EXPECT_EQ(s.source.data, source.data);
    EXPECT_EQ(s.extra.data, nullptr);
    EXPECT_EQ(s.extra.len, 0u);
    EXPECT_EQ(s.capture.len, 0u);
    EXPECT_EQ(s.count, 0u);
    EXPECT_EQ(s.silent, 0);
    EXPECT_EQ(s.error, 0);
    EXPECT_EQ(s.verdict, nullptr);

    // Runs on the already filled record, so old values must be replaced: source had length 3 and
    // must drop to 0 for the null text.
    pinnix_signature_init_texts(&s, 21, "abc", nullptr, "17");
    EXPECT_EQ(str(&s.hash), "abc");
    EXPECT_EQ(s.source.len, 0u);
    EXPECT_EQ(str(&s.extra), "17");

    // Mixed form: the hash is a C string while the source is a view, whose data pointer is again
    // borrowed.
    pinnix_signature_init_hash_text(&s, 8, "h", &source, nullptr);
    EXPECT_EQ(str(&s.hash), "h");
    EXPECT_EQ(s.source.data, source.data);
    EXPECT_EQ(s.extra.len, 0u);
    pinnix_signature_init(nullptr, 1, nullptr, nullptr, nullptr);
}

// ---- Categories ----

TEST(Categories, Compare) {
    auto cat = [](uint32_t rank, uint32_t number) {
        pinnix_category_desc c{};
        c.rank = rank;
        c.number = number;
        return c;
    };
    struct Case {
        pinnix_category_desc a, b;
        int sign;
    };
    // The last row guards against comparing by subtraction: in 32 bits, 0 minus 0xFFFFFFFF wraps
    // to 1, which would put the greater number second.
    const Case cases[] = {
        {cat(0, 5), cat(0, 7), 1},                               // equal ranks: the greater number first
        {cat(0, 7), cat(0, 5), -1}, {cat(2, 1), cat(1, 9), -1},  // the greater rank first
        {cat(1, 9), cat(2, 1), 1},  {cat(3, 4), cat(3, 4), 0},  {cat(0, 0xFFFFFFFF), cat(0, 0), -1},
    };
    for (const Case &c : cases) {
        int r = pinnix_category_compare(&c.a, &c.b);
        // Reduces the result to -1, 0 or 1, since the comparison promises a sign and not a certain
        // magnitude.
        EXPECT_EQ((r > 0) - (r < 0), c.sign)
            << c.a.rank << "/" << c.a.number << " vs " << c.b.rank << "/" << c.b.number;
    }
    pinnix_category_desc x = cat(0, 1);
    // A null category sorts after a real one, and two nulls are equal, which keeps the order
    // consistent.
    EXPECT_LT(pinnix_category_compare(&x, nullptr), 0);
    EXPECT_GT(pinnix_category_compare(nullptr, &x), 0);
    EXPECT_EQ(pinnix_category_compare(nullptr, nullptr), 0);
}

// ---- Analysis ----

TEST(Analysis, InitAndFreeWithoutMimeTree) {
    pinnix_analysis *a = new_analysis();
    EXPECT_EQ(a->content.len, 0u);
    EXPECT_EQ(a->headers.raw.len, 0u);
    EXPECT_EQ(a->headers.headers.items, nullptr);
    EXPECT_EQ(a->body.len, 0u);
    EXPECT_EQ(a->envelope, nullptr);
    EXPECT_EQ(a->mime_root, nullptr);
    EXPECT_EQ(a->mime_tree, nullptr);
    EXPECT_EQ(a->entities, nullptr);
    EXPECT_EQ(a->entity_count, 0u);
    EXPECT_EQ(a->client_ip.kind, VQ_IP_NONE);
    EXPECT_EQ(a->client_signature, nullptr);
    EXPECT_EQ(a->trace_header.len, 0u);
    EXPECT_EQ(a->client_in_bulk_list, 0);
    ASSERT_NE(a->output_data, nullptr);
    EXPECT_EQ(a->output_data->count, 0u);
    ASSERT_NE(a->index, nullptr);
    EXPECT_EQ(a->index->total(true), 0u);
    EXPECT_EQ(a->rule_state, nullptr);
    EXPECT_EQ(a->kept_runs, nullptr);
    EXPECT_EQ(a->verdicts.count, 0u);
    // Capacity starts at 1 and not 0 because the first verdict slot lies inside the record, so one
    // verdict fits before any block is added.
    EXPECT_EQ(a->verdicts.capacity, 1u);
    pinnix_category_view v = pinnix_analysis_content_categories(a);
    EXPECT_EQ(v.count, 0u);
    EXPECT_FALSE(pinnix_analysis_init(nullptr));
    pinnix_analysis_free(a);
    pinnix_analysis_free(nullptr);
}

// Gives the record one of every owned member: a rule-state reference of in, texts, headers,
// output data, entities with kept-run slots, an arena copy, verdicts and the category.
void give_owned_parts(pinnix_analysis *a, pinnix_instance *in, int *category) {
    a->rule_state = pinnix_instance_acquire_state(in);
    a->owned_header_text = static_cast<char *>(malloc(64));
    a->owned_trace_header_text = static_cast<char *>(malloc(64));
    a->headers.headers.items = static_cast<pinnix_header *>(calloc(3, sizeof(pinnix_header)));
    a->headers.headers.count = 3;
    pinnix_kv_data_set(a->output_data, "name", "value", 5);
    // Count and capacity differ on purpose: the published entity count and the kept-run slots must
    // follow the count of 2, not the capacity of 4.
    a->entity_list.items = static_cast<pinnix_entity *>(calloc(4, sizeof(pinnix_entity)));
    a->entity_list.count = 2;
    a->entity_list.capacity = 4;
    // Must come after the list is filled, because it publishes the list's items and count and
    // makes one slot per entity.
    pinnix_analysis_prepare_entities(a);
    vq_string part_number{"1:2", 3}, copy{};
    EXPECT_TRUE(vq_arena_dup_cstr(&a->arena, &part_number, &copy));
    pinnix_signature_disposition d{1, 2, 3, 1};
    // A hundred verdicts force several blocks: 1 + 32 + 64 gives 97, so a third block is needed.
    // ASSERT_NE returns from the function on failure, which is why this helper has to return void.
    for (int i = 0; i < 100; ++i) ASSERT_NE(pinnix_analysis_keep_disposition(a, &d), nullptr);
    // The int only lends a unique address. The tests compare the pointer and read nothing through
    // it, so no real category is needed.
    pinnix_analysis_index_add_category(a->index, reinterpret_cast<pinnix_content_category *>(category));
}

TEST(Analysis, OwnedPartsAreFreed) {
    // Under the leak checker: every owned member below must be released by the free.
    pinnix_instance *in = pinnix_instance_new();
    pinnix_analysis *a = new_analysis();
    int category = 0;
    give_owned_parts(a, in, &category);
    EXPECT_EQ(a->entities, a->entity_list.items);
    EXPECT_EQ(a->entity_count, 2u);
    ASSERT_NE(a->kept_runs, nullptr);
    EXPECT_EQ(a->kept_run_count, 2u);
    // Slots start out null, as no run has been stored for either entity.
    EXPECT_EQ(a->kept_runs[0], nullptr);
    EXPECT_EQ(a->verdicts.count, 100u);
    pinnix_category_view v = pinnix_analysis_content_categories(a);
    ASSERT_EQ(v.count, 1u);
    EXPECT_EQ(v.items[0], reinterpret_cast<pinnix_content_category *>(&category));
    // The instance may go first: the analysis holds the state.
    pinnix_instance_free(in);
    pinnix_analysis_free(a);
}

// A freed record serves the thread's next pinnix_analysis_new, holding nothing of what it had:
// the rule state released (the leak checker sees it freed with the instance), no signature,
// category, verdict, output item, entity or owned text left.
TEST(Analysis, KeptRecordComesBackEmpty) {
    // Taking a record first empties the thread's slot. Otherwise a record left by an earlier test
    // could occupy it, and the one freed below would not be the one that comes back.
    pinnix_analysis *hold = pinnix_analysis_new();  // whatever this thread kept before
    pinnix_instance *in = pinnix_instance_new();
    pinnix_analysis *a = new_analysis();
    int category = 0;
    give_owned_parts(a, in, &category);
    // These views point at literals that the record does not own, so the free has to reset them
    // without releasing them.
    a->headers.raw = vq_string{"x", 1};
    a->body = vq_string{"y", 1};
    pinnix_instance_free(in);
    pinnix_analysis_free(a);

    pinnix_analysis *b = pinnix_analysis_new();
    // The same address proves that the record was reused. On a fresh record the checks that follow
    // would say nothing about clearing.
    ASSERT_EQ(b, a);
    EXPECT_EQ(b->rule_state, nullptr);
    EXPECT_EQ(b->owned_header_text, nullptr);
    EXPECT_EQ(b->owned_trace_header_text, nullptr);
    EXPECT_EQ(b->headers.headers.items, nullptr);
    EXPECT_EQ(b->headers.headers.count, 0u);
    EXPECT_EQ(b->headers.raw.len, 0u);
    EXPECT_EQ(b->body.len, 0u);
    EXPECT_EQ(b->entities, nullptr);
    EXPECT_EQ(b->entity_count, 0u);
    EXPECT_EQ(b->entity_list.count, 0u);
    EXPECT_EQ(b->kept_runs, nullptr);
    EXPECT_EQ(b->verdicts.count, 0u);
    EXPECT_EQ(b->verdicts.block_count, 0u);
    ASSERT_NE(b->output_data, nullptr);
    EXPECT_EQ(b->output_data->count, 0u);
    ASSERT_NE(b->index, nullptr);
    EXPECT_EQ(b->index->total(true), 0u);
    EXPECT_EQ(pinnix_analysis_content_categories(b).count, 0u);
    EXPECT_EQ(b->client_ip.kind, VQ_IP_NONE);
    EXPECT_EQ(b->verdicts.capacity, 1u);
    // A record whose output data the caller took gets a new empty list.
    pinnix_kv_data *taken = pinnix_analysis_take_output_data(b);
    pinnix_analysis_free(b);
    pinnix_analysis *c = pinnix_analysis_new();
    ASSERT_EQ(c, b);
    ASSERT_NE(c->output_data, nullptr);
    // The taken list is still alive here, so the new one cannot happen to reuse its address. That
    // is why it is freed only after this check.
    EXPECT_NE(c->output_data, taken);
    EXPECT_EQ(c->output_data->count, 0u);
    pinnix_kv_data_free(taken);
    // Only one record is kept: a second free frees.
    pinnix_analysis_free(c);
    // The slot already holds c, so this second free really releases its record. The next
    // pinnix_analysis_new must then return c.
    pinnix_analysis_free(hold);
    EXPECT_EQ(pinnix_analysis_new(), c);
    pinnix_analysis_free(c);
}

// Outside experimental mode no run is kept: the entities are published, no slot is made, and
// slots of an earlier prepare are freed.
TEST(Analysis, EntitiesWithoutKeptRuns) {
    pinnix_analysis *a = new_analysis();
    a->entity_list.items = static_cast<pinnix_entity *>(calloc(3, sizeof(pinnix_entity)));
    a->entity_list.count = 3;
    a->entity_list.capacity = 3;
    pinnix_analysis_prepare_entities(a);
    // Slots must exist before the second call, or the null check after it would prove nothing. It
    // also shows that the second argument defaults to making them.
    ASSERT_NE(a->kept_runs, nullptr);
    pinnix_analysis_prepare_entities(a, false);
    EXPECT_EQ(a->entities, a->entity_list.items);
    EXPECT_EQ(a->entity_count, 3u);
    EXPECT_EQ(a->kept_runs, nullptr);
    EXPECT_EQ(a->kept_run_count, 0u);
    pinnix_analysis_free(a);
}

TEST(Analysis, NoEntitiesMakesNoKeptRuns) {
    pinnix_analysis *a = new_analysis();
    pinnix_analysis_prepare_entities(a);
    EXPECT_EQ(a->entities, nullptr);
    EXPECT_EQ(a->kept_runs, nullptr);
    EXPECT_EQ(a->kept_run_count, 0u);
    // A null record is accepted and ignored, so the check is only that the call returns.
    pinnix_analysis_prepare_entities(nullptr);
    pinnix_analysis_free(a);
}

TEST(Analysis, OutputDataTakenOnce) {
    pinnix_analysis *a = new_analysis();
    // Ownership moves to the caller and the record is left without a list, so a second take gives
    // null and the later free has to cope with that.
    pinnix_kv_data *data = pinnix_analysis_take_output_data(a);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(pinnix_analysis_take_output_data(a), nullptr);
    EXPECT_EQ(pinnix_analysis_take_output_data(nullptr), nullptr);
    pinnix_analysis_free(a);
    // Still ours after the analysis is gone.
    EXPECT_EQ(pinnix_kv_data_set(data, "k", "v", 1), 0);
    pinnix_kv_data_free(data);
}

TEST(Analysis, VerdictCopiesNeverMove) {
    pinnix_analysis *a = new_analysis();
    std::vector<pinnix_signature_disposition *> copies;
    for (uint32_t i = 0; i < 5000; ++i) {
        // The members get different values for each i, so a swapped member or a copy from the
        // wrong slot shows up in the final loop.
        pinnix_signature_disposition d{i, i + 1, i + 2, static_cast<uint8_t>(i & 1)};
        pinnix_signature_disposition *c = pinnix_analysis_keep_disposition(a, &d);
        ASSERT_NE(c, nullptr);
        EXPECT_NE(c, &d);
        copies.push_back(c);
    }
    EXPECT_EQ(a->verdicts.count, 5000u);
    EXPECT_EQ(copies[0], &a->verdicts.first);
    // 1 inline, then 32, 64, 128, ...: capacity 1 + 32 * (2^8 - 1) after eight blocks.
    EXPECT_EQ(a->verdicts.block_count, 8u);
    // Seven blocks would hold 1 + 32 * 127 = 4065, too few for 5000. The eighth raises the
    // capacity to 8161.
    EXPECT_EQ(a->verdicts.capacity, 1u + 32u * 255u);
    // Reads through the pointers only after all growth is done. Growing by adding blocks keeps
    // them valid, while moving the verdicts to a larger array would leave the early ones dangling.
    for (uint32_t i = 0; i < 5000; ++i) {
        EXPECT_EQ(copies[i]->level, i);
        EXPECT_EQ(copies[i]->category, i + 1);
        EXPECT_EQ(copies[i]->value, i + 2);
        EXPECT_EQ(copies[i]->flag, i & 1);
    }
    EXPECT_EQ(pinnix_analysis_keep_disposition(a, nullptr), nullptr);
    EXPECT_EQ(pinnix_analysis_keep_disposition(nullptr, copies[0]), nullptr);
    pinnix_analysis_free(a);
}

}  // namespace
