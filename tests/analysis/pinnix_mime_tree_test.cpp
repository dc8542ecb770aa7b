/*
 * Checks the MIME tree parser, the tree walk and the entity list, mostly by parsing literal
 * messages and comparing slices, part classes, counters and walk traces with expected values. A
 * fixture splits a message into header block and body, parses the tree from both and then, on
 * request, lists the entities, so a parse has to succeed before the root or the entities are used.
 * The later tests compare with a reference instead: a fresh parse for reused storage, recorded
 * leaves for Python's messages, and a plain memmem search for delimiter positions.
 */
#include "analysis/pinnix_mime_tree.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/test_support.h"

using tarvik_test::builtin_params;
using tarvik_test::str;

namespace {

// A message split into its header block and body, and its tree.
struct Message {
    // Holds the bytes that body points into, so it must stay unchanged from parse() until the last
    // check.
    std::string text;
    // The braces zero the block, so the destructor frees a null pointer when parse() stops before
    // filling it.
    pinnix_header_block block{};
    vq_string body{};
    pinnix_mime_tree *tree = nullptr;
    pinnix_entity_list entities{};
    vq_arena arena{};

    Message() { vq_arena_init(&arena); }
    // The tree goes first because its root uses the header array of block, which is freed after
    // it. A tree that was never made is null, which the free function accepts.
    ~Message() {
        pinnix_mime_tree_free(tree);
        free(block.headers.items);
        free(entities.items);
        vq_arena_free(&arena);
    }
    // A copy would free the same tree, arrays and arena twice, and its body would still point into
    // the text of the first object.
    Message(const Message &) = delete;
    Message &operator=(const Message &) = delete;

    // Copies the message first, so that the slices refer to memory that lives as long as the
    // fixture. Call it once per object: a second call would overwrite block and tree without
    // freeing what they hold.
    bool parse(const std::string &message, const mime_parse_params &params = builtin_params()) {
        text = message;
        vq_string all{text.data(), text.size()};
        pinnix_header_list list;
        pinnix_header_list_init(&list);
        vq_string raw;
        const char *end = nullptr;
        if (!pinnix_header_block_parse(&all, &params, &list, &raw, &end)) return false;
        pinnix_header_block_take(&block, &raw, &list);
        // The body is whatever lies between the end of the header block and the end of the text.
        // For "Subject: hi\n\nbody text\n" that is 23 bytes minus 13, so 10 bytes, "body text\n".
        body = vq_string{end, static_cast<size_t>(text.data() + text.size() - end)};
        return pinnix_mime_parse(&block, &body, &params, &tree);
    }

    // Needs a parsed tree. Part numbers are written to the arena, so they stay readable until the
    // fixture is destroyed.
    bool build_entities() {
        return pinnix_entities_build(&entities, &arena, &block, pinnix_mime_tree_root(tree));
    }

    pinnix_mime_part *root() const { return pinnix_mime_tree_root(tree); }
};

// An ASSERT macro cannot be used in a function that returns a value, so a wrong class or index is
// recorded as a failure and the lookup still goes on.
pinnix_mime_part *child(const pinnix_mime_part *part, uint64_t k) {
    EXPECT_EQ(part->part_class, PINNIX_MIME_MULTIPART);
    EXPECT_LT(k, part->data.multipart.child_count);
    return part->data.multipart.children[k].part;
}

// The walk in a readable trace: "D<number>", "M<number>{" ... "}", "R<number>[" ... "]".
struct Trace {
    std::string text;
    // The ordinals count up from 0, so -1 matches none of them and the walk runs to its end.
    int stop_after = -1;  // stop at the discrete visit with this ordinal
    int discrete_seen = 0;
};

// Checks on the way that the walk hands the extra pointer through unchanged; callers therefore
// pass the same Trace as user and as extra.
bool trace_discrete(pinnix_mime_part *, void *user, void *extra, const vq_string *number) {
    Trace &t = *static_cast<Trace *>(user);
    EXPECT_EQ(extra, &t);
    t.text += "D" + str(*number) + " ";
    // Compares the ordinal before it is raised, and after the text was added: with stop_after 0
    // the first leaf is still traced as "D0 " and then ends the walk.
    return t.discrete_seen++ != t.stop_after;
}
// The number of the top part is empty unless it is a leaf, so a multipart root prints as "M{ " and
// its first leaf as "D0 ".
bool trace_multipart(pinnix_mime_part *, void *user, const vq_string *number) {
    static_cast<Trace *>(user)->text += "M" + str(*number) + "{ ";
    return true;
}
// The leave visitors get no number, so the trace shows nesting by brackets alone. A missing
// bracket means the walk ended inside that part.
bool trace_multipart_leave(pinnix_mime_part *, void *user) {
    static_cast<Trace *>(user)->text += "} ";
    return true;
}
bool trace_message(pinnix_mime_part *, void *user, const vq_string *number) {
    static_cast<Trace *>(user)->text += "R" + str(*number) + "[ ";
    return true;
}
bool trace_message_leave(pinnix_mime_part *, void *user) {
    static_cast<Trace *>(user)->text += "] ";
    return true;
}

// Expects a complete walk, so a refused or failed one is reported here even if the caller compares
// no text.
std::string walk_trace(pinnix_mime_part *root) {
    Trace t;
    EXPECT_TRUE(pinnix_mime_walk(root, trace_discrete, trace_multipart, trace_multipart_leave, trace_message,
                                 trace_message_leave, &t, &t));
    return t.text;
}

// Entities as "kind:number-or-name=content" items.
std::vector<std::string> entity_summary(const pinnix_entity_list &list) {
    std::vector<std::string> out;
    for (uint64_t i = 0; i < list.count; ++i) {
        const pinnix_entity &e = list.items[i];
        // The stored index has to match the position in the list, which catches entities that were
        // added without renumbering.
        EXPECT_EQ(e.index, i);
        std::string s;
        if (e.kind == PINNIX_ENTITY_HEADERS)
            s = "headers";
        else if (e.kind == PINNIX_ENTITY_MIME_PART)
            s = "part " + str(e.data.part.number);
        else
            s = str(e.data.artifact.name);
        out.push_back(s + "=" + str(e.content));
    }
    return out;
}

// Has text before the first delimiter and after the closing one, and a second part whose name and
// filename differ, so that a test can tell which of the two is used.
const char kMixed[] =
    "From: a@example.com\n"
    "Content-Type: multipart/mixed; boundary=\"XYZ\"\n"
    "\n"
    "This is the preamble.\n"
    "--XYZ\n"
    "Content-Type: text/plain; charset=us-ascii\n"
    "\n"
    "first\n"
    "--XYZ\n"
    "Content-Type: application/octet-stream; name=\"a.bin\"\n"
    "Content-Disposition: attachment; filename=\"b.bin\"\n"
    "\n"
    "second\n"
    "--XYZ--\n"
    "The epilogue.\n";

TEST(MimeTree, NoContentTypeIsOneTextLeaf) {
    Message m;
    ASSERT_TRUE(m.parse("Subject: hi\n\nbody text\n"));
    pinnix_mime_part *root = m.root();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->part_class, PINNIX_MIME_DISCRETE);
    EXPECT_EQ(root->type.major, PINNIX_MIME_MAJOR_TEXT);
    EXPECT_EQ(str(root->type.media_type), "text/plain");
    EXPECT_EQ(str(root->type.subtype), "plain");
    // written keeps what the header says, and there is no header here; type holds the default
    // text/plain all the same.
    EXPECT_EQ(root->written.media_type.len, 0u);
    EXPECT_EQ(root->depth, 0u);
    EXPECT_EQ(root->parent, nullptr);
    EXPECT_EQ(root->headers.items, m.block.headers.items);  // the analysis' own headers
    EXPECT_EQ(str(root->body), "body text\n");
    EXPECT_EQ(walk_trace(root), "D0 ");
    ASSERT_TRUE(m.build_entities());
    EXPECT_EQ(entity_summary(m.entities),
              (std::vector<std::string>{"headers=Subject: hi\n", "part 0=body text\n"}));
    EXPECT_EQ(m.tree->parts_parsed, 1u);
    EXPECT_EQ(m.tree->discrete_parts, 1u);
}

TEST(MimeTree, MixedWithPreambleAndEpilogue) {
    Message m;
    ASSERT_TRUE(m.parse(kMixed));
    pinnix_mime_part *root = m.root();
    ASSERT_EQ(root->part_class, PINNIX_MIME_MULTIPART);
    const pinnix_mime_multipart &mp = root->data.multipart;
    EXPECT_EQ(str(mp.boundary), "XYZ");
    // The line break before a delimiter line belongs to the delimiter, so the preamble loses its
    // newline. The epilogue has no delimiter after it and keeps its own.
    EXPECT_EQ(str(mp.preamble), "This is the preamble.");
    EXPECT_EQ(str(mp.epilogue), "The epilogue.\n");
    EXPECT_EQ(str(mp.closing), "--XYZ--");
    ASSERT_EQ(mp.child_count, 2u);
    // descendants counts the parts below this one without the part itself. It equals leaves here
    // because both children are leaves.
    EXPECT_EQ(mp.descendants, 2u);
    EXPECT_EQ(mp.leaves, 2u);
    // The content of a child is its headers, the blank line and its body in one slice; raw_headers
    // and body are cut from it further down.
    EXPECT_EQ(str(mp.children[0].content), "Content-Type: text/plain; charset=us-ascii\n\nfirst");
    EXPECT_EQ(str(mp.children[0].delimiter), "--XYZ");
    // A child records the delimiter that ends it and not the one that opens it, so the last child
    // holds the closing one.
    EXPECT_EQ(str(mp.children[1].delimiter), "--XYZ--");

    pinnix_mime_part *a = child(root, 0), *b = child(root, 1);
    EXPECT_EQ(a->parent, root);
    EXPECT_EQ(a->depth, 1u);
    EXPECT_EQ(b->index, 1u);
    EXPECT_EQ(str(a->raw_headers), "Content-Type: text/plain; charset=us-ascii\n");
    ASSERT_EQ(a->headers.count, 1u);
    EXPECT_EQ(str(a->headers.items[0].name), "Content-Type");
    EXPECT_EQ(str(a->body), "first");
    EXPECT_EQ(str(a->data.discrete.charset), "us-ascii");
    EXPECT_EQ(str(a->written.type), "text");
    EXPECT_EQ(str(a->written.type_trimmed), "text");
    EXPECT_EQ(str(a->written.subtype_trimmed), "plain");
    ASSERT_EQ(a->content_header_count, 1u);
    // The parsed form points back at the raw header inside the part's own array, so the address is
    // compared and not just the text.
    EXPECT_EQ(a->content_headers[0].header, &a->headers.items[0]);
    ASSERT_EQ(a->content_headers[0].param_count, 1u);
    EXPECT_EQ(str(a->content_headers[0].params[0].name), "charset");

    EXPECT_EQ(b->type.major, PINNIX_MIME_MAJOR_APPLICATION);
    EXPECT_EQ(str(b->data.discrete.file_name), "b.bin");  // the disposition's filename wins
    EXPECT_EQ(b->data.discrete.disposition, PINNIX_MIME_DISPOSITION_ATTACHMENT);
    EXPECT_EQ(b->content_header_count, 2u);

    EXPECT_EQ(walk_trace(root), "M{ D0 D1 } ");
    ASSERT_TRUE(m.build_entities());
    EXPECT_EQ(
        entity_summary(m.entities),
        (std::vector<std::string>{
            "headers=From: a@example.com\nContent-Type: multipart/mixed; boundary=\"XYZ\"\n",
            "preamble=This is the preamble.", "part 0=first", "part 1=second", "postamble=The epilogue.\n"}));
    // The list runs in message order: item 0 is the headers, 1 the preamble, 2 and 3 the parts, 4
    // the postamble. A preamble refers to the multipart it came from.
    EXPECT_EQ(m.entities.items[1].data.artifact.multipart, root);
    EXPECT_EQ(m.entities.items[2].data.part.part, a);
    EXPECT_EQ(m.entities.items[0].data.headers.items, m.block.headers.items);
    // The multipart itself is counted as parsed, so there are three parts, of which two are
    // leaves.
    EXPECT_EQ(m.tree->parts_parsed, 3u);
    EXPECT_EQ(m.tree->discrete_parts, 2u);
}

TEST(MimeTree, CrlfLinesEndPiecesWithoutTheirBreak) {
    Message m;
    ASSERT_TRUE(
        m.parse("Content-Type: multipart/mixed; boundary=b\r\n\r\npre\r\n--b\r\n\r\none\r\n--b--\r\npost"));
    const pinnix_mime_multipart &mp = m.root()->data.multipart;
    EXPECT_EQ(str(mp.preamble), "pre");
    ASSERT_EQ(mp.child_count, 1u);
    // The child has no headers, so its content begins with the blank line "\r\n". That break ends
    // the empty header block, and the body is what follows it.
    EXPECT_EQ(str(mp.children[0].content), "\r\none");
    EXPECT_EQ(str(child(m.root(), 0)->body), "one");
    EXPECT_EQ(str(mp.closing), "--b--");
    EXPECT_EQ(str(mp.epilogue), "post");
}

// "-- b" has a space between the dashes and the boundary, and "x--b" has a letter before the
// dashes, so neither line is a delimiter. The type stays multipart while the class becomes
// discrete; code that needs children has to test the class.
TEST(MimeTree, MultipartWithoutDelimiterIsDiscrete) {
    Message m;
    ASSERT_TRUE(m.parse("Content-Type: multipart/mixed; boundary=b\n\nno delimiter here\n-- b\nx--b\n"));
    pinnix_mime_part *root = m.root();
    EXPECT_EQ(root->part_class, PINNIX_MIME_DISCRETE);
    EXPECT_EQ(root->type.major, PINNIX_MIME_MAJOR_MULTIPART);
    EXPECT_EQ(m.tree->discrete_parts, 1u);
    ASSERT_TRUE(m.build_entities());
    // One entity for the headers and one for the undivided body.
    EXPECT_EQ(m.entities.count, 2u);
}

// Taken literally, a boundary of one space would match the line "-- ". A blank boundary counts as
// none, so the body is not split.
TEST(MimeTree, BlankBoundaryIsDiscrete) {
    Message m;
    ASSERT_TRUE(m.parse("Content-Type: multipart/mixed; boundary=\" \"\n\n-- \nx\n"));
    EXPECT_EQ(m.root()->part_class, PINNIX_MIME_DISCRETE);
}

TEST(MimeTree, DelimiterForms) {
    struct Case {
        const char *body;
        std::vector<std::string> children;  // bodies
        const char *epilogue;
    };
    // Without a closing line, n delimiter lines give n children; with one as the last delimiter
    // line they give n - 1, and the rest is the epilogue. In the fifth case "--b----" is followed
    // by another "--b", so it does not close the body: three delimiter lines give three children
    // and the epilogue is empty.
    const Case cases[] = {
        // No closing delimiter: the text after the last delimiter line is the last child.
        {"--b\n\none\n--b\n\ntwo\n", {"one", "two\n"}, ""},
        // Text after the boundary stays in the delimiter line.
        {"--b trailing words\n\none\n--b-- bye\n\nafter", {"one"}, "\nafter"},
        // Extra leading dashes.
        {"----b\n\none\n------b--\n", {"one"}, ""},
        // An occurrence that does not start its line after dashes only is not a delimiter.
        {"--b\n\none x--b\n -b\n--b--\n", {"one x--b\n -b"}, ""},
        // Further dashes after the closing ones belong to it; a later delimiter starts a child.
        {"--b\n\none\n--b----\nepi\n--b\n\nthree\n", {"one", "epi", "three\n"}, ""},
        // Two delimiter lines in a row give an empty child.
        {"--b\n--b\n\nx\n--b--", {"", "x"}, ""},
    };
    for (const Case &c : cases) {
        Message m;
        // The extra line break after the header ends the header block, so the body starts exactly
        // at the case's text.
        ASSERT_TRUE(m.parse(std::string("Content-Type: multipart/mixed; boundary=b\n\n") + c.body)) << c.body;
        pinnix_mime_part *root = m.root();
        ASSERT_EQ(root->part_class, PINNIX_MIME_MULTIPART) << c.body;
        const pinnix_mime_multipart &mp = root->data.multipart;
        std::vector<std::string> bodies;
        for (uint64_t k = 0; k < mp.child_count; ++k) bodies.push_back(str(mp.children[k].part->body));
        EXPECT_EQ(bodies, c.children) << c.body;
        EXPECT_EQ(str(mp.epilogue), c.epilogue) << c.body;
    }
}

TEST(MimeTree, DelimiterRecordsKeepTheirToken) {
    Message m;
    ASSERT_TRUE(
        m.parse("Content-Type: multipart/mixed; boundary=b\n\n--b x\n\none\n--b--- y\nepi\n--b z\n\nlast"));
    const pinnix_mime_multipart &mp = m.root()->data.multipart;
    ASSERT_EQ(mp.child_count, 3u);
    // The token covers the boundary and the dashes attached to it, while the trailing " y" is left
    // out.
    EXPECT_EQ(str(mp.children[0].delimiter), "--b---");  // the delimiter that ends the child
    EXPECT_EQ(str(mp.children[1].delimiter), "--b");
    // Nothing ends this child, so it refers to the line that opened it.
    EXPECT_EQ(str(mp.children[2].delimiter), "--b z");  // the last child keeps the whole line
    EXPECT_EQ(mp.closing.len, 0u);
    EXPECT_EQ(mp.epilogue.len, 0u);
}

// A single delimiter line that is also the closing one gives zero children, yet the part is still
// a multipart with a preamble and an epilogue. Code that reads children[0] must check child_count
// first.
TEST(MimeTree, ClosingOnlyMultipartHasNoChildren) {
    Message m;
    ASSERT_TRUE(m.parse("Content-Type: multipart/mixed; boundary=b\n\nhello\n--b--\nbye\n"));
    pinnix_mime_part *root = m.root();
    ASSERT_EQ(root->part_class, PINNIX_MIME_MULTIPART);
    EXPECT_EQ(root->data.multipart.child_count, 0u);
    EXPECT_EQ(root->data.multipart.leaves, 0u);
    ASSERT_TRUE(m.build_entities());
    EXPECT_EQ(entity_summary(m.entities),
              (std::vector<std::string>{"headers=Content-Type: multipart/mixed; boundary=b\n",
                                        "preamble=hello", "postamble=bye\n"}));
}

// The preamble is a space and a tab, the epilogue blank lines and spaces. Text of white space
// alone gives no entity, which leaves the headers and the one part.
TEST(MimeTree, BlankPreambleAndEpilogueGiveNoEntity) {
    Message m;
    ASSERT_TRUE(m.parse("Content-Type: multipart/mixed; boundary=b\n\n \t\n--b\n\nx\n--b--\n\n  \n"));
    ASSERT_TRUE(m.build_entities());
    ASSERT_EQ(m.entities.count, 2u);
    EXPECT_EQ(m.entities.items[1].kind, PINNIX_ENTITY_MIME_PART);
}

// The first child starts with a blank line, so it has no headers of its own and the From and
// Subject lines belong to the message inside it. The second child states a type, which overrides
// the digest default.
const char kDigest[] =
    "Content-Type: multipart/digest; boundary=d\n"
    "\n"
    "--d\n"
    "\n"
    "From: one@example.com\n"
    "Subject: one\n"
    "\n"
    "first body\n"
    "--d\n"
    "Content-Type: text/plain\n"
    "\n"
    "not a message\n"
    "--d--\n";

TEST(MimeTree, DigestChildrenDefaultToMessages) {
    Message m;
    ASSERT_TRUE(m.parse(kDigest));
    pinnix_mime_part *root = m.root();
    pinnix_mime_part *first = child(root, 0);
    EXPECT_EQ(first->part_class, PINNIX_MIME_MESSAGE);
    EXPECT_EQ(first->type.major, PINNIX_MIME_MAJOR_MESSAGE);
    EXPECT_EQ(str(first->type.media_type), "message/rfc822");
    const pinnix_mime_message &msg = first->data.message;
    EXPECT_EQ(str(msg.raw_headers), "From: one@example.com\nSubject: one\n");
    ASSERT_EQ(msg.headers.count, 2u);
    EXPECT_EQ(str(msg.headers.items[1].value), " one");
    // The delimiter after the child takes the line break, even though the body belongs to a
    // message one level further in.
    EXPECT_EQ(str(msg.body), "first body");
    ASSERT_NE(msg.root, nullptr);
    // The embedded root is a part of its own below the message part: the digest has depth 0, the
    // message part 1 and this root 2.
    EXPECT_EQ(msg.root->parent, first);
    EXPECT_EQ(msg.root->depth, 2u);
    EXPECT_EQ(msg.root->index, 0u);
    // The embedded root uses the header array of the message part, just as the top root uses that
    // of the block. The array has one owner and must not be freed through both.
    EXPECT_EQ(msg.root->headers.items, msg.headers.items);
    EXPECT_EQ(str(msg.root->type.media_type), "text/plain");  // the embedded root is no digest child
    EXPECT_EQ(msg.descendants, 1u);
    EXPECT_EQ(msg.leaves, 1u);
    EXPECT_EQ(child(root, 1)->part_class, PINNIX_MIME_DISCRETE);
    // The three are the message part, the root inside it and the plain text part. The message part
    // is no leaf, which leaves two.
    EXPECT_EQ(root->data.multipart.descendants, 3u);
    EXPECT_EQ(root->data.multipart.leaves, 2u);
    EXPECT_EQ(m.tree->message_parts, 1u);
    // The embedded root is numbered as child 0 of its message, hence "0:0".
    EXPECT_EQ(walk_trace(root), "M{ R0[ D0:0 ] D1 } ");
}

// The blank lines before Subject would otherwise be read as an empty header block, and the inner
// headers would end up in the body. Both "\r\n" and "\n" are passed over.
TEST(MimeTree, EmbeddedMessageDropsLeadingBlankLines) {
    Message m;
    ASSERT_TRUE(m.parse("Content-Type: message/rfc822\n\n\r\n\nSubject: inner\n\ninner body\n"));
    pinnix_mime_part *root = m.root();
    ASSERT_EQ(root->part_class, PINNIX_MIME_MESSAGE);
    EXPECT_EQ(str(root->data.message.raw_headers), "Subject: inner\n");
    EXPECT_EQ(str(root->data.message.root->body), "inner body\n");
    // The outer message is the top part and has an empty number, so its root is plain "0".
    EXPECT_EQ(walk_trace(root), "R[ D0 ] ");
    ASSERT_TRUE(m.build_entities());
    EXPECT_EQ(entity_summary(m.entities).back(), "part 0=inner body\n");
}

// Two message headers inside one another, then a plain text message: enough to tell a depth limit
// of 2 from one of 3.
const char kNestedMessages[] =
    "Content-Type: message/rfc822\n"
    "\n"
    "Subject: level 1\n"
    "Content-Type: message/rfc822\n"
    "\n"
    "Subject: level 2\n"
    "\n"
    "innermost\n";

TEST(MimeTree, EmbeddedMessageDepth) {
    {
        Message m;  // built-in 2: one level of embedded message
        ASSERT_TRUE(m.parse(kNestedMessages));
        pinnix_mime_part *root = m.root();
        ASSERT_EQ(root->part_class, PINNIX_MIME_MESSAGE);
        pinnix_mime_part *inner = root->data.message.root;
        EXPECT_EQ(str(inner->type.media_type), "message/rfc822");
        // The inner part keeps its message type, but it is handled as a leaf and its headers stay
        // in the body as text. Here too the class, and not the type, says whether data.message may
        // be read.
        EXPECT_EQ(inner->part_class, PINNIX_MIME_DISCRETE);
        EXPECT_EQ(str(inner->body), "Subject: level 2\n\ninnermost\n");
        EXPECT_EQ(m.tree->message_parts, 1u);
    }
    {
        Message m;
        mime_parse_params p = builtin_params();
        p.mime_rfc822_depth_max = 3;
        ASSERT_TRUE(m.parse(kNestedMessages, p));
        EXPECT_EQ(m.root()->data.message.root->part_class, PINNIX_MIME_MESSAGE);
        // With a limit of 3 both message levels are opened: the two descendants are the inner
        // message part and the text leaf in it.
        EXPECT_EQ(m.root()->data.message.descendants, 2u);
        EXPECT_EQ(walk_trace(m.root()), "R[ R0[ D0:0 ] ] ");
    }
    for (int64_t off : {int64_t{0}, int64_t{-1}}) {
        Message m;  // 0 (or below): no message part is parsed
        mime_parse_params p = builtin_params();
        p.mime_rfc822_depth_max = off;
        ASSERT_TRUE(m.parse(kDigest, p));
        EXPECT_EQ(child(m.root(), 0)->part_class, PINNIX_MIME_DISCRETE);
        EXPECT_EQ(str(child(m.root(), 0)->type.media_type), "message/rfc822");
        EXPECT_EQ(m.tree->message_parts, 0u);
    }
}

// A multipart nested depth levels deep, each level with its own boundary, and a text leaf.
std::string nested(int depth, bool same_boundary = false) {
    // head grows from the outermost level inwards and tail the other way, so the levels close in
    // reverse order. Depth 2 gives the tail "\n--b1x--\n\n--b0x--\n". With one shared boundary the
    // outermost multipart claims all the delimiter lines, which gives many siblings instead of
    // deep nesting.
    std::string head, tail;
    for (int i = 0; i < depth; ++i) {
        // "b1" would also start the delimiter lines of "b10": every boundary ends in "x".
        std::string b = same_boundary ? "b" : "b" + std::to_string(i) + "x";
        head += "Content-Type: multipart/mixed; boundary=" + b + "\n\n--" + b + "\n";
        tail = "\n--" + b + "--\n" + tail;
    }
    return head + "Content-Type: text/plain\n\nleaf" + tail;
}

// Returns the greatest depth found at or below a part. A multipart without children counts with
// its own depth. The recursion goes as deep as the tree, which the parser's ceiling keeps small.
uint64_t deepest(const pinnix_mime_part *p) {
    if (p->part_class == PINNIX_MIME_MULTIPART) {
        uint64_t d = p->depth;
        for (uint64_t k = 0; k < p->data.multipart.child_count; ++k) {
            uint64_t c = deepest(p->data.multipart.children[k].part);
            if (c > d) d = c;
        }
        return d;
    }
    if (p->part_class == PINNIX_MIME_MESSAGE) return deepest(p->data.message.root);
    return p->depth;
}

// With a limit of 3 the parts at depths 0, 1 and 2 are parsed and the one at depth 3 is not. That
// part stays in the tree as a leaf with empty type fields, so walks and leaf counts still include
// it and callers must cope with an empty media type.
TEST(MimeTree, PartsBelowTheDepthLimitStayUnparsed) {
    Message m;
    mime_parse_params p = builtin_params();
    p.mime_part_depth_max = 3;
    ASSERT_TRUE(m.parse(nested(5), p));
    pinnix_mime_part *level2 = child(child(m.root(), 0), 0);
    EXPECT_EQ(level2->depth, 2u);
    EXPECT_EQ(level2->part_class, PINNIX_MIME_MULTIPART);
    pinnix_mime_part *level3 = child(level2, 0);
    EXPECT_EQ(level3->part_class, PINNIX_MIME_DISCRETE);
    EXPECT_EQ(level3->content_header_count, 0u);
    EXPECT_EQ(level3->type.media_type.len, 0u);
    EXPECT_EQ(level3->written.media_type.len, 0u);
    EXPECT_EQ(level3->headers.count, 1u);  // split, never read
    EXPECT_EQ(m.tree->parts_parsed, 3u);   // the skipped part is not counted
    EXPECT_EQ(m.root()->data.multipart.leaves, 1u);
    EXPECT_EQ(walk_trace(m.root()), "M{ M0{ M0:0{ D0:0:0 } } } ");
}

TEST(MimeTree, SkippedPartRestoresTheDepthForItsSiblings) {
    // Limit 3: a's grandchild is too deep; b's child, parsed after it, is not.
    const std::string msg =
        "Content-Type: multipart/mixed; boundary=r\n\n"
        "--r\nContent-Type: multipart/mixed; boundary=a\n\n"
        "--a\nContent-Type: multipart/mixed; boundary=c\n\n--c\nContent-Type: text/plain\n\ndeep\n--c--\n"
        "--a--\n"
        "--r\nContent-Type: multipart/mixed; boundary=b\n\n"
        "--b\nContent-Type: text/html\n\nshallow\n--b--\n"
        "--r--\n";
    Message m;
    mime_parse_params p = builtin_params();
    p.mime_part_depth_max = 3;
    ASSERT_TRUE(m.parse(msg, p));
    // The depths here are 0 for the root, 1 for a, 2 for c and 3 for this part, which reaches the
    // limit.
    pinnix_mime_part *deep = child(child(child(m.root(), 0), 0), 0);
    EXPECT_EQ(deep->type.media_type.len, 0u);
    // If skipping the deep part left the depth one too high, this part would count as 3 and its
    // type would be empty as well.
    pinnix_mime_part *shallow = child(child(m.root(), 1), 0);
    EXPECT_EQ(shallow->depth, 2u);
    EXPECT_EQ(str(shallow->type.media_type), "text/html");
}

// A limit of 0 means no limit from the parameter, and 1000 is more than the nesting has; both end
// at the fixed ceiling. The parts at depths 0 up to one below the ceiling are parsed, so their
// count equals the ceiling, and the first unparsed part sits exactly at it. The 300 levels have to
// exceed the ceiling for this to hold.
TEST(MimeTree, HardCeilingWhateverTheParameter) {
    for (int64_t limit : {int64_t{0}, int64_t{1000}}) {
        Message m;
        mime_parse_params p = builtin_params();
        p.mime_part_depth_max = limit;
        ASSERT_TRUE(m.parse(nested(300), p));
        EXPECT_EQ(m.tree->parts_parsed, PINNIX_MIME_DEPTH_CEILING);
        EXPECT_EQ(deepest(m.root()), PINNIX_MIME_DEPTH_CEILING);  // the untouched leaf below the last
        ASSERT_TRUE(m.build_entities());
        EXPECT_EQ(m.entities.count, 2u);
        EXPECT_EQ(m.entities.items[1].data.part.part->depth, PINNIX_MIME_DEPTH_CEILING);
    }
}

// Runs the deep shape and the shape with one shared boundary. The two give different entity
// counts, so the check is a lower bound: the headers and at least one part.
TEST(MimeTree, TenThousandNestedMultipartsFinish) {
    for (bool same : {false, true}) {
        Message m;
        mime_parse_params p = builtin_params();
        p.mime_part_depth_max = 0;
        ASSERT_TRUE(m.parse(nested(10000, same), p));
        ASSERT_TRUE(m.build_entities());
        EXPECT_GE(m.entities.count, 2u);
        EXPECT_LE(deepest(m.root()), PINNIX_MIME_DEPTH_CEILING);
    }
}

// The boundary is itself made of dashes and so matches nearly everywhere in a megabyte of dashes.
// Walking back to the line start for each match would make the time quadratic.
TEST(MimeTree, DashBoundaryOverDashesStaysLinear) {
    std::string body(1 << 20, '-');
    Message m;
    ASSERT_TRUE(m.parse("Content-Type: multipart/mixed; boundary=\"---\"\n\n" + body));
    EXPECT_EQ(m.root()->part_class, PINNIX_MIME_MULTIPART);
}

// The counters must come out as 2 and 2 although a disposition was read for the same part. The
// file name of a multipart is found on the part itself, since data.discrete belongs to leaves.
TEST(MimeTree, MultipartWithDispositionCountsFromZero) {
    Message m;
    ASSERT_TRUE(
        m.parse("Content-Type: multipart/mixed; boundary=b\nContent-Disposition: attachment; filename=x\n\n"
                "--b\n\none\n--b\n\ntwo\n--b--\n"));
    const pinnix_mime_multipart &mp = m.root()->data.multipart;
    EXPECT_EQ(mp.descendants, 2u);
    EXPECT_EQ(mp.leaves, 2u);
    EXPECT_EQ(str(m.root()->file_name), "x");
}

TEST(MimeTree, PartNumbersOfNestedParts) {
    Message m;
    ASSERT_TRUE(m.parse(
        "Content-Type: multipart/mixed; boundary=r\n\n"
        "--r\n\nzero\n"
        "--r\nContent-Type: multipart/alternative; boundary=a\n\n--a\n\nx\n--a\n\ny\n--a--\n"
        "--r\nContent-Type: message/rfc822\n\nSubject: s\nContent-Type: multipart/mixed; boundary=i\n\n"
        "--i\n\nz\n--i--\n"
        "--r--\n"));
    // A number is the path of child indexes from the top part, joined by colons. The message is
    // child 2, its root 2:0, and the leaf in that root 2:0:0.
    EXPECT_EQ(walk_trace(m.root()), "M{ D0 M1{ D1:0 D1:1 } R2[ M2:0{ D2:0:0 } ] } ");
    ASSERT_TRUE(m.build_entities());
    std::vector<std::string> numbers;
    // Starts at 1 because item 0 is the headers entity, which has no part number. No preamble or
    // epilogue text occurs in this message, so the remaining items are all parts.
    for (uint64_t i = 1; i < m.entities.count; ++i)
        numbers.push_back(str(m.entities.items[i].data.part.number));
    EXPECT_EQ(numbers, (std::vector<std::string>{"0", "1:0", "1:1", "2:0:0"}));
    // Numbers are NUL-terminated copies in the arena.
    EXPECT_EQ(m.entities.items[2].data.part.number.data[3], '\0');
}

TEST(MimeTree, WalkStopsWhenAVisitorRefuses) {
    Message m;
    ASSERT_TRUE(m.parse(kMixed));
    Trace t;
    // Refuses at the first leaf. The expected trace has no closing bracket: once a visitor
    // refuses, the leave visitors of the open parts are not called either.
    t.stop_after = 0;
    EXPECT_FALSE(pinnix_mime_walk(m.root(), trace_discrete, trace_multipart, trace_multipart_leave, nullptr,
                                  nullptr, &t, &t));
    EXPECT_EQ(t.text, "M{ D0 ");
    // Absent visitors are skipped.
    EXPECT_TRUE(pinnix_mime_walk(m.root(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    // A missing root is a failure and not an empty walk.
    EXPECT_FALSE(pinnix_mime_walk(nullptr, trace_discrete, nullptr, nullptr, nullptr, nullptr, &t, &t));
}

TEST(MimeTree, ContentHeaderValues) {
    Message m;
    ASSERT_TRUE(m.parse(
        "Content-Type: multipart/mixed; boundary=b\n\n"
        "--b\nContent-Type: text/plain; charset=\"no-such-charset-x\"\nContent-Transfer-Encoding: "
        "BASE64\n\nx\n"
        "--b\nContent-Type: application/pdf\nContent-Disposition: inline;\n filename*0*=utf-8''%E2%82%AC;\n"
        " filename*1=\".pdf\"\n\ny\n"
        "--b\nContent-Type: image/png; name=\"=?utf-8?q?caf=C3=A9.png?=\"\n\nz\n"
        "--b\nContent-Type: foo\n\nw\n"
        "--b--\n"));
    pinnix_mime_part *a = child(m.root(), 0);
    EXPECT_EQ(a->data.discrete.charset.len, 0u);  // no converter knows it
    // The encoding keeps the spelling of the message, and encoding_id is what code should compare.
    EXPECT_EQ(str(a->encoding), "BASE64");
    EXPECT_EQ(a->encoding_id, PINNIX_MIME_ENCODING_BASE64);
    pinnix_mime_part *b = child(m.root(), 1);
    // The name arrives in two numbered pieces: the first is percent-encoded UTF-8, E2 82 AC for
    // the euro sign, and the second is plain ".pdf". They are decoded and joined in order.
    EXPECT_EQ(str(b->data.discrete.file_name), "\xE2\x82\xAC.pdf");
    EXPECT_EQ(b->data.discrete.disposition, PINNIX_MIME_DISPOSITION_INLINE);
    pinnix_mime_part *c = child(m.root(), 2);
    // This name is an encoded word, in which =C3=A9 stands for the two UTF-8 bytes of an accented
    // e.
    EXPECT_EQ(str(c->data.discrete.file_name), "caf\xC3\xA9.png");
    pinnix_mime_part *d = child(m.root(), 3);  // no '/': passed over, the default applies
    EXPECT_EQ(str(d->type.media_type), "text/plain");
    EXPECT_EQ(d->written.media_type.len, 0u);
    // The header is still listed although it gave no usable type, so the count says how many
    // content headers were seen and not how many took effect.
    EXPECT_EQ(d->content_header_count, 1u);
}

TEST(MimeTree, ArraysThatMoveLeaveValidPointers) {
    // Enough parts, headers and parameters to move every array of the tree several times.
    std::string msg = "Content-Type: multipart/mixed; boundary=b\n\n";
    for (int i = 0; i < 600; ++i) {
        msg += "--b\nContent-Type: text/plain; charset=us-ascii; format=flowed; name=\"f" +
               std::to_string(i) + ".txt\"\nContent-Disposition: attachment; filename=\"g" +
               std::to_string(i) + ".txt\"\nX-Other: y\n\nbody " + std::to_string(i) + "\n";
    }
    msg += "--b--\n";
    Message m;
    ASSERT_TRUE(m.parse(msg));
    const pinnix_mime_multipart &mp = m.root()->data.multipart;
    ASSERT_EQ(mp.child_count, 600u);
    for (uint64_t k = 0; k < mp.child_count; ++k) {
        const pinnix_mime_part *p = mp.children[k].part;
        ASSERT_EQ(p->index, k);
        ASSERT_EQ(p->headers.count, 3u);
        ASSERT_EQ(p->content_header_count, 2u);
        // X-Other is the third header and no content header, so the first two line up one to one.
        // Comparing addresses shows a pointer left behind by a moved array, which equal text could
        // hide.
        for (uint64_t h = 0; h < 2; ++h) ASSERT_EQ(p->content_headers[h].header, &p->headers.items[h]);
        ASSERT_EQ(p->content_headers[0].param_count, 3u);
        // The parameters keep their written order: charset, format, then name at index 2.
        ASSERT_EQ(str(p->content_headers[0].params[2].value), "f" + std::to_string(k) + ".txt");
        ASSERT_EQ(str(p->content_headers[1].params[0].value), "g" + std::to_string(k) + ".txt");
        // Each part has an "f" name and a "g" filename, so this also repeats that the disposition
        // wins.
        ASSERT_EQ(str(p->data.discrete.file_name), "g" + std::to_string(k) + ".txt");
        ASSERT_EQ(str(p->body), "body " + std::to_string(k));
    }
    EXPECT_EQ(m.tree->part_count, 601u);
    EXPECT_EQ(m.tree->parts[0], m.root());
    ASSERT_TRUE(m.build_entities());
    EXPECT_EQ(m.entities.count, 601u);
    // Item 0 is the headers, so item 600 is the child with index 599.
    EXPECT_EQ(str(m.entities.items[600].data.part.number), "599");
}

TEST(MimeTree, FailuresHandOutNothing) {
    Message m;
    mime_parse_params p = builtin_params();
    p.header_parse_version = 3;  // the children's header split fails
    vq_string body{"--b\n\nx\n", 7};
    pinnix_header h{};
    const char *line = "Content-Type: multipart/mixed; boundary=b\n";
    vq_string l{line, strlen(line)};
    ASSERT_TRUE(pinnix_header_init(&h, &l));
    // The block borrows one header from the stack, so this block must not go through the fixture,
    // whose destructor frees the array.
    pinnix_header_block block{l, {&h, 1}};
    // Any non-null address will do here and it is not dereferenced: the null afterwards proves
    // that the failing call itself cleared the result.
    pinnix_mime_tree *tree = reinterpret_cast<pinnix_mime_tree *>(&m);
    EXPECT_FALSE(pinnix_mime_parse(&block, &body, &p, &tree));
    EXPECT_EQ(tree, nullptr);
    p = builtin_params();
    // The same block and body parse with the normal parameters, so the earlier failure came from
    // the header version and not from the input.
    EXPECT_TRUE(pinnix_mime_parse(&block, &body, &p, &tree));
    EXPECT_EQ(pinnix_mime_tree_root(tree)->part_class, PINNIX_MIME_MULTIPART);
    pinnix_mime_tree_free(tree);
    EXPECT_FALSE(pinnix_mime_parse(nullptr, &body, &p, &tree));
    EXPECT_FALSE(pinnix_mime_parse(&block, &body, nullptr, &tree));
    EXPECT_FALSE(pinnix_mime_parse(&block, &body, &p, nullptr));
    EXPECT_EQ(pinnix_mime_tree_root(nullptr), nullptr);
    pinnix_mime_tree_free(nullptr);
}

TEST(MimeTree, EntityListInit) {
    pinnix_entity_list list;
    ASSERT_TRUE(pinnix_entity_list_init(&list, 5));
    EXPECT_EQ(list.count, 0u);
    EXPECT_EQ(list.capacity, 5u);
    EXPECT_NE(list.items, nullptr);
    free(list.items);
    // A capacity of 0 succeeds without allocating, so a null items pointer alone does not mean
    // failure.
    ASSERT_TRUE(pinnix_entity_list_init(&list, 0));
    EXPECT_EQ(list.items, nullptr);
    // The size in bytes of so many entities does not fit the address space. The request fails and
    // leaves items null instead of pointing at a block that is too small.
    EXPECT_FALSE(pinnix_entity_list_init(&list, UINT64_MAX));
    EXPECT_EQ(list.items, nullptr);
    EXPECT_FALSE(pinnix_entity_list_init(nullptr, 1));
}

TEST(MimeTree, EntitiesGrowPastTheLeafCount) {
    // Preambles and epilogues need more room than 1 + leaves.
    std::string msg = "Content-Type: multipart/mixed; boundary=r\n\nouter pre\n";
    for (int i = 0; i < 10; ++i)
        msg += "--r\nContent-Type: multipart/mixed; boundary=i\n\npre\n--i\n\nleaf\n--i--\npost\n";
    msg += "--r--\nouter post\n";
    Message m;
    ASSERT_TRUE(m.parse(msg));
    ASSERT_TRUE(m.build_entities());
    // The sum is the headers, the outer preamble, ten times preamble, leaf and postamble, and the
    // outer postamble: 33 entities, while 1 + leaves would be 11.
    EXPECT_EQ(m.entities.count, 1u + 1 + 10 * 3 + 1);
    EXPECT_EQ(str(m.entities.items[1].content), "outer pre");
    EXPECT_EQ(str(m.entities.items[2].content), "pre");
    EXPECT_EQ(str(m.entities.items[3].data.part.number), "0:0");
    EXPECT_EQ(str(m.entities.items[m.entities.count - 1].content), "outer post\n");
    Message none;
    pinnix_entity_list list;
    vq_arena arena;
    vq_arena_init(&arena);
    pinnix_header_block block{};
    // Without a tree the list still holds the headers entity.
    ASSERT_TRUE(pinnix_entities_build(&list, &arena, &block, nullptr));
    EXPECT_EQ(list.count, 1u);
    free(list.items);
    EXPECT_FALSE(pinnix_entities_build(&list, nullptr, &block, nullptr));
    // The failed build has to clear the pointer, which still held the address freed just above.
    EXPECT_EQ(list.items, nullptr);
    vq_arena_free(&arena);
}

// A cleared tree, entity list and arena parse every message as new ones do, in any order; a
// failed parse frees the tree it was given.
TEST(MimeTree, ClearedTreeParsesLikeANewOne) {
    // The order matters: small, plain and empty messages come first, then a very large one, then
    // the first again. Leftovers of a bigger message would show up in the smaller one after it.
    std::vector<std::string> messages = {kMixed, "Subject: plain\n\nbody\n", ""};
    std::string many = "Content-Type: multipart/mixed; boundary=b\n\npre\n";
    for (int i = 0; i < 600; ++i)
        many += "--b\nContent-Type: text/plain; charset=us-ascii; name=\"f" + std::to_string(i) +
                ".txt\"\nContent-Type: message/rfc822\n\nSubject: inner\n\nbody\n";
    messages.push_back(many + "--b--\npost\n");
    messages.push_back(kMixed);
    // Flattens walk, entities and the fields of all parts into one string without addresses, so
    // results from different memory can be compared. The entity list is a parameter because the
    // second loop uses a shared one instead of the fixture's.
    auto describe = [](Message &m, const pinnix_entity_list &entities) {
        std::string d = walk_trace(m.root()) + "|";
        for (const std::string &e : entity_summary(entities)) d += e + "|";
        for (uint64_t i = 0; i < m.tree->part_count; ++i) {
            const pinnix_mime_part *p = m.tree->parts[i];
            d += str(p->type.media_type) + " " + str(p->file_name) + " " + std::to_string(p->headers.count);
            for (uint64_t k = 0; k < p->content_header_count; ++k)
                for (uint64_t j = 0; j < p->content_headers[k].param_count; ++j)
                    d += " " + str(p->content_headers[k].params[j].value);
            d += "|";
        }
        return d;
    };
    std::vector<std::string> fresh;
    for (const std::string &text : messages) {
        Message m;
        ASSERT_TRUE(m.parse(text));
        ASSERT_TRUE(m.build_entities());
        fresh.push_back(describe(m, m.entities));
    }
    const mime_parse_params params = builtin_params();
    // Null in the first round, so that round makes a new tree and the later ones reuse it.
    pinnix_mime_tree *spare = nullptr;
    pinnix_entity_list entities{};
    vq_arena arena;
    vq_arena_init(&arena);
    for (size_t i = 0; i < messages.size(); ++i) {
        Message m;
        ASSERT_TRUE(m.parse(messages[i]));
        // parse() is called here for its split of headers and body. Its own tree is dropped so
        // that the next call can build one in the spare.
        pinnix_mime_tree_free(m.tree);
        m.tree = nullptr;
        ASSERT_TRUE(pinnix_mime_parse(&m.block, &m.body, &params, &m.tree, spare));
        // A given tree has to be the one that is returned; a new one would mean that the storage
        // is not reused.
        EXPECT_TRUE(!spare || m.tree == spare) << i;
        ASSERT_TRUE(pinnix_entities_rebuild(&entities, &arena, &m.block, m.root()));
        EXPECT_EQ(describe(m, entities), fresh[i]) << i;
        // The size says how much memory may be kept. After the large message the child array has
        // to shrink to 16 KiB or less, which is checked below.
        pinnix_mime_tree_clear(m.tree, 16 * 1024);
        vq_arena_clear(&arena, 16 * 1024);
        spare = m.tree;
        // Takes the tree away from the fixture, whose destructor would otherwise free it at the
        // end of the round while spare still points to it.
        m.tree = nullptr;
        EXPECT_EQ(pinnix_mime_tree_root(spare), nullptr);
        EXPECT_EQ(spare->part_count, 0u);
        EXPECT_LE(spare->child_capacity * sizeof(pinnix_mime_child), 16u * 1024);
    }
    Message failing;
    ASSERT_TRUE(failing.parse(kMixed));
    mime_parse_params bad = builtin_params();
    bad.header_parse_version = 3;
    pinnix_mime_tree *tree = nullptr;
    // This call takes over spare and frees it when it fails, so spare must be neither used nor
    // freed afterwards.
    EXPECT_FALSE(pinnix_mime_parse(&failing.block, &failing.body, &bad, &tree, spare));
    EXPECT_EQ(tree, nullptr);
    free(entities.items);
    vq_arena_free(&arena);
    pinnix_mime_tree_clear(nullptr, 0);
}

// ---- Python's e-mail test messages ----

struct Leaf {
    std::string type, charset, filename;
};

struct LeafCollector {
    std::vector<Leaf> leaves;
};

// Empty fields become "-", and are compared in that form with the recorded leaves. It returns true
// throughout so that no leaf is missed.
bool collect_leaf(pinnix_mime_part *part, void *user, void *, const vq_string *) {
    auto &c = *static_cast<LeafCollector *>(user);
    auto text = [](const vq_string &s) { return s.len ? std::string(s.data, s.len) : std::string("-"); };
    c.leaves.push_back({text(part->type.media_type), text(part->data.discrete.charset),
                        text(part->data.discrete.file_name)});
    return true;
}

// Changes ASCII letters alone, 'A' (65) to 'a' (97), so the result does not depend on the locale
// and UTF-8 bytes stay as they are.
std::string lower(std::string s) {
    for (char &c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return s;
}

TEST(MimeTree, PythonEmailMessages) {
    const std::string dir = tarvik_test::email_corpus_dir();
    tarvik_test::email_corpus corpus;
    // A fatal failure inside the helper would end just the helper; the wrapper ends this test too.
    ASSERT_NO_FATAL_FAILURE(tarvik_test::read_email_corpus(&corpus));
    // The fixed count keeps the test from passing on a corpus that was read in part or not at all.
    ASSERT_EQ(corpus.counts.size(), 47u);
    for (const auto &[name, count] : corpus.counts) {
        // Binary mode keeps CR LF pairs as they are on disk, which matters to a parser that cuts
        // at line breaks.
        std::ifstream in(dir + name, std::ios::binary);
        ASSERT_TRUE(in.good()) << name;
        std::stringstream ss;
        ss << in.rdbuf();
        Message m;
        ASSERT_TRUE(m.parse(ss.str())) << name;
        LeafCollector c;
        ASSERT_TRUE(
            pinnix_mime_walk(m.root(), collect_leaf, nullptr, nullptr, nullptr, nullptr, &c, nullptr));
        ASSERT_TRUE(m.build_entities());
        size_t parts = 0;
        for (uint64_t i = 0; i < m.entities.count; ++i)
            parts += m.entities.items[i].kind == PINNIX_ENTITY_MIME_PART;
        // The walk and the entity list are two ways to reach the leaves, and must agree before
        // either is compared with the recorded count.
        EXPECT_EQ(parts, c.leaves.size()) << name;
        EXPECT_EQ(c.leaves.size(), count) << name;
        const std::vector<tarvik_test::corpus_leaf> &want = corpus.leaves[name];
        // A wrong number of leaves does not end the test, so the loop stops at the shorter of the
        // two lists.
        for (size_t i = 0; i < want.size() && i < c.leaves.size(); ++i) {
            EXPECT_EQ(lower(c.leaves[i].type), lower(want[i].type)) << name << " leaf " << i;
            EXPECT_EQ(lower(c.leaves[i].charset), lower(want[i].charset)) << name << " leaf " << i;
            // Types and charsets are compared without regard to case, file names exactly.
            EXPECT_EQ(c.leaves[i].filename, want[i].file_name) << name << " leaf " << i;
        }
    }
}

}  // namespace

// A long boundary over a body of near misses ("b" then a's, against a's): a search that costs
// body times boundary length would run for hours here.
TEST(MimeTree, LongBoundaryOverNearMissesStaysLinear) {
    // The boundary is 2^16 + 1 bytes and the run of a's below is 2^22, so comparing the boundary
    // afresh at each position could cost about 2^38 steps.
    const std::string boundary = "b" + std::string(1 << 16, 'a');
    const std::string body = std::string(4 << 20, 'a') + "\n--" + boundary + "\n\nx\n--" + boundary + "--\n";
    Message m;
    ASSERT_TRUE(m.parse("Content-Type: multipart/mixed; boundary=" + boundary + "\n\n" + body));
    ASSERT_EQ(m.root()->part_class, PINNIX_MIME_MULTIPART);
    // The preamble is the whole run of a's without the line break that belongs to the first
    // delimiter.
    EXPECT_EQ(m.root()->data.multipart.preamble.len, size_t{4} << 20);
    ASSERT_EQ(m.root()->data.multipart.child_count, 1u);
    EXPECT_EQ(str(child(m.root(), 0)->body), "x");
}

namespace {

// Where the memmem walk over a multipart body finds its delimiter lines: every occurrence of the
// boundary in turn, the search going on behind it, and a hit when "--" and only dashes stand
// between it and the line start. The reference of the dash walk.
std::vector<size_t> memmem_delimiters(const std::string &body, const std::string &boundary) {
    const char *b = body.data();
    const size_t n = body.size(), m = boundary.size();
    // pos is the start of the text not yet claimed by a delimiter line, and search is where memmem
    // goes on. They part ways when an occurrence turns out to be no delimiter.
    size_t pos = 0, search = 0;
    std::vector<size_t> out;
    // search < n is tested first, since n - search is unsigned and would wrap if search were past
    // the end.
    while (search < n && n - search >= m) {
        const char *hit = static_cast<const char *>(memmem(b + search, n - search, boundary.data(), m));
        if (!hit) break;
        const size_t h = static_cast<size_t>(hit - b);
        // Goes on behind the whole occurrence, so overlapping ones are not seen: "aa" in "aaa" is
        // found once, at 0.
        search = h + m;
        // The first test keeps both dashes at or behind pos, and so keeps the reads of b[h - 1]
        // and b[h - 2] inside the body.
        if (h < pos + 2 || b[h - 1] != '-' || b[h - 2] != '-') continue;
        // Signed, because the position can fall below zero: with the boundary at offset 2 it
        // starts at -1. For "----b" it starts at 1 and runs down to -1, which counts as the line
        // start.
        ptrdiff_t q = static_cast<ptrdiff_t>(h) - 3;
        while (q >= static_cast<ptrdiff_t>(pos) && b[q] == '-') --q;
        if (q >= static_cast<ptrdiff_t>(pos) && b[q] != '\n') continue;
        // Records the two dashes next to the boundary, not the start of the line: "----b" gives 2.
        out.push_back(h - 2);
        const char *line_end;
        // The rest of the delimiter line is passed over, so a second occurrence of the boundary on
        // it does not count.
        pos = static_cast<size_t>(vq_line_next(b + h + m, b + n, &line_end) - b);
        search = pos;
    }
    return out;
}

TEST(MimeTreeBoundarySearch, DashWalkFindsWhatMemmemFinds) {
    // With a fixed seed, and plain remainders instead of library distributions, each run tests the
    // same bodies on any platform, and a reported round can be repeated.
    std::mt19937 rng(47);
    // Some boundaries repeat themselves, as "aa" and "XYXY", and some contain or start with
    // dashes. The pieces use many of the same characters, so near misses and accidental matches
    // are frequent.
    const char *const boundaries[] = {"XYZ", "b1", "=_Part_0123", "-", "a-b", "aa", "XYXY", "--x"};
    const char *const pieces[] = {"-", "--", "\n", "\r\n", "X", "Y", "Z", "a", "b", "1", "text ", "---"};
    size_t checked = 0;
    for (int round = 0; round < 3000; ++round) {
        std::string boundary = boundaries[round % 8];
        std::string body;
        size_t count = rng() % 80;
        for (size_t i = 0; i < count; ++i) {
            // Two rolls in ten add a delimiter line, about a third of them closing; one adds the
            // delimiter wherever the text happens to stand, often mid-line; the other seven add a
            // random piece.
            uint32_t roll = rng() % 10;
            if (roll < 2)
                body += "\n--" + boundary + (rng() % 3 == 0 ? "--" : "") + "\n";
            else if (roll < 3)
                body += "--" + boundary;
            else
                body += pieces[rng() % 12];
        }
        // Now and then adds 5000 dashes in a row or 3000 lines of one dash, long runs that the
        // short random pieces would hardly produce.
        if (round % 50 == 0) body += std::string(5000, '-') + "\n--" + boundary + "\nend\n";
        if (round % 50 == 1)
            for (int i = 0; i < 3000; ++i) body += "-\n";
        std::string message = "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\n\n" + body;
        Message msg;
        ASSERT_TRUE(msg.parse(message));
        // The reference runs on the body as the fixture split it, so its offsets count from the
        // same start as the delimiter pointers compared below.
        std::vector<size_t> expected = memmem_delimiters(std::string(msg.body.data, msg.body.len), boundary);
        const pinnix_mime_part *root = msg.root();
        if (expected.empty()) {
            EXPECT_NE(root->part_class, PINNIX_MIME_MULTIPART) << round;
            continue;
        }
        if (root->part_class != PINNIX_MIME_MULTIPART) {
            // Records the failure and moves on, since data.multipart must not be read for a part
            // of another class.
            ADD_FAILURE() << "round " << round;
            continue;
        }
        const pinnix_mime_multipart &mp = root->data.multipart;
        // Each delimiter line closes the text before it; the text after the last is a part of its
        // own unless that line closes the body.
        ASSERT_TRUE(mp.child_count + 1 == expected.size() || mp.child_count == expected.size()) << round;
        for (uint64_t k = 0; k < mp.child_count; ++k) {
            // Child k ends at delimiter k + 1. With three delimiters the children 0 and 1 refer to
            // the second and third; a third child exists when the last line does not close the
            // body, and it refers to the third as well.
            size_t at = k + 1 < expected.size() ? expected[k + 1] : expected.back();
            EXPECT_EQ(static_cast<size_t>(mp.children[k].delimiter.data - msg.body.data), at) << round;
        }
        ++checked;
    }
    // Rounds without a delimiter skip the position checks, so this makes sure that enough rounds
    // really compared something.
    EXPECT_GT(checked, 1000u);
}

}  // namespace
