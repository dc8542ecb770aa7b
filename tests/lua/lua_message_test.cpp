/*
 * Analyzes mail messages in C++ and checks what Lua scripts see of the result: headers, MIME
 * parts, entities, objects, files, envelope, signatures and addresses. The fixture stores the
 * current analysis in a global, a small library named m hands it to scripts, and run() compiles a
 * script, calls one function inside a message and returns its results as text. Tests that need
 * objects, files or signatures build those records by hand and hang them on g_set or the analysis
 * first. Records are borrowed from C++, so they must stay alive while a script runs, and the
 * globals are cleared before the storage behind them goes.
 */
#include "lua/lua_message.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "analysis/pinnix_analyze.h"
#include "analysis/pinnix_index.h"
#include "analysis/pinnix_instance.h"
#include "lua/lua_common.h"
#include "lua/lua_envelope.h"
#include "lua/lua_file.h"
#include "lua/lua_signature.h"
#include "tests/lua/lua_test_support.h"

namespace {

// The functions in the m library receive nothing but the Lua state, so the current analysis
// reaches them through this global. The fixture owns it: analyze() replaces it and TearDown()
// frees it and sets it back to null.
pinnix_analysis *g_analysis = nullptr;
// Borrowed, unlike the analysis: it points at sequences a test has built in static or local
// storage. A test that sets it empties it again before it returns, so that a later m.set() does
// not follow old pointers.
pinnix_object_sequence_array g_set{};

// Pushes the analysis that is current at the time of the call, so a script must call m.analysis()
// after analyze() has run. The return value 1 tells Lua that one result is on the stack.
int t_analysis(lua_State *L) {
    lua_vqanalysis.push(L, g_analysis);
    return 1;
}

int t_set(lua_State *L) {
    lua_vqobjectset.push(L, g_set);
    return 1;
}

// Runs a full collection at a chosen point, so that a test can show what happens to a view or a
// record once the script has dropped its last reference.
int t_collect(lua_State *L) {
    lua_gc(L, LUA_GCCOLLECT);
    return 0;
}

// m.owned(address): whether its record is in the script-owned set.
int t_owned(lua_State *L) {
    // check() yields a pointer to the userdata's slot, and the star reads the record pointer from
    // it. The set is searched by that record address, not by the address text, so two equal
    // addresses count as two records.
    lua_pushboolean(L, luabind_owned_record_contains(*lua_vqemailaddress.check(L, 1)));
    return 1;
}

// Used just as a key for luabind_owned_record_contains(). The record may have been freed by the
// time the test reads this pointer, so it must not be dereferenced.
const void *g_record = nullptr;

// m.keep(address): remembers the record's address for the test to look up after collection.
int t_keep(lua_State *L) {
    g_record = *lua_vqemailaddress.check(L, 1);
    return 0;
}

// The pair of null pointers ends the list, as Lua's registration convention requires; a new
// function goes before it.
const luaL_Reg m_functions[] = {{"analysis", t_analysis}, {"set", t_set}, {"collect", t_collect}, {"owned", t_owned}, {"keep", t_keep}, {nullptr, nullptr}};
const LuaLibrary m_library("m", m_functions);
// Names m alone. The common components are registered once for the suite in SetUpTestSuite(),
// before a script is compiled.
const LuaComponent *const components[] = {&m_library, nullptr};

// Shaped so that near misses show: three headers share a name, Subject has three spaces before its
// value so raw and trimmed values differ, the second part's type mixes upper and lower case, and
// there is text before and after the parts. Several expected numbers follow from it, such as 5
// headers and 18 bytes for the Subject line, so an edit here changes them.
const char k_message[] =
    "Received: from a\r\n"
    "Received: from b\r\n"
    "Received: from c\r\n"
    "Subject:   hello\r\n"
    "Content-Type: multipart/mixed; boundary=\"XX\"\r\n"
    "\r\n"
    "the preamble\r\n"
    "--XX\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "\r\n"
    "plain body\r\n"
    "--XX\r\n"
    "Content-Type: APPLICATION/Octet-Stream\r\n"
    "Content-Disposition: attachment; filename=\"a.bin\"\r\n"
    "\r\n"
    "bytes\r\n"
    "--XX--\r\n"
    "the epilogue\r\n";

// Gives each test a fresh instance and analyzer, made in that order because the analyzer is built
// from the instance, and torn down in the reverse order with the analysis first. A test calls
// analyze() and then run(), as often as it likes; the scripts read the analysis that was made
// last.
class LuaMessage : public ::testing::Test {
  protected:
    // The ASSERT makes a failed registration show up as such, ahead of the script errors that
    // would follow from it.
    static void SetUpTestSuite() { ASSERT_TRUE(lua_register_common_components()); }

    void SetUp() override {
        instance = pinnix_instance_new();
        ASSERT_NE(instance, nullptr);
        analyzer = pinnix_analyzer_new(instance);
        ASSERT_NE(analyzer, nullptr);
    }
    void TearDown() override {
        pinnix_analysis_free(g_analysis);
        g_analysis = nullptr;
        pinnix_analyzer_free(analyzer);
        pinnix_instance_free(instance);
    }

    void analyze(const std::string &message) {
        // The copy is a member because the vq_string below holds just a pointer and a length. The
        // bytes thus outlive this call and stay put while scripts read from the analysis.
        text = message;
        vq_string t{text.data(), text.size()};
        pinnix_analysis_free(g_analysis);
        // Cleared before the new analysis is made, so that the check below proves a new result.
        // Without it, a call that left the output untouched would pass with a freed pointer, and
        // TearDown() would free it again.
        g_analysis = nullptr;
        // Zeroed, so no handler is set: the analysis yields its records without calling back into
        // the test.
        pinnix_handler_table table{};
        pinnix_analyze(analyzer, &t, nullptr, nullptr, nullptr, &table, nullptr, &g_analysis);
        ASSERT_NE(g_analysis, nullptr);
    }

    // Runs f() of src inside a message; its results or the error text.
    std::string run(const std::string &src, const char *fn = "f") {
        luatest::Recorder rec;
        bool ok = false;
        // Compilation is separate from running: the compiled form comes back as bytes in a
        // std::string and is loaded by pointer and size. Compile errors land in the recorder, and
        // the last one is returned as the result, so it shows up in the failed comparison.
        std::string kept = luatest::compile_kept(src, &rec, &ok, components);
        if (!ok) return "compile failed: " + (rec.errors.empty() ? std::string() : rec.errors.back());
        LuaScript s("CLF", components, LUA_SCRIPT_MAX_INSTRUCTION_LIMIT, false);
        // The order matters: load, begin a message, call, end the message. Objects a script
        // obtains belong to the message, so the results are turned into a std::string before
        // end_message() makes them unusable.
        if (!s.load_kept(kept.data(), kept.size()) || !s.begin_message(nullptr, nullptr)) return "no message";
        std::string out = luatest::call_text(s, fn);
        s.end_message();
        return out;
    }

    pinnix_instance *instance = nullptr;
    pinnix_analyzer *analyzer = nullptr;
    std::string text;
};

// Names match without regard to case, and the second argument of find() picks the nth header of
// that name: 2 gives "from b", while 4 and 99 give two nils because there are three. An item
// position may be negative, so item(-1) is the Content-Type header, whereas 0 and 6 lie outside
// the five headers and give nil.
TEST_F(LuaMessage, HeadersFindIterateAndValues) {
    analyze(k_message);
    EXPECT_EQ(run("function f() local h = m.analysis():headers() local x, i = h:find('received', 2) "
                  "local y, j = h:find('RECEIVED', 4) local z, k = h:find('received', 99) "
                  "return #h, tostring(x), i, y, j, z, k end"),
              "5, Received: from b\r\n, 2, nil, nil, nil, nil");
    EXPECT_EQ(run("function f() local h = m.analysis():headers() local out = {} "
                  "for x, i in h:iterate('received') do out[#out + 1] = tostring(x:value()) .. '@' .. i end "
                  "for x, i in h:iterate() do out[#out + 1] = i end "
                  "for n, v, i in h:pairs() do if i == 4 then out[#out + 1] = tostring(n) .. '=' .. tostring(v) end end "
                  "return table.concat(out, ',') end"),
              "from a@1,from b@2,from c@3,1,2,3,4,5,Subject=hello");
    EXPECT_EQ(run("function f() local h = m.analysis():headers():item(4) "
                  "return tostring(h:value(true)), tostring(h:value()), h:name('subject'), h:name('subj'), "
                  "tostring(h:name()), h:ismime(), m.analysis():headers():item(-1):ismime(), #h, "
                  "m.analysis():headers():item(6), m.analysis():headers():item(0) end"),
              "   hello, hello, true, false, Subject, false, true, 18, nil, nil");
    // headers(true) yields the whole block in place of the list. strstr finds the line end of the
    // last header, and the added 2 counts that line end but leaves out the blank line after it.
    EXPECT_EQ(run("function f() return #m.analysis():headers(true) end"),
              std::to_string(strstr(k_message, "\r\n\r\n") + 2 - k_message));
}

// The root has depth 0 and no parent, and its two parts have depth 1. type_major() folds to lower
// case unless given true, so the second part shows both "application" and "APPLICATION", while
// type() keeps the spelling of the message in both forms. A part without children gives nil, not
// an empty table.
TEST_F(LuaMessage, MimeTreeAndEntities) {
    analyze(k_message);
    EXPECT_EQ(run("function f() local r = m.analysis():mime() local c = r:children() "
                  "return r:ismultipart(), r:depth(), r:parent(), #c, tostring(r:preamble()), "
                  "tostring(r:epilogue()):sub(1, 12), r:type_major(), tostring(r:type_minor()), r:charset(), "
                  "r:message() end"),
              "true, 0, nil, 2, the preamble, the epilogue, multipart, mixed, nil, nil");
    EXPECT_EQ(run("function f() local c = m.analysis():mime():children() local a, b = c[1], c[2] "
                  "return tostring(a:charset()), tostring(a:body()), a:children(), a:depth(), "
                  "a:parent():ismultipart(), tostring(b:type(true)), tostring(b:type()), "
                  "tostring(b:type_major(true)), b:type_major(), tostring(b:type_minor(true)), "
                  "tostring(b:filename()), b:preamble(), tostring(b:headers():item(2):name()), "
                  "tostring(b:headers(true)):sub(1, 13) end"),
              "utf-8, plain body, nil, 1, true, APPLICATION/Octet-Stream, APPLICATION/Octet-Stream, "
              "APPLICATION, application, Octet-Stream, a.bin, nil, Content-Disposition, Content-Type:");
    // One entity per header block, part and artifact, in the analysis' order.
    std::string want;
    // The expected text is built from the C++ records, so the test does not fix how many entities
    // the analysis makes. The comma goes before each item but the first, which matches
    // table.concat in the script.
    for (uint64_t i = 0; i < g_analysis->entity_count; ++i) {
        const pinnix_entity &e = g_analysis->entities[i];
        // Indexed directly by e.kind, so the order of the names must follow the numeric values of
        // the entity kinds. A kind beyond the third would read past the array and needs a name
        // here first.
        static const char *const names[] = {"headers", "mimepart", "artifact"};
        want += std::string(i ? "," : "") + names[e.kind] + ":" + std::to_string(e.content.len);
    }
    // Keeps the two comparisons around it from passing on an empty or nearly empty list.
    ASSERT_GT(g_analysis->entity_count, 2u);
    EXPECT_EQ(run("function f() local out = {} for i, e in ipairs(m.analysis():entities()) do "
                  "out[#out + 1] = e:typename() .. ':' .. #e end return table.concat(out, ',') end"),
              want);
    // Both sides write a short code for an entity. A header block with five headers gives "5nil",
    // since it has no MIME part; a part at depth 1 gives "12", its depth followed by the 2 results
    // that artifact() returns even for an entity that is no artifact; an artifact gives its name
    // and "true", since its parent is the multipart.
    EXPECT_EQ(run("function f() local out = {} for _, e in ipairs(m.analysis():entities()) do "
                  "if e:isartifact() then local n, p = e:artifact() out[#out + 1] = n .. tostring(p:ismultipart()) "
                  "elseif e:isheaders() then out[#out + 1] = #e:headers() .. tostring(e:mimepart()) "
                  "else out[#out + 1] = tostring(e:mimepart():depth()) .. select('#', e:artifact()) end end "
                  "return table.concat(out, ',') end"),
              [&] {
                  std::string s;
                  for (uint64_t i = 0; i < g_analysis->entity_count; ++i) {
                      const pinnix_entity &e = g_analysis->entities[i];
                      if (i) s += ",";
                      // The name is a pointer with a length, so the string is built from both and
                      // does not rely on a closing zero byte.
                      if (e.kind == PINNIX_ENTITY_ARTIFACT) s += std::string(e.data.artifact.name.data, e.data.artifact.name.len) + "true";
                      else if (e.kind == PINNIX_ENTITY_HEADERS) s += std::to_string(e.data.headers.count) + "nil";
                      else s += std::to_string(e.data.part.part->depth) + "2";
                  }
                  return s;
              }());
}

// Compares counts over eight sample messages. The walk follows children() and also message(), so
// it enters attached messages; its total is merely tested to be above 0, because the point is that
// the whole tree can be visited without an error. The script guards against nil from headers() and
// entities().
TEST_F(LuaMessage, EveryTestMessageWalksLikeItsRecords) {
    for (int n = 1; n <= 8; ++n) {
        // Binary mode keeps the line ends as they are in the file, so that the analysis sees the
        // same bytes on every platform.
        std::ifstream in(std::string(TARVIK_SOURCE_DIR) + "/tests/analysis/data/email/msg_0" + std::to_string(n) + ".txt",
                         std::ios::binary);
        ASSERT_TRUE(in) << n;
        std::stringstream ss;
        ss << in.rdbuf();
        analyze(ss.str());
        std::string want = std::to_string(g_analysis->headers.headers.count) + "/" +
                           std::to_string(g_analysis->entity_count);
        EXPECT_EQ(run("function f() local a = m.analysis() local h = a:headers() local n = 0 "
                      "if h then for _ in h:iterate() do n = n + 1 end end "
                      "local function walk(p) local k = 1 local c = p:children() "
                      "if c then for _, x in ipairs(c) do k = k + walk(x) end end "
                      "if p:message() then k = k + walk(p:message()) end return k end "
                      "return n .. '/' .. #(a:entities() or {}), a:mime() and walk(a:mime()) > 0 end"),
                  want + ", true")
            << n;
    }
}

// The headers, MIME parts and entities msgdump prints for a file, one line each, in the form the
// walk script below writes.
std::string msgdump_lines(const std::string &file) {
    // The path stands in single quotes so that the shell keeps a path with spaces in one piece.
    // Error output is dropped, which leaves just the dump itself to be read.
    std::string command = std::string(TARVIK_BINARY_DIR) + "/tools/msgdump '" + file + "' 2>/dev/null";
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr) return "no msgdump";
    std::string out;
    char buf[65536];
    // Holds the bytes of the last read. The loop appends exactly that many, since buf has no
    // closing zero, and stops when fread gives 0.
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    // Cuts one value out of a line of the dump. With text set it expects a quoted value and stops
    // at the closing quote; otherwise it stops at a comma or brace, so "size": 12, gives 12. A
    // backslash takes the next character with it, which is why an escaped quote does not end the
    // value. A missing key gives "?", which then shows in the comparison.
    auto field = [](const std::string &line, const std::string &key, bool text) {
        std::string pattern = "\"" + key + "\": " + (text ? "\"" : "");
        size_t at = line.find(pattern);
        if (at == std::string::npos) return std::string("?");
        std::string value;
        for (size_t i = at + pattern.size(); i < line.size(); ++i) {
            char c = line[i];
            if (text ? c == '"' : (c == ',' || c == '}')) break;
            if (c == '\\' && i + 1 < line.size()) {
                char e = line[++i];
                value += e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
                continue;
            }
            value += c;
        }
        return value;
    };
    std::string lines, section;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        // A line that starts with exactly two spaces and a quote opens a section. The name begins
        // at position 3: for "headers" the closing quote is at 10, so 10 - 3 = 7 characters are
        // taken. Deeper lines do not match and keep the current section.
        if (line.rfind("  \"", 0) == 0) section = line.substr(3, line.find('"', 3) - 3);
        if (section == "headers" && line.find("{\"name\"") != std::string::npos) {
            lines += "H|" + field(line, "name", true) + "|" + field(line, "value", true) + "\n";
        } else if (section == "mime" && line.find("{\"number\"") != std::string::npos) {
            std::string cls = field(line, "class", true);
            lines += "M|" + field(line, "number", true) + "|" + cls + "|" + field(line, "depth", false) + "|" +
                     field(line, "type", true) + "|" + field(line, "size", false);
            // The two extra fields are added under the same condition as in the walk script, which
            // asks isdiscrete(). The field order and the separators must change on both sides
            // together.
            if (cls == "discrete") lines += "|" + field(line, "charset", true) + "|" + field(line, "file_name", true);
            lines += "\n";
        } else if (section == "entities" && line.find("{\"index\"") != std::string::npos) {
            lines += "E|" + field(line, "index", false) + "|" + field(line, "kind", true) + "|" +
                     field(line, "size", false) + "\n";
        }
    }
    return lines;
}

// Part numbers are paths counted from 0, though Lua counts from 1, hence i - 1. A multipart root
// has an empty number, its second child is 1, and the first child of that is 1:0; a root that is a
// single part is numbered 0. An attached message takes 0 below its part. The empty loop over
// pairs() just proves that it runs to its end, and the closing line feed matches msgdump_lines,
// which ends each line with one.
const char k_walk[] =
    "local function walk(p, number, out)\n"
    "  local cls = p:isdiscrete() and 'discrete' or p:ismultipart() and 'multipart' or 'message'\n"
    "  local ty = p:type() and tostring(p:type()) or ((p:type_major() or '?') .. '/' .. tostring(p:type_minor() or ''))\n"
    "  local line = 'M|' .. number .. '|' .. cls .. '|' .. p:depth() .. '|' .. ty .. '|' .. #p:body()\n"
    "  if p:isdiscrete() then line = line .. '|' .. tostring(p:charset() or '') .. '|' .. tostring(p:filename() or '') end\n"
    "  out[#out + 1] = line\n"
    "  local prefix = number == '' and '' or number .. ':'\n"
    "  for i, c in ipairs(p:children() or {}) do walk(c, prefix .. (i - 1), out) end\n"
    "  if p:message() then walk(p:message(), prefix .. '0', out) end\n"
    "end\n"
    "function f()\n"
    "  local a, out = m.analysis(), {}\n"
    "  for n, v in a:headers():pairs() do end\n"
    "  for h in a:headers():iterate() do out[#out + 1] = 'H|' .. tostring(h:name()) .. '|' .. tostring(h:value(true)) end\n"
    "  if a:mime() then walk(a:mime(), a:mime():isdiscrete() and '0' or '', out) end\n"
    "  local kinds = {headers = 'headers', mimepart = 'part', artifact = 'artifact'}\n"
    "  for i, e in ipairs(a:entities() or {}) do out[#out + 1] = 'E|' .. (i - 1) .. '|' .. kinds[e:typename()] .. '|' .. #e end\n"
    "  return table.concat(out, '\\n') .. '\\n'\n"
    "end\n";

// Compares two independent readers of the same files: the Lua bindings in this process and the
// msgdump tool run as a separate program. The tool must have been built in the binary directory.
TEST_F(LuaMessage, WalksMatchMsgdump) {
    for (int n = 1; n <= 8; ++n) {
        std::string file = std::string(TARVIK_SOURCE_DIR) + "/tests/analysis/data/email/msg_0" + std::to_string(n) + ".txt";
        std::ifstream in(file, std::ios::binary);
        ASSERT_TRUE(in) << file;
        std::stringstream ss;
        ss << in.rdbuf();
        analyze(ss.str());
        std::string want = msgdump_lines(file);
        // If the tool cannot start, or prints nothing, the text has no such line. The test then
        // stops with its own message instead of showing a long difference between the walk and an
        // empty dump.
        ASSERT_NE(want.find("E|0|headers"), std::string::npos) << "msgdump gave no entities for " << file;
        EXPECT_EQ(run(k_walk), want) << file;
    }
}

// Builds five objects by hand and puts them in the sequence "one", while "two" is empty. Sequence
// names are matched with regard to case, so "One" gives no results. Missing objects, parents and
// sequences also give no results instead of one nil, which the script makes visible with
// select('#', ...).
TEST_F(LuaMessage, ObjectsSequencesAndSets) {
    analyze(k_message);
    static pinnix_object objects[5]{};
    static pinnix_object *refs[5];
    for (int i = 0; i < 5; ++i) {
        // The array is static and so keeps its contents if the test is repeated in one process;
        // clearing each element drops the parent, hash and data left by the run before.
        objects[i] = {};
        objects[i].entity = &g_analysis->entities[0];
        // Gives the kinds 1 to 5 in turn. The first two read back as headers and mimepart, and the
        // fifth is replaced by the email kind further down.
        objects[i].kind = static_cast<uint32_t>(i + 1 < 6 ? i + 1 : 0);
        objects[i].content = {"abc", 3};
        refs[i] = &objects[i];
    }
    objects[0].data.headers = g_analysis->headers.headers;
    objects[1].parent = &objects[0];
    // Copies 65 bytes: the 64 digits and the closing zero of c_str(). The temporary string lives
    // until the end of the statement, which is long enough for the copy.
    memcpy(objects[1].attributes.sha256, std::string(64, 'a').c_str(), 65);
    objects[4].kind = PINNIX_OBJECT_EMAIL;
    static email_address address{};
    vq_string at{"Ann <ann@example.org>", 21};
    ASSERT_TRUE(email_address_parse(&at, 0, &address));
    objects[4].data.email = &address;
    // Both sequences point at the same array of references and differ in their count, so "two"
    // shows that the count decides and not the pointer.
    static pinnix_object_sequence sequences[2] = {{{"one", 3}, refs, 5}, {{"two", 3}, refs, 0}};
    g_set = {sequences, 2};
    EXPECT_EQ(run("function f() local s = m.set() local q = s:sequence('one') local out = {} "
                  "for o, i in q:iterate(2) do out[#out + 1] = o:type() .. i end "
                  "local x = s:object('none') "
                  "return #s, select('#', s:sequences()), (select(2, s:sequences())), #q, q:name(), table.concat(out, ','), x, select('#', s:object('none')), "
                  "select('#', s:sequence('One')), s:object('two'), tostring(s:object('one', -1)) end"),
              "2, 2, two, 5, one, headers1,mimepart2, nil, 0, 0, nil, abc");
    EXPECT_EQ(run("function f() local q = m.set():sequence('one') return q:iterate(0) end"),
              "error: bad argument #1 to 'iterate' (max count must be greater than zero)");
    EXPECT_EQ(run("function f() local s = m.set() local o1, o2, o5 = s:object('one', 1), s:object('one', 2), "
                  "s:object('one', 5) "
                  "return select('#', o1:parent()), o2:parent():isheaders(), #o1:headers(), o2:hassha256(), "
                  "o2:sha256() == string.rep('a', 64), o1:sha256(), select('#', o5:type()), o5:isemailaddress(), "
                  "tostring(o5:emailaddress():addrspec()), o1:emailaddress(), o1:entity():isheaders(), #o1, "
                  "tostring(o1:content()), o1:file(), o1:url() end"),
              "0, true, 5, true, true, nil, 0, true, ann@example.org, nil, true, 3, abc, nil, nil");
    // The sum checks sizes and positions at once: the sequences give 5*1 + 0*2 = 5, the objects of
    // "one" give 1+2+3+4+5 = 15, and together that is 20. A single step over the missing sequence
    // would add 1000.
    EXPECT_EQ(run("function f() local n = 0 for s, i in m.set():sequence_iterate() do n = n + #s * i end "
                  "for o, i in m.set():object_iterate('one') do n = n + i end "
                  "for o in m.set():object_iterate('none') do n = n + 1000 end return n end"),
              "20");
    g_set = {};
}

// Globals survive from one message to the next because the same LuaScript runs both. The analysis
// is not replaced in between, so the refusal comes from the end of the message and not from freed
// data. The iterator is stepped once in the first message, so a half-used one is covered.
TEST_F(LuaMessage, ObjectsKeptPastTheirMessageAreRefused) {
    analyze(k_message);
    luatest::Recorder rec;
    bool ok = false;
    std::string kept = luatest::compile_kept(
        "function keep() _G.h = m.analysis():headers() _G.it = h:iterate() it() return #h end "
        "function use() return #h end function step() return it() end "
        "function part() return m.analysis():mime() end",
        &rec, &ok, components);
    ASSERT_TRUE(ok);
    LuaScript s("CLF", components, 4096, false);
    ASSERT_TRUE(s.load_kept(kept.data(), kept.size()));
    ASSERT_TRUE(s.begin_message(nullptr, nullptr));
    EXPECT_EQ(luatest::call_text(s, "keep"), "5");
    s.end_message();
    ASSERT_TRUE(s.begin_message(nullptr, nullptr));
    // Looks for the text inside the result, since an error may carry a script position in front.
    EXPECT_NE(luatest::call_text(s, "use").find("vqheaders object used after its message ended"), std::string::npos);
    EXPECT_NE(luatest::call_text(s, "step").find("vqheaders object used after its message ended"), std::string::npos);
    s.end_message();
}

// Goes through three states: no envelope, where the script gets nil; a new envelope with nothing
// set, where the fields are nil and the recipient list is an empty table; and a filled one.
TEST_F(LuaMessage, Envelope) {
    analyze(k_message);
    auto q = [&](const std::string &body) { return run("function f() local e = m.analysis():envelope() " + body + " end"); };
    EXPECT_EQ(q("return e"), "nil");
    pinnix_envelope *envelope = pinnix_envelope_new();
    ASSERT_NE(envelope, nullptr);
    g_analysis->envelope = envelope;
    EXPECT_EQ(q("return tostring(e), e:host(), e:helo(), e:from(), e:ip(), #e:to()"), ", nil, nil, nil, nil, 0");
    // The sender is set to an empty string on purpose. The script wraps it in brackets and must
    // give "[]", which differs from the nil of a sender that was not set.
    vq_string host{"mx.example.org", 14}, helo{"helo.example", 12}, from{"", 0};
    vq_string rcpt[2] = {{"a@x.org", 7}, {"b@y.org", 7}};
    vq_string_list list{rcpt, 2};
    vq_ip ip;
    vq_ip_clear(&ip);
    // The number holds the address high byte first: c0, 00, 02, 01 are 192, 0, 2 and 1, so it must
    // print as 192.0.2.1.
    vq_ip_set_v4(&ip, 0xc0000201);
    ASSERT_TRUE(pinnix_envelope_set_host(envelope, &host));
    ASSERT_TRUE(pinnix_envelope_set_helo(envelope, &helo));
    ASSERT_TRUE(pinnix_envelope_set_from(envelope, &from));
    ASSERT_TRUE(pinnix_envelope_set_recipients(envelope, &list));
    ASSERT_TRUE(pinnix_envelope_set_ip(envelope, &ip));
    EXPECT_EQ(q("local to = e:to() return tostring(e), e:host(), e:helo(), '[' .. e:from() .. ']', tostring(e:ip()), "
                "#to, to[1], to[2], math.type(#e:host())"),
              "mx.example.org, mx.example.org, helo.example, [], 192.0.2.1, 2, a@x.org, b@y.org, integer");
    // Detached before it is freed, so that the analysis, which lives on until TearDown(), does not
    // hold a pointer to freed memory.
    g_analysis->envelope = nullptr;
    pinnix_envelope_free(envelope);
}

// An archive holding a directory entry and two files, one of them an archive with one member.
struct ArchiveTree {
    // The files refer to one another by address, and the object refers to root. A copied or moved
    // tree would still point into the old one, so it must stay where it was constructed and
    // outlive the scripts that read it.
    pinnix_file root{}, dir{}, exe{}, nested{}, inner{};
    pinnix_file *members[3];
    // Lists the members of all levels, with the member of the nested archive last. The array
    // called members stops at the first level; scripts choose between the two with a boolean
    // argument.
    pinnix_file *all[4];
    pinnix_file *nested_members[1];
    pinnix_object object{};
    pinnix_object *ref = &object;
    pinnix_object_sequence sequence{{"files", 5}, &ref, 1};

    static void name(pinnix_file *f, const char *path) {
        vq_string p{path, strlen(path)};
        pinnix_file_split_path(f, &p);
    }
    // Positions count from 1 within the archive that directly holds the member, so inner is 1
    // again although it comes fourth in the full list. Nesting is 0 in the outer archive and 1 in
    // the nested one; inner's 1 reads back in Lua as depth 2, since the root itself has depth 0.
    static void member(pinnix_file *f, const pinnix_file *archive, uint64_t position, uint64_t nesting) {
        f->origin = PINNIX_FILE_FROM_ARCHIVE;
        f->source.archive = archive;
        f->position = position;
        f->nesting = nesting;
    }
    explicit ArchiveTree(const pinnix_mime_part *part) {
        name(&root, "outer.zip");
        root.content = {"PK..", 4};
        root.kind = PINNIX_FILE_ARCHIVE;
        root.origin = PINNIX_FILE_FROM_MIME_PART;
        root.source.part = part;
        name(&dir, "d/");
        dir.kind = PINNIX_FILE_DIRECTORY;
        member(&dir, &root, 1, 0);
        name(&exe, "d/a.exe");
        exe.content = {"MZ", 2};
        exe.file_type = {"application/x-dosexec", 21};
        exe.crc32 = 0x1234;
        // The size, type, checksum and truncation mark are set on this member and left zero
        // elsewhere, so a script that reads the wrong file gets visibly different answers. The
        // checksum 0x1234 reads back as 4660.
        exe.truncated = 1;
        member(&exe, &root, 2, 0);
        name(&nested, "n.zip");
        nested.kind = PINNIX_FILE_ARCHIVE;
        member(&nested, &root, 3, 0);
        name(&inner, "n/b.exe");
        inner.corrupted = 1;
        member(&inner, &nested, 1, 1);
        members[0] = &dir, members[1] = &exe, members[2] = &nested;
        all[0] = &dir, all[1] = &exe, all[2] = &nested, all[3] = &inner;
        nested_members[0] = &inner;
        // Counts and arrays must agree: root has 3 direct members and 4 on all levels. The nested
        // archive has one level, so it passes the same array of 1 for both.
        root.archive = {PINNIX_ARCHIVE_ZIP, members, 3, 1, all, 4};
        nested.archive = {PINNIX_ARCHIVE_ZIP, nested_members, 1, 0, nested_members, 1};
        object.kind = PINNIX_OBJECT_FILE;
        object.data.file = &root;
    }
};

TEST_F(LuaMessage, FilesAndArchiveChildren) {
    analyze(k_message);
    ArchiveTree tree(g_analysis->mime_root);
    pinnix_kv_data *meta = nullptr;
    ASSERT_EQ(pinnix_kv_data_new(&meta), 0);
    // The length 7 includes the zero byte written at the end of "report". The script must see 6
    // characters, so the test covers the removal of a closing zero from a text value.
    ASSERT_EQ(pinnix_kv_data_set(meta, "Title", "report\0", 7), 0);
    // With a null text pointer the last argument is the value itself, not a length: the script
    // reads the integer 12 from this key.
    ASSERT_EQ(pinnix_kv_data_set(meta, "pages", nullptr, 12), 0);
    // The tree merely borrows the metadata. It is freed at the end of the test, after the last
    // script that reads it.
    tree.exe.conversion = meta;
    tree.exe.converted = 1;
    g_set = {&tree.sequence, 1};
    // children() returns a table keyed by path, for which Lua's # gives no count, so count() goes
    // through pairs().
    const std::string pre = "local function F() return m.set():object('files'):file() end\n"
                            "local function count(t) local n = 0 for _ in pairs(t) do n = n + 1 end return n end\n";
    auto q = [&](const std::string &body) { return run(pre + "function f() local z = F() " + body + " end"); };
    EXPECT_EQ(q("return tostring(z), #z, z:size(), tostring(z:name()), tostring(z:extension()), z:isarchive(), "
                "z:isroot(), z:source():ismultipart(), z:type(), z:depth(), z:position(), z:crc32(), "
                "z:istruncated(), m.set():object('files'):url()"),
              "PK.., 4, 4, outer.zip, zip, true, true, true, nil, 0, nil, nil, false, nil");
    // Without an argument children() gathers all levels and finds 4 entries; with true it stops at
    // the first and finds 3. The source of n/b.exe is the nested archive and not the root, and the
    // directory entry has a path but no name.
    EXPECT_EQ(q("local c, d = z:children(), z:children(true) "
                "return count(c), count(d), tostring(c['n/b.exe']:name()), c['d/a.exe']:position(), "
                "c['n/b.exe']:depth(), tostring(c['n/b.exe']:source():path()) == tostring(c['n.zip']:path()), c['d/']:isdirectory(), "
                "c['d/']:name(), tostring(c['d/a.exe']:type()), c['d/a.exe']:crc32(), c['d/a.exe']:istruncated(), "
                "c['n/b.exe']:iscorrupted(), c['n/b.exe']:isroot()"),
              "4, 3, b.exe, 2, 2, true, true, nil, application/x-dosexec, 4660, true, true, false");
    // The directory has no name, so slot 1 is nil and the later names keep their positions. With
    // the second argument true the list holds paths, and the same slot then reads "d/".
    EXPECT_EQ(q("local n, p = z:child_names(), z:child_names(true, true) "
                "return n[1], n[2], n[3], n[4], p[1], p[3], #z:child_names(true)"),
              "nil, a.exe, n.zip, b.exe, d/, n.zip, 3");
    // The number that comes with a match is its place in the list searched, not a count of
    // matches: b.exe is the second match but carries 4. A file that is no archive makes its
    // iterator end at once, while children() gives nil for it.
    EXPECT_EQ(q("local out = {} for c, i in z:child_iterate() do out[#out + 1] = tostring(c:path()) .. i end "
                "for c, i in z:child_name_gmatch('%.exe$') do out[#out + 1] = tostring(c:name()) .. i end "
                "for c, i in z:child_name_gmatch('%.exe$', true) do out[#out + 1] = 'D' .. i end "
                "for c in z:children()['d/a.exe']:child_iterate() do out[#out + 1] = 'x' end "
                "return table.concat(out, ','), z:children()['d/a.exe']:children()"),
              "d/1,d/a.exe2,n.zip3,n/b.exe4,a.exe2,b.exe4,D2, nil");
    // The third argument limits the matches. 0 means no limit and gives both .exe files, leaving
    // it out gives one, and a negative number is refused. The second argument true keeps the
    // search on the first level, where one file matches.
    EXPECT_EQ(q("local a, b = z:child_name_match('%.exe$', false, 0) local c, d = z:child_name_match('%.exe$') "
                "return tostring(a:name()), tostring(b:name()), tostring(c:name()), d, "
                "select('#', z:child_name_match('%.exe$', true, 0)), select('#', z:child_name_match('nothing', false, 0)), "
                "z:children()['d/']:child_name_match('x')"),
              "a.exe, b.exe, a.exe, nil, 1, 0, nil");
    EXPECT_EQ(q("return z:child_name_match('x', false, -1)"),
              "error: bad argument #3 to 'child_name_match' (cannot be less than zero)");
    // Keys are looked up without regard to case, so TITLE finds Title, but the table of all values
    // keeps the spelling they were stored with. A file that was not converted gives nil for a key
    // and no results for the table.
    EXPECT_EQ(q("local e = z:children()['d/a.exe'] local t = e:cvt_meta() "
                "return e:isconverted(), e:cvt_meta('TITLE'), #e:cvt_meta('title'), e:cvt_meta('Pages'), "
                "math.type(e:cvt_meta('pages')), e:cvt_meta('absent'), t.Title, t.pages, "
                "z:cvt_meta('title'), select('#', z:cvt_meta()), z:isconverted(), e:cvt_meta(xstring.new('pages'))"),
              "true, report, 6, 12, integer, 0, report, 12, nil, 0, false, 12");
    // Iterators kept past the message refuse to step.
    luatest::Recorder rec;
    bool ok = false;
    std::string kept = luatest::compile_kept(pre + "function keep() _G.it = F():child_iterate() return (it()) ~= nil end "
                                                   "function step() return it() end",
                                             &rec, &ok, components);
    ASSERT_TRUE(ok);
    LuaScript s("CLF", components, 4096, false);
    ASSERT_TRUE(s.load_kept(kept.data(), kept.size()));
    ASSERT_TRUE(s.begin_message(nullptr, nullptr));
    EXPECT_EQ(luatest::call_text(s, "keep"), "true");
    s.end_message();
    ASSERT_TRUE(s.begin_message(nullptr, nullptr));
    EXPECT_NE(luatest::call_text(s, "step").find("vqfile object used after its message ended"), std::string::npos);
    s.end_message();
    // Cleared while the tree still exists; the tree is a local variable, and its sequence would be
    // gone after the return.
    g_set = {};
    pinnix_kv_data_free(meta);
}

// ---- Signatures ----

class LuaSignatures : public LuaMessage {
  protected:
    // Adds one signature to the analysis' index. capture_at is an offset into source, and the
    // capture runs from there to the end: offset 4 in "src one" gives "one". SIZE_MAX stands for
    // no capture, since 0 is a valid offset.
    void store(uint32_t engine, const char *hash, const char *source, const char *extra, size_t capture_at = SIZE_MAX,
               bool error = false) {
        pinnix_signature s;
        pinnix_signature_init_texts(&s, engine, hash, source, extra);
        // Comes after the init call because the capture is a view into s.source, which that call
        // sets.
        if (capture_at != SIZE_MAX) s.capture = {s.source.data + capture_at, s.source.len - capture_at};
        s.error = error;
        pinnix_signature *stored = nullptr;
        bool first = false;
        ASSERT_TRUE(pinnix_analysis_index_store(g_analysis->index, nullptr, &s, &stored, &first));
    }
    // The order of the calls fixes the positions that the tests use. The signature marked as an
    // error is skipped, so r1 to r3 are 1 to 3, c1 is 4, and s1 to s3 are 5 to 7. The extra texts
    // "parser" and "Parser" differ in case alone, to tell exact lookups from loose ones.
    void fill() {
        analyze(k_message);
        store(PINNIX_ENGINE_RELISH, "r1", "src one", "parser", 4);
        store(PINNIX_ENGINE_RELISH, "r2", "src two", "parser");
        store(PINNIX_ENGINE_RELISH, "r3", "src three", "Parser");
        store(PINNIX_ENGINE_RELISH, "rE", "src err", "parser", SIZE_MAX, true);
        store(PINNIX_ENGINE_CHIPOTLE, "c1", "x", "rule_a");
        // Offset 11 is the length of "Example.COM", so the capture is "/path". Scripts read the
        // part before the capture as the domain, and s3, stored without a capture, therefore has
        // none.
        store(PINNIX_ENGINE_SWITCHBACK, "s1", "Example.COM/path", "", 11);
        store(PINNIX_ENGINE_SWITCHBACK, "s2", "example.com/other", "", 11);
        store(PINNIX_ENGINE_SWITCHBACK, "s3", "nocapture.com", "");
    }
};

const char k_si[] = "local function S() return m.analysis():signatures() end\n";

// Counts and checks by name ignore case, so relish_count('PARSER') is 3, while relish_get is
// exact: 'Parser' finds r3 alone and 'parser' finds r1 and r2. An engine number too large for 32
// bits, such as 2^40, counts as an engine without signatures, but a negative one is an error.
TEST_F(LuaSignatures, CountsAndLookupsLeaveErrorsOut) {
    fill();
    auto q = [&](const std::string &body) { return run(std::string(k_si) + "function f() local si = S() return " + body + " end"); };
    EXPECT_EQ(q("#si, tostring(si:get(1)), tostring(si:get(-1)), si:get(0), si:get(9), si:engine_count(10), "
                "si:engine_count(2^40), si:engine_count(0), tostring(si:engine_get(10, 3)), tostring(si:engine_get(10, 4))"),
              "7, r1, s3, nil, nil, 3, 0, 0, r3, nil");
    EXPECT_EQ(q("si:engine_count(-1)"),
              "error: bad argument #1 to 'engine_count' (invalid engine number)");
    EXPECT_EQ(q("si:engine_get(10, 0)"),
              "error: bad argument #2 to 'engine_get' (index cannot be zero)");
    EXPECT_EQ(q("si:engine_get(10, -1)"),
              "error: bad argument #2 to 'engine_get' (index cannot be negative)");
    EXPECT_EQ(q("si:engine_source_check(10, 'SRC TWO'), tostring(si:engine_source_get(10, 'src three')), "
                "si:engine_source_check(10, 'src err'), si:engine_source_get(2^40, 'x')"),
              "true, r3, false, nil");
    EXPECT_EQ(q("si:relish_count(), si:relish_count('PARSER'), si:relish_check('Parser'), si:relish_check('nope'), "
                "si:relish_checkany('x', 'parser'), si:relish_checkall('x', 'parser'), si:relish_checkall('parser', 'PARSER')"),
              "3, 3, true, false, true, false, true");
    EXPECT_EQ(q("si:relish_checkany()"),
              "error: bad argument #1 to 'relish_checkany' (relish parser name expected)");
    EXPECT_EQ(q("si:chipotle_checkall()"),
              "error: bad argument #1 to 'chipotle_checkall' (chipotle rule name expected)");
    // The second argument of relish_get is a number for at most that many results, or true for all
    // matches. With two matches, 1 gives one, and both true and 5 give two; 0 is refused.
    EXPECT_EQ(q("select('#', si:relish_get('Parser')), tostring(si:relish_get('Parser')), "
                "select('#', si:relish_get('parser', 1)), select('#', si:relish_get('parser', true)), "
                "select('#', si:relish_get('parser', 5)), select('#', si:relish_getany('parser'))"),
              "1, r3, 1, 2, 2, 0");
    EXPECT_EQ(q("si:relish_get('parser', 0)"),
              "error: bad argument #2 to 'relish_get' (max count must be greater than zero)");
    EXPECT_EQ(q("si:relish_getany({})"),
              "error: bad argument #1 to 'relish_getany' (string or xstring expected, got table)");
    // The capture text is compared exactly, as is the name, so 'ONE' and 'PARSER' fail. Without a
    // capture text the name alone decides: 'Parser' succeeds although r3 was stored without a
    // capture.
    EXPECT_EQ(q("si:relish_checkcapture('parser', 'one'), si:relish_checkcapture('parser'), "
                "si:relish_checkcapture('Parser'), si:relish_checkcapture('PARSER'), si:relish_checkcapture('parser', 'ONE')"),
              "true, true, true, false, false");
    EXPECT_EQ(q("si:chipotle_count(), si:chipotle_check('RULE_A'), tostring(si:chipotle_get('rule_a')), "
                "si:chipotle_checkany('rule_a')"),
              "1, true, c1, true");
    // A domain lookup ignores case, so Example.COM and example.com count as 2. nocapture.com is
    // not found, because without a capture there is no point at which the domain ends.
    EXPECT_EQ(q("si:switchback_count('example.com'), si:switchback_check('nocapture.com'), "
                "select('#', si:switchback_get('EXAMPLE.com')), select('#', si:switchback_get('example.com', 1))"),
              "2, false, 2, 1");
}

// The outputs join a hash and a running number, so "r11" is r1 at step 1. The number counts the
// steps of the loop and not the place in the index: s1 comes fifth there but still starts at 1.
// Fields that do not apply to a signature give no results.
TEST_F(LuaSignatures, SignatureFieldsAndIterators) {
    fill();
    auto q = [&](const std::string &body) { return run(std::string(k_si) + "function f() local si = S() " + body + " end"); };
    EXPECT_EQ(q("local r, s = si:get(1), si:get(5) return r:hash(), r:engine(), tostring(r:source()), r:extra(), "
                "tostring(r:capture()), r:count(), r:silent(), r:error(), select('#', r:disposition()), "
                "select('#', r:switchback_domain()), select('#', r:switchback_path()), "
                "tostring(s:switchback_domain()), tostring(s:switchback_path()), "
                "select('#', si:get(7):switchback_domain())"),
              "r1, 10, src one, parser, one, 1, false, false, 0, 0, 0, Example.COM, /path, 0");
    EXPECT_EQ(q("local out = {} for s, n in si:engine_iterate(10) do out[#out + 1] = s:hash() .. n end "
                "for s, n in si:engine_iterate(20, 2) do out[#out + 1] = s:hash() .. n end "
                "for s, n in si:relish_iterate('parser') do out[#out + 1] = s:hash() .. n end "
                "for s in si:engine_iterate(2^40) do out[#out + 1] = 'x' end return table.concat(out, ',')"),
              "r11,r22,r33,s11,s22,r11,r22");
    EXPECT_EQ(q("return si:engine_iterate(10, 0)"),
              "error: bad argument #2 to 'engine_iterate' (max count must be greater than zero)");
}

// Reads the client fields once before they are set, where they give false and nil, and once after.
// The four fields of the disposition come back as separate results, the last one as a boolean, so
// {3, 4, 5, 1} reads 3, 4, 5, true.
TEST_F(LuaSignatures, SplashClientSignatureAndDispositions) {
    fill();
    auto q = [&](const std::string &body) { return run(std::string(k_si) + "function f() local a = m.analysis() " + body + " end"); };
    EXPECT_EQ(q("return a:splash_check(), a:splash_get(), a:splash_ip(), a:splash_bulk()"), "false, nil, nil, nil");
    pinnix_signature s;
    pinnix_signature_init_texts(&s, PINNIX_ENGINE_SPLASH, "client", "10.1.2.3", "");
    pinnix_signature_disposition verdict{3, 4, 5, 1};
    // The signature needs a disposition that lives as long as the analysis, so it takes the
    // pointer returned here and not the address of the local verdict.
    s.verdict = pinnix_analysis_keep_disposition(g_analysis, &verdict);
    pinnix_signature *stored = nullptr;
    bool first = false;
    ASSERT_TRUE(pinnix_analysis_index_store(g_analysis->index, nullptr, &s, &stored, &first));
    // Points at the stored signature that the index handed back; the local s goes out of scope
    // before TearDown() frees the analysis.
    g_analysis->client_signature = stored;
    vq_ip_clear(&g_analysis->client_ip);
    vq_ip_set_v4(&g_analysis->client_ip, 0x0a010203);
    g_analysis->client_in_bulk_list = 1;
    EXPECT_EQ(q("return a:splash_check(), a:splash_get():hash(), tostring(a:splash_ip()), a:splash_bulk(), "
                "a:splash_get():disposition()"),
              "true, client, 10.1.2.3, true, 3, 4, 5, true");
}

// ---- Addresses ----

TEST_F(LuaMessage, AddressesParsedByScripts) {
    analyze(k_message);
    auto q = [&](const std::string &body) { return run("function f() return " + body + " end"); };
    EXPECT_EQ(q("vqemailaddress:parse(nil):isvalid(), #vqemailaddress:parse(nil):mailbox(), "
                "vqemailaddress:parse(nil):flags()"),
              "false, 0, 0");
    EXPECT_EQ(q("(function() local a = vqemailaddress:parse('\"Ann\" <A.n+x@Example.org>', 7) "
                "return a:isvalid(), tostring(a:displayname()), tostring(a:addrspec()), tostring(a:localpart()), "
                "tostring(a:servername()), tostring(a), #a end)()"),
              "true, Ann, an@example.org, an, example.org, \"Ann\" <A.n+x@Example.org>, 25");
    EXPECT_EQ(q("vqemailaddress:parse(5)"),
              "error: bad argument #1 to 'parse' (string or nil expected, got number)");
    // An explicit nil is accepted and gives an invalid, empty address, but a missing argument is
    // an error, so the binding tells the two apart.
    EXPECT_EQ(q("vqemailaddress:parse()"),
              "error: bad argument #1 to 'parse' (string or nil expected, got no value)");
    EXPECT_EQ(q("vqemailaddress:parse('a@b', 'x')"),
              "error: bad argument #2 to 'parse' (integer expected, got string)");
    EXPECT_EQ(q("vqemailaddress:parse(m.analysis())"),
              "error: bad argument #1 to 'parse' (xstring expected, got vqanalysis)");
    // Parsed from a header of the message, through a view; the view outlives the collected address.
    EXPECT_EQ(q("(function() local v = vqemailaddress:parse(xstring.new('Bo <B.o@x.org>'), 3):addrspec() "
                "m.collect() return tostring(v) end)()"),
              "bo@x.org");
}

// A script can hold two kinds of address: one it parsed itself, whose record is freed with the Lua
// object, and one borrowed from an object in g_set, which must be left alone. The script drops
// both and collects twice, since Lua releases an object with a finalizer in a later cycle than the
// one that runs it.
TEST_F(LuaMessage, ScriptMadeAddressesAreOwnedAndBorrowedOnesNot) {
    analyze(k_message);
    static pinnix_object object{};
    static email_address address{};
    vq_string at{"ann@example.org", 15};
    ASSERT_TRUE(email_address_parse(&at, 0, &address));
    object.kind = PINNIX_OBJECT_EMAIL;
    object.data.email = &address;
    static pinnix_object *ref = &object;
    static pinnix_object_sequence sequence = {{"s", 1}, &ref, 1};
    g_set = {&sequence, 1};
    g_record = nullptr;
    // The borrowed record is static: freeing it would be caught by the sanitizers.
    EXPECT_EQ(run("function f() local a = vqemailaddress:parse('x@y', 1) m.keep(a) "
                  "local b = m.set():object('s'):emailaddress() local r = {m.owned(a), m.owned(b)} "
                  "a, b = nil, nil m.collect() m.collect() return r[1], r[2] end"),
              "true, false");
    // Shows that m.keep() ran. With a null pointer the next check would pass without saying
    // anything about the freed record.
    ASSERT_NE(g_record, nullptr);
    EXPECT_FALSE(luabind_owned_record_contains(g_record));
    g_set = {};
}

// Parsing a header value yields an address that refers to the message, so keeping it in a global
// does not make it usable in the next one. Its text is read once in the first message to show that
// it was good until then.
TEST_F(LuaMessage, AddressFromAMessageViewIsBoundToTheMessage) {
    analyze("From: Ann <ann@example.org>\r\n\r\nbody\r\n");
    luatest::Recorder rec;
    bool ok = false;
    std::string kept = luatest::compile_kept(
        "function keep() _G.a = vqemailaddress:parse(m.analysis():headers():item(1):value()) "
        "_G.b = vqemailaddress:parse('c@d') return tostring(a:addrspec()) end "
        "function use() return tostring(b:addrspec()), a:isvalid() end",
        &rec, &ok, components);
    ASSERT_TRUE(ok);
    LuaScript s("CLF", components, 4096, false);
    ASSERT_TRUE(s.load_kept(kept.data(), kept.size()));
    ASSERT_TRUE(s.begin_message(nullptr, nullptr));
    EXPECT_EQ(luatest::call_text(s, "keep"), "ann@example.org");
    s.end_message();
    ASSERT_TRUE(s.begin_message(nullptr, nullptr));
    std::string out = luatest::call_text(s, "use");
    // Prints the whole result on failure, since the search alone would not show what the script
    // returned instead.
    EXPECT_NE(out.find("vqemailaddress object used after its message ended"), std::string::npos) << out;
    s.end_message();
}

}  // namespace
