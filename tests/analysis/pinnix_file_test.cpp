/*
 * Checks how a path is split into views and how a flexproc_entity_run is created, filled and
 * freed. The path tests compare borrowed views into the caller's text. Most run tests build a
 * Fixture, which parses a small multipart message into three entities, then create a run over an
 * entity, add objects, buffers and files to it and free it before the Fixture goes. A run's root
 * object points into the Fixture's data, so the Fixture has to outlive it. Leaks and double frees
 * show up through the sanitizers, not through an EXPECT.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "analysis/flexproc/flexproc_run.h"
#include "analysis/pinnix_mime_tree.h"
#include "tests/test_support.h"

// Stand-in for the sequence-file module: a "state" here is a uint64_t holding the count.
uint64_t flexproc_state_sequence_count(const flexproc_state *state) {
    // The pointer has to come from state_of: the eight bytes behind it are read as the count, so a
    // 3 there gives a run three cells.
    return *reinterpret_cast<const uint64_t *>(state);
}

namespace {

// The result is the address of the caller's own variable, which must outlive the runs that keep
// it.
const flexproc_state *state_of(const uint64_t *count) {
    return reinterpret_cast<const flexproc_state *>(count);
}

// "(null)" for a missing view, else the text in brackets.
std::string shown(const vq_string &s) {
    // A view is missing when data is null, and empty when data is set but len is 0. The path tests
    // depend on telling these two apart.
    if (!s.data) return "(null)";
    return "[" + std::string(s.data, s.len) + "]";
}

// The name follows the last slash or backslash, the extension follows the name's last dot, and the
// directory is what precedes the name, less its trailing separators. So a\b\c.tar.gz gives
// c.tar.gz, gz and a\b, while dir/sub// has no name but the directory dir/sub. A final dot gives
// an empty extension, no dot a missing one; /file has an empty directory, a bare name a missing
// one.
TEST(FilePath, Split) {
    struct Case {
        const char *path, *name, *extension, *directory;
    };
    const Case cases[] = {
        {"report.pdf", "[report.pdf]", "[pdf]", "(null)"},
        {"dir/sub/", "(null)", "(null)", "[dir/sub]"},
        {"dir/sub//", "(null)", "(null)", "[dir/sub]"},
        {"name.", "[name.]", "[]", "(null)"},
        {"/file", "[file]", "(null)", "[]"},
        {"/", "(null)", "(null)", "[]"},
        {"//x.y", "[x.y]", "[y]", "[]"},
        {"a\\b\\c.tar.gz", "[c.tar.gz]", "[gz]", "[a\\b]"},
        {"a//b", "[b]", "(null)", "[a]"},
        {"a/\\b", "[b]", "(null)", "[a]"},
        {"noext", "[noext]", "(null)", "(null)"},
        {".bashrc", "[.bashrc]", "[bashrc]", "(null)"},
        {"dir.d/file", "[file]", "(null)", "[dir.d]"},
        // Names only: nothing is resolved or normalised.
        {"../../etc/passwd", "[passwd]", "(null)", "[../../etc]"},
        {"C:\\Windows\\..\\x.exe", "[x.exe]", "[exe]", "[C:\\Windows\\..]"},
    };
    for (const Case &c : cases) {
        pinnix_file file{};
        vq_string path{c.path, strlen(c.path)};
        pinnix_file_split_path(&file, &path);
        EXPECT_EQ(shown(file.path), "[" + std::string(c.path) + "]");
        // Equal addresses, not just equal text: path is a view of the caller's buffer, which must
        // outlive the file.
        EXPECT_EQ(file.path.data, c.path);
        EXPECT_EQ(shown(file.name), c.name) << c.path;
        EXPECT_EQ(shown(file.extension), c.extension) << c.path;
        EXPECT_EQ(shown(file.directory), c.directory) << c.path;
    }
}

// Reuses one file, so the null checks prove that old views are cleared and not merely never set.
TEST(FilePath, NullOrEmptyPathLeavesAllMissing) {
    pinnix_file file{};
    vq_string old{"x/y.z", 5};
    pinnix_file_split_path(&file, &old);
    pinnix_file_split_path(&file, nullptr);
    EXPECT_EQ(file.path.data, nullptr);
    EXPECT_EQ(file.name.data, nullptr);
    EXPECT_EQ(file.extension.data, nullptr);
    EXPECT_EQ(file.directory.data, nullptr);
    // Filled again so that the empty path below has views to clear.
    pinnix_file_split_path(&file, &old);
    vq_string empty{"", 0};
    pinnix_file_split_path(&file, &empty);
    EXPECT_EQ(file.path.data, nullptr);
    EXPECT_EQ(file.name.data, nullptr);
    // A null file is accepted; returning at all is the check.
    pinnix_file_split_path(nullptr, &old);
}

// A run over a MIME tree's entities.
struct Fixture {
    // Parses into three entities: the header block, the preamble "pre" and the text/plain part.
    // The views in block and body point into this string, so it must stay unchanged and a Fixture
    // must not be copied.
    std::string text =
        "Subject: s\n"
        "Content-Type: multipart/mixed; boundary=b\n\n"
        "pre\n--b\nContent-Type: text/plain\n\nbody\n--b--\n";
    pinnix_header_block block{};
    vq_string body{};
    pinnix_mime_tree *tree = nullptr;
    pinnix_entity_list entities{};
    vq_arena arena{};
    mime_parse_params params = tarvik_test::builtin_params();

    Fixture() {
        vq_arena_init(&arena);
        vq_string all{text.data(), text.size()};
        const char *end = nullptr;
        EXPECT_TRUE(pinnix_header_block_split(&params, &block.headers, &all, &end));
        // The body starts at end and the raw block stops one byte before it, so that single byte
        // belongs to neither view.
        block.raw = vq_string{text.data(), static_cast<size_t>(end - text.data()) - 1};
        body = vq_string{end, static_cast<size_t>(text.data() + text.size() - end)};
        EXPECT_TRUE(pinnix_mime_parse(&block, &body, &params, &tree));
        // Needs the parsed headers and the tree, so it comes last; the entities go on referring to
        // both.
        EXPECT_TRUE(pinnix_entities_build(&entities, &arena, &block, pinnix_mime_tree_root(tree)));
        EXPECT_EQ(entities.count, 3u);
    }
    ~Fixture() {
        pinnix_mime_tree_free(tree);
        // The header array belongs to the Fixture although a run's root object points at it too. A
        // run that freed it would make this a double free.
        free(block.headers.items);
        free(entities.items);
        vq_arena_free(&arena);
    }
};

TEST(EntityRun, CreateChecksItsArguments) {
    Fixture f;
    uint64_t count = 2;
    // Neither null nor a real run: the null check after the first failed call proves that create
    // clears its result instead of leaving the old value.
    flexproc_entity_run *run = reinterpret_cast<flexproc_entity_run *>(&f);
    EXPECT_EQ(flexproc_entity_run_create(nullptr, &f.entities.items[0], nullptr, nullptr, 1, &f.params, &run),
              1);
    EXPECT_EQ(run, nullptr);
    // Each call has one bad argument: here the entity, then the params, then the result pointer.
    // The null context and conversion data are not what fails, since later tests create runs with
    // both null.
    EXPECT_EQ(flexproc_entity_run_create(state_of(&count), nullptr, nullptr, nullptr, 1, &f.params, &run), 1);
    EXPECT_EQ(flexproc_entity_run_create(state_of(&count), &f.entities.items[0], nullptr, nullptr, 1, nullptr,
                                         &run),
              1);
    EXPECT_EQ(flexproc_entity_run_create(state_of(&count), &f.entities.items[0], nullptr, nullptr, 1,
                                         &f.params, nullptr),
              1);
    EXPECT_EQ(flexproc_entity_run_free(nullptr), 1);
    EXPECT_EQ(flexproc_entity_run_set_trace_header(nullptr, nullptr), 1);
}

// Makes one run per entity, so that the three ways of filling the root object are all taken.
TEST(EntityRun, RootObjectFollowsTheEntity) {
    Fixture f;
    uint64_t count = 3;
    pinnix_context_set *context = pinnix_context_set_new();
    ASSERT_NE(context, nullptr);
    // The run keeps the address of this variable, not its value, so the variable has to outlive
    // the runs.
    pinnix_kv_data *cvt = nullptr;
    for (uint64_t i = 0; i < f.entities.count; ++i) {
        pinnix_entity *e = &f.entities.items[i];
        flexproc_entity_run *run = nullptr;
        ASSERT_EQ(flexproc_entity_run_create(state_of(&count), e, context, &cvt, 0, &f.params, &run), 0);
        ASSERT_NE(run, nullptr);
        EXPECT_EQ(run->entity, e);
        EXPECT_EQ(run->state, state_of(&count));
        EXPECT_EQ(run->context, context);
        EXPECT_EQ(run->conversion_data, &cvt);
        EXPECT_EQ(run->flag, 0);
        EXPECT_EQ(run->params.mime_part_depth_max, 100);
        EXPECT_EQ(run->trace_header.data, nullptr);
        const pinnix_object &root = run->root;
        EXPECT_EQ(root.entity, e);
        EXPECT_EQ(root.parent, nullptr);
        // Same address and length: the root object borrows the entity's bytes.
        EXPECT_EQ(root.content.data, e->content.data);
        EXPECT_EQ(root.content.len, e->content.len);
        if (e->kind == PINNIX_ENTITY_HEADERS) {
            EXPECT_EQ(root.kind, PINNIX_OBJECT_HEADERS);
            // Shared with the Fixture's block; the two headers are Subject and Content-Type.
            EXPECT_EQ(root.data.headers.items, f.block.headers.items);
            EXPECT_EQ(root.data.headers.count, 2u);
        } else if (e->kind == PINNIX_ENTITY_MIME_PART) {
            EXPECT_EQ(root.kind, PINNIX_OBJECT_MIME_PART);
            const pinnix_mime_part *part = e->data.part.part;
            // Borrowed from the part in the tree, whose one header is its Content-Type.
            EXPECT_EQ(root.data.mime_part.raw_headers.data, part->raw_headers.data);
            EXPECT_EQ(root.data.mime_part.headers.items, part->headers.items);
            EXPECT_EQ(root.data.mime_part.headers.count, 1u);
        } else {
            // The preamble has no headers of its own, yet its object has the MIME part kind, so
            // code that reads a part's headers must cope with an empty array.
            EXPECT_EQ(root.kind, PINNIX_OBJECT_MIME_PART);
            EXPECT_EQ(root.data.mime_part.raw_headers.len, 0u);
            EXPECT_EQ(root.data.mime_part.headers.count, 0u);
            // The newline after "pre" belongs to the boundary that follows, not to the content.
            EXPECT_EQ(std::string(root.content.data, root.content.len), "pre");
        }
        // One cell per sequence, from the count of 3 behind the state pointer.
        ASSERT_EQ(run->cell_count, 3u);
        for (uint64_t c = 0; c < 3; ++c) {
            flexproc_result_cell *cell = flexproc_entity_run_cell(run, c);
            ASSERT_NE(cell, nullptr);
            // An empty cell uses the slot inside itself, so one object needs no heap block.
            // Copying a cell's bytes elsewhere would leave objects pointing into the old place.
            EXPECT_EQ(cell->objects, &cell->first);
            EXPECT_EQ(cell->capacity, 1u);
            EXPECT_EQ(cell->count, 0u);
            EXPECT_EQ(cell->computed, 0);
        }
        // Valid indexes are 0 to 2.
        EXPECT_EQ(flexproc_entity_run_cell(run, 3), nullptr);
        EXPECT_EQ(run->object_count, 0u);
        EXPECT_EQ(run->buffer_count, 0u);
        EXPECT_EQ(run->header_array_count, 0u);
        EXPECT_EQ(run->files.count, 0u);
        // Nothing made: only the run's own storage goes.
        EXPECT_EQ(flexproc_entity_run_free(run), 0);
    }
    // The runs only borrowed the context, so it is freed here, after the last of them.
    pinnix_context_set_free(context);
}

TEST(EntityRun, NoSequencesNoCells) {
    Fixture f;
    uint64_t count = 0;
    flexproc_entity_run *run = nullptr;
    ASSERT_EQ(flexproc_entity_run_create(state_of(&count), &f.entities.items[0], nullptr, nullptr, 1,
                                         &f.params, &run),
              0);
    // A count of 0 makes no cell array, and index 0 is already out of range.
    EXPECT_EQ(run->cells, nullptr);
    EXPECT_EQ(flexproc_entity_run_cell(run, 0), nullptr);
    EXPECT_EQ(flexproc_entity_run_free(run), 0);
}

TEST(EntityRun, TraceHeader) {
    Fixture f;
    uint64_t count = 0;
    flexproc_entity_run *run = nullptr;
    ASSERT_EQ(flexproc_entity_run_create(state_of(&count), &f.entities.items[0], nullptr, nullptr, 1,
                                         &f.params, &run),
              0);
    vq_string text{"Received: x\n", 12};
    EXPECT_EQ(flexproc_entity_run_set_trace_header(run, &text), 0);
    // The run keeps the caller's pointer and copies nothing, so the text must outlive its use.
    EXPECT_EQ(run->trace_header.data, text.data);
    EXPECT_EQ(run->trace_header.len, 12u);
    // Its data is null, yet the run has to store a pointer that is not null, because null data is
    // how it records that no trace header is set.
    vq_string empty{};
    EXPECT_EQ(flexproc_entity_run_set_trace_header(run, &empty), 0);
    EXPECT_NE(run->trace_header.data, nullptr);  // present, though empty
    EXPECT_EQ(run->trace_header.len, 0u);
    // A null view takes the header away again and is a success, unlike a null run.
    EXPECT_EQ(flexproc_entity_run_set_trace_header(run, nullptr), 0);
    EXPECT_EQ(run->trace_header.data, nullptr);
    flexproc_entity_run_free(run);
}

// The caller owns the new file until it passes it to a run, to files.set or to pinnix_file_delete.
// The member number is a separate copy, so deleting the file has to free that as well.
pinnix_file *new_file(const char *member_number) {
    pinnix_file *file = new (std::nothrow) pinnix_file{};
    if (member_number) {
        vq_string n{member_number, strlen(member_number)};
        EXPECT_TRUE(vq_string_dup_cstr(&n, &file->member_number));
    }
    return file;
}

// Fills the run with several kinds of things it owns, mostly past their first capacity, then frees
// the run alone.
TEST(EntityRun, FreesEverythingMadeDuringTheRun) {
    Fixture f;
    uint64_t count = 2;
    flexproc_entity_run *run = nullptr;
    ASSERT_EQ(flexproc_entity_run_create(state_of(&count), &f.entities.items[1], nullptr, nullptr, 1,
                                         &f.params, &run),
              0);
    vq_string seq{"seq", 3};
    // Objects with sequence-name lists, in cells that outgrow their inline slot.
    for (int i = 0; i < 40; ++i) {
        pinnix_object *object = flexproc_entity_run_new_object(run);
        ASSERT_NE(object, nullptr);
        EXPECT_EQ(object->kind, 0u);
        // The list is an allocation of its own, so freeing just the object would leak it.
        ASSERT_TRUE(vq_string_list_push(&object->sequences, &seq));
        // Even objects go to cell 0 and odd ones to cell 1, 20 each. The cells hold pointers; the
        // run owns the objects.
        ASSERT_TRUE(flexproc_result_cell_append(flexproc_entity_run_cell(run, i % 2), object));
    }
    EXPECT_EQ(run->object_count, 40u);
    EXPECT_EQ(run->object_capacity, 512u);
    flexproc_result_cell *cell = flexproc_entity_run_cell(run, 0);
    EXPECT_EQ(cell->count, 20u);
    // Room doubles from the inline slot: 1, 2, 4, 8, 16, 32. The 17th object causes the last step.
    EXPECT_EQ(cell->capacity, 32u);
    EXPECT_EQ(cell->objects[0], run->objects[0]);
    // Cell 0 got every second object, so its position 19 holds the one made at i = 38.
    EXPECT_EQ(cell->objects[19], run->objects[38]);
    // The root object is part of the run and not among the 40 counted, so its list has to be freed
    // separately.
    ASSERT_TRUE(vq_string_list_push(&run->root.sequences, &seq));
    // Header arrays of re-parsed blocks.
    for (int i = 0; i < 3; ++i) {
        pinnix_header_array array{};
        vq_string block{"A: 1\nB: 2\n\n", 11};
        ASSERT_TRUE(pinnix_header_block_split(&f.params, &array, &block, nullptr));
        // The run takes over the array's items; the local struct just goes out of scope.
        ASSERT_TRUE(flexproc_entity_run_add_header_array(run, &array));
    }
    EXPECT_EQ(run->header_array_count, 3u);
    EXPECT_EQ(run->header_array_capacity, 512u);
    // Buffers and arena copies.
    for (int i = 0; i < 600; ++i) ASSERT_TRUE(flexproc_entity_run_keep_buffer(run, malloc(16)));
    // The 513th buffer outgrows the first 512 slots and doubles them.
    EXPECT_EQ(run->buffer_capacity, 1024u);
    vq_string copy;
    vq_string name{"name.txt", 8};
    // The copy lives in the run's arena and goes with it, so it is not freed singly.
    ASSERT_TRUE(vq_arena_dup(&run->arena, &name, &copy));
    // Files with member numbers and conversion metadata, an archive with its members.
    pinnix_file *archive = new_file("0");
    archive->kind = PINNIX_FILE_ARCHIVE;
    archive->archive.format = PINNIX_ARCHIVE_ZIP;
    ASSERT_EQ(pinnix_kv_data_new(&archive->conversion), 0);
    ASSERT_TRUE(flexproc_entity_run_add_file(run, archive));
    pinnix_file *member = new_file("0:0");
    member->origin = PINNIX_FILE_FROM_ARCHIVE;
    // A plain pointer to a file that the list owns through its own entry. Deleting the member must
    // not delete the archive too, or it would be freed twice.
    member->source.archive = archive;
    ASSERT_TRUE(flexproc_entity_run_add_file(run, member));
    // No member number, so the clean-up also meets a null one.
    ASSERT_TRUE(flexproc_entity_run_add_file(run, new_file(nullptr)));
    EXPECT_EQ(run->files.count, 3u);
    EXPECT_EQ(flexproc_entity_run_free(run), 0);  // the sanitizers see the rest
}

// A request that fits changes nothing. Otherwise the room becomes the larger of twice the old room
// and what is needed, starting from at least 512.
TEST(EntityRun, BufferReservations) {
    Fixture f;
    uint64_t count = 0;
    flexproc_entity_run *run = nullptr;
    ASSERT_EQ(flexproc_entity_run_create(state_of(&count), &f.entities.items[0], nullptr, nullptr, 1,
                                         &f.params, &run),
              0);
    ASSERT_TRUE(flexproc_entity_run_reserve_buffers(run, 10));
    EXPECT_EQ(run->buffer_capacity, 512u);  // the larger of n and 512
    ASSERT_TRUE(flexproc_entity_run_reserve_buffers(run, 512));
    EXPECT_EQ(run->buffer_capacity, 512u);  // fits: unchanged
    ASSERT_TRUE(flexproc_entity_run_reserve_buffers(run, 513));
    EXPECT_EQ(run->buffer_capacity, 1024u);  // doubles once
    // 1024 doubles to 2048, which is short of 5000, so the room becomes exactly 5000.
    ASSERT_TRUE(flexproc_entity_run_reserve_buffers(run, 5000));
    EXPECT_EQ(run->buffer_capacity, 5000u);  // doubling is not enough: what is needed
    // The size in bytes of so many pointers would overflow, so the call has to fail and keep the
    // old room.
    EXPECT_FALSE(flexproc_entity_run_reserve_buffers(run, UINT64_MAX));
    EXPECT_EQ(run->buffer_capacity, 5000u);
    flexproc_entity_run_free(run);

    ASSERT_EQ(flexproc_entity_run_create(state_of(&count), &f.entities.items[0], nullptr, nullptr, 1,
                                         &f.params, &run),
              0);
    // On a fresh run 2000 is larger than 512, so it is taken as it is.
    ASSERT_TRUE(flexproc_entity_run_reserve_buffers(run, 2000));
    EXPECT_EQ(run->buffer_capacity, 2000u);
    // Null takes no slot and still counts as success, so true does not prove that a buffer was
    // kept.
    EXPECT_TRUE(flexproc_entity_run_keep_buffer(run, nullptr));
    EXPECT_EQ(run->buffer_count, 0u);
    flexproc_entity_run_free(run);
    EXPECT_FALSE(flexproc_entity_run_keep_buffer(nullptr, malloc(4)));  // freed at once
    // Ownership passes on even when the call fails, so the test frees neither this array nor the
    // file below. The header's fields are uninitialised: the block may be freed, but its fields
    // must not be read.
    pinnix_header_array array{static_cast<pinnix_header *>(malloc(sizeof(pinnix_header))), 1};
    EXPECT_FALSE(flexproc_entity_run_add_header_array(nullptr, &array));
    EXPECT_FALSE(flexproc_entity_run_add_file(nullptr, new_file("1")));
    EXPECT_EQ(flexproc_entity_run_new_object(nullptr), nullptr);
    EXPECT_FALSE(flexproc_result_cell_append(nullptr, nullptr));
}

TEST(EntityRun, FileListOperations) {
    Fixture f;
    uint64_t count = 0;
    flexproc_entity_run *run = nullptr;
    ASSERT_EQ(flexproc_entity_run_create(state_of(&count), &f.entities.items[0], nullptr, nullptr, 1,
                                         &f.params, &run),
              0);
    pinnix_file *a = new_file(nullptr), *b = new_file(nullptr), *c = new_file(nullptr);
    ASSERT_TRUE(flexproc_entity_run_add_file(run, a));
    ASSERT_TRUE(flexproc_entity_run_add_file(run, b));
    ASSERT_TRUE(flexproc_entity_run_add_file(run, c));
    run->files.remove(3);  // past the count: nothing changes, nothing is deleted
    run->files.remove(99);
    ASSERT_EQ(run->files.count, 3u);
    EXPECT_EQ(run->files.items[0], a);
    EXPECT_EQ(run->files.items[2], c);
    // The list a, b, c becomes a, c, with c moving from index 2 to 1.
    run->files.remove(1);  // deletes b and closes the gap
    ASSERT_EQ(run->files.count, 2u);
    EXPECT_EQ(run->files.items[1], c);
    pinnix_file *d = new_file(nullptr);
    run->files.set(0, d);  // deletes a
    EXPECT_EQ(run->files.items[0], d);
    pinnix_file *e = new_file(nullptr);
    run->files.set(2, e);  // past the count: ignored
    EXPECT_EQ(run->files.count, 2u);
    // An ignored set does not take the file, unlike a failing flexproc_entity_run_add_file, so the
    // caller still has to delete it.
    pinnix_file_delete(e);
    pinnix_file_delete(nullptr);
    // Deletes the two files left in the list, d and c.
    flexproc_entity_run_free(run);
}

TEST(EntityRun, EngineListsFree) {
    // Plays the inline slot a list can use before it needs the heap. The free function gets its
    // address to tell the two cases apart.
    pinnix_object *slot = nullptr;
    flexproc_object_list inline_list{&slot, 1, 1};
    flexproc_engine_objects_free(&inline_list, &slot);  // the caller's slot is not freed
    EXPECT_EQ(inline_list.items, nullptr);
    EXPECT_EQ(inline_list.count, 0u);
    // Empty, but with a block of its own: items differs from the slot's address, so it is freed
    // whatever the count.
    flexproc_object_list heap{static_cast<pinnix_object **>(malloc(512 * sizeof(pinnix_object *))), 0, 512};
    flexproc_engine_objects_free(&heap, &slot);
    EXPECT_EQ(heap.items, nullptr);
    flexproc_engine_objects_free(nullptr, nullptr);
    // Zeroed by calloc, so the three entries hold no lists and the array itself is what has to go.
    pinnix_object_sequence_array sequences{
        static_cast<pinnix_object_sequence *>(calloc(3, sizeof(pinnix_object_sequence))), 3};
    flexproc_engine_sequences_free(&sequences);
    EXPECT_EQ(sequences.items, nullptr);
    EXPECT_EQ(sequences.count, 0u);
    flexproc_engine_sequences_free(nullptr);
}

}  // namespace
