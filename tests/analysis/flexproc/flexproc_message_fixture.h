#pragma once
// For the operator tests: the environment holding the file-type database for the whole
// program, and a parsed message (header block, MIME tree, entities) with a sequence list
// evaluated over one of its entities.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "analysis/flexproc/flexproc_eval.h"
#include "analysis/flexproc/flexproc_ops.h"
#include "analysis/flexproc/flexproc_state.h"
#include "analysis/pinnix_filetype.h"
#include "analysis/pinnix_mime_tree.h"
#include "foundation/vq_arena.h"
#include "tests/test_support.h"

class FlexprocFiletypeEnvironment : public ::testing::Environment {
  public:
    void SetUp() override { ASSERT_EQ(flexproc_magic_acquire(), 0); }
    void TearDown() override { flexproc_magic_release(); }
};

inline std::string fx_str(const vq_string &s) {
    return tarvik_test::str(s);
}

inline vq_string fx_view(const std::string &s) {
    return tarvik_test::view(s);
}

// A test step patched into a parsed sequence: makes the content an owned, unshared copy, so the
// next step writes in place.
inline bool fx_op_copy(flexproc_item *, flexproc_ctx *ctx, const void *) {
    return flexproc_ctx_writable_all(ctx) != nullptr;
}
inline const flexproc_operator fx_copy = {"copy", 4, fx_op_copy, nullptr, nullptr};

inline mime_parse_params fx_builtin_params() {
    return tarvik_test::builtin_params();
}

class FlexprocMessageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        vq_arena_init(&arena);
        params = fx_builtin_params();
        ASSERT_EQ(flexproc_state_new(&state), FLEXPROC_OK);
    }
    void TearDown() override {
        if (run) flexproc_entity_run_free(run);
        flexproc_state_free(state);
        pinnix_mime_tree_free(tree);
        free(block.headers.items);
        free(entities.items);
        vq_arena_free(&arena);
    }

    // Parses the sequence list; a refusal fails the test with its message and line.
    void load(const std::string &text) {
        const char *message = nullptr;
        uint64_t number = 0;
        ASSERT_EQ(flexproc_state_parse(state, text.data(), text.size(), &message, &number, nullptr),
                  FLEXPROC_OK)
            << (message ? message : "") << " at " << number;
    }

    // The message of a refused list ("" when it was accepted).
    std::string refusal(const std::string &text) {
        const char *message = nullptr;
        uint64_t number = 0;
        int r = flexproc_state_parse(state, text.data(), text.size(), &message, &number, nullptr);
        if (r == FLEXPROC_OK) return "";
        return message ? message : "(result " + std::to_string(r) + ")";
    }

    void message(const std::string &text) {
        pinnix_mime_tree_free(tree);
        tree = nullptr;
        free(block.headers.items);
        block = pinnix_header_block{};
        free(entities.items);
        entities = pinnix_entity_list{};
        raw = text;
        vq_string all{raw.data(), raw.size()};
        pinnix_header_list list;
        pinnix_header_list_init(&list);
        vq_string rawblock;
        const char *end = nullptr;
        ASSERT_TRUE(pinnix_header_block_parse(&all, &params, &list, &rawblock, &end));
        pinnix_header_block_take(&block, &rawblock, &list);
        body = vq_string{end, static_cast<size_t>(raw.data() + raw.size() - end)};
        ASSERT_TRUE(pinnix_mime_parse(&block, &body, &params, &tree));
        ASSERT_TRUE(pinnix_entities_build(&entities, &arena, &block, pinnix_mime_tree_root(tree)));
    }

    pinnix_entity *entity(uint64_t index) {
        EXPECT_LT(index, entities.count);
        return index < entities.count ? &entities.items[index] : nullptr;
    }

    // A run over entity index of the parsed message.
    void on(uint64_t index) {
        if (run) flexproc_entity_run_free(run);
        run = nullptr;
        pinnix_entity *e = entity(index);
        ASSERT_NE(e, nullptr);
        ASSERT_EQ(flexproc_entity_run_create(state, e, nullptr, nullptr, 0, &params, &run), 0);
    }

    // A run over a stand-alone entity: an artifact holding text (kind raw content).
    void on_text(const std::string &text, const char *name = "preamble") {
        own_text = text;
        lone = pinnix_entity{};
        lone.kind = PINNIX_ENTITY_ARTIFACT;
        lone.content = vq_string{own_text.data(), own_text.size()};
        lone.data.artifact.name = vq_string{name, strlen(name)};
        if (run) flexproc_entity_run_free(run);
        run = nullptr;
        ASSERT_EQ(flexproc_entity_run_create(state, &lone, nullptr, nullptr, 0, &params, &run), 0);
    }

    // A run over a header block alone (the message's header entity).
    void on_headers(const std::string &text) {
        message(text + "\nbody\n");
        on(0);
    }

    flexproc_sequence *seq(const char *name) {
        vq_string n;
        vq_string_from_cstr(&n, name);
        flexproc_sequence *s = flexproc_state_find_sequence(state, &n);
        EXPECT_NE(s, nullptr) << name;
        return s;
    }

    std::vector<pinnix_object *> objects(const char *name) {
        pinnix_object *const *items = nullptr;
        uint64_t count = 0;
        EXPECT_TRUE(flexproc_sequence_evaluate(run, seq(name), &items, &count)) << name;
        return std::vector<pinnix_object *>(items, items + count);
    }

    bool evaluates(const char *name) {
        pinnix_object *const *items = nullptr;
        uint64_t count = 0;
        return flexproc_sequence_evaluate(run, seq(name), &items, &count);
    }

    std::vector<std::string> contents(const char *name) {
        std::vector<std::string> out;
        for (pinnix_object *o : objects(name)) out.push_back(fx_str(o->content));
        return out;
    }

    // The content of the only object of the sequence ("<none>" or "<many>" otherwise).
    std::string only(const char *name) {
        std::vector<std::string> c = contents(name);
        if (c.empty()) return "<none>";
        if (c.size() > 1) return "<many>";
        return c[0];
    }

    pinnix_object *root() { return &run->root; }

    flexproc_state *state = nullptr;
    mime_parse_params params{};
    std::string raw;
    std::string own_text;
    pinnix_entity lone{};
    pinnix_header_block block{};
    vq_string body{};
    pinnix_mime_tree *tree = nullptr;
    pinnix_entity_list entities{};
    vq_arena arena{};
    flexproc_entity_run *run = nullptr;
};
