/*
 * Runs small Lua scripts against the content_category and cp libraries and checks what the scripts
 * get back and which requests reach the engine's side. That side is a table of functions which
 * write to one global record and answer with what the test put there. The fixture installs the
 * table, loads a script into a worker and calls its global functions, with the outcome turned into
 * a string. Many rules depend on the phase, so tests open and close messages around the calls. The
 * last test compares cp.parse_received with the C++ parser on headers read from data files.
 */
#include "lua/lua_chipotle_lib.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/pinnix_received.h"
#include "lua/lua_ip.h"
#include "lua/lua_xstring.h"
#include "tests/lua/lua_test_support.h"
#include "tests/analysis/fake_domain_suffixes.h"

namespace {

// ---- Stand-in services: the chipotle engine's side, recorded ----

struct Recorded {
    // Only categories without a parent arrive here; the others are reached through their children
    // lists. The pointers are borrowed and stay usable as long as the Lua state keeps the
    // categories.
    std::vector<ContentCategory *> top_level;
    // Two separate flags: the script's default, used outside a message, and the setting of the
    // message in progress.
    bool default_multiple = false;
    bool message_multiple = false;
    std::vector<std::string> calls;
    // The answer that apply, remove and reset all give. A test changes it between calls to play an
    // engine with no category left, or one that stops the script.
    LuaCategoryReply reply = LUA_CATEGORY_CONTINUE;
    const pinnix_domain_suffix_set *suffixes = nullptr;
};
// Global because the service functions are lambdas without captures, as plain function pointers
// require, and so have no other way to reach it.
Recorded rec;

// A string without data comes out empty here, unlike in field_text below, which keeps the two
// cases apart.
std::string text_of(const vq_string &v) {
    return std::string(v.data != nullptr ? v.data : "", v.len);
}

const LuaChipotleServices stand_ins = {
    .register_category = [](LuaScript *, ContentCategory *c) {
        // Returning true accepts the registration, also when the abbreviation is already taken.
        rec.top_level.push_back(c);
        return true;
    },
    .multiple = [](LuaScript *, bool in_message) { return in_message ? rec.message_multiple : rec.default_multiple; },
    .set_multiple = [](LuaScript *, bool in_message, bool value) {
        (in_message ? rec.message_multiple : rec.default_multiple) = value;
    },
    .apply = [](LuaScript *, ContentCategory *c) {
        rec.calls.push_back("apply " + text_of(c->full_abbreviation));
        return rec.reply;
    },
    .remove = [](LuaScript *, ContentCategory *c) {
        rec.calls.push_back("remove " + text_of(c->full_abbreviation));
        return rec.reply;
    },
    .reset = [](LuaScript *) {
        rec.calls.push_back("reset");
        return rec.reply;
    },
    .signature = [](LuaScript *, const vq_string *rule, const vq_string *capture) {
        // The capture is optional and arrives as null when the script gave none. Rule and capture
        // are joined by a space, so the recorded line shows whether there was one.
        rec.calls.push_back("signature " + text_of(*rule) + (capture != nullptr ? " " + text_of(*capture) : ""));
        return false;
    },
    .domain_suffixes = [](LuaScript *) { return rec.suffixes; },
};

using testsuffix::fake_registered_domain;

const std::vector<std::string> kSuffixes = {".com", ".net", ".org", ".edu", ".co.uk", ".de", ".example"};
// Pairs the lookup function with the list it searches. Both live as long as the program, so the
// record can hold a plain pointer to this set.
const pinnix_domain_suffix_set kSet = {fake_registered_domain, &kSuffixes};

// The list ends with a null pointer. Compilation and the worker use the same list, so the script
// sees the same libraries in both.
const LuaComponent *const components[] = {&lua_xstring, &lua_vqip, &lua_content_category, &lua_cp,
                                          &luatest::test_library, nullptr};

class ChipotleLib : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fresh record first, then the table that writes to it, so nothing carries over from the
        // test before.
        rec = Recorded();
        lua_set_chipotle_services(&stand_ins);
    }
    // Takes the table out again once the test body is done. The worker is a member of the fixture
    // and is destroyed after this.
    void TearDown() override { lua_set_chipotle_services(nullptr); }

    // A worker over the source; its initialisation ran (outside any message).
    void load(const std::string &src) {
        // The script's top level runs twice, once while it is compiled and once when the worker
        // loads the result. The record is cleared in between, so it holds only the worker's
        // registrations. Whatever a test puts into the record before load is lost, which is why
        // replies and suffixes are set afterwards.
        luatest::Recorder r;
        bool ok = false;
        std::string kept = luatest::compile_kept(src, &r, &ok, components);
        ASSERT_TRUE(ok) << (r.errors.empty() ? "" : r.errors.back());
        rec = Recorded();  // the compile run registered into the recorder too
        ASSERT_TRUE(worker.load_kept(kept.data(), kept.size()));
    }
    // Turns each outcome into one string that a test can compare: the results joined by commas,
    // "error: " with the last recorded message, or one of two "stopped" forms. A function that
    // returns nothing gives an empty string.
    std::string call(const char *function) {
        luatest::Recorder r;
        luatest::CallSpec spec;
        spec.function = function;
        spec.rec = &r;
        int code = luatest::call_global(worker, spec);
        // A stop is not an error: the script was ended on purpose, and the token tells whether a
        // value came with it.
        if (code == LUA_SCRIPT_STOPPED) return spec.token == nullptr ? "stopped with null" : "stopped";
        if (code != LUA_SCRIPT_OK) return "error: " + (r.errors.empty() ? std::string() : r.errors.back());
        return spec.results;
    }

    // gtest makes a new fixture object for each test, so each test has its own Lua state.
    LuaScript worker{"CLF", components, 4096, false};
};

TEST_F(ChipotleLib, CategoriesRegisterDuringInitialisationOnly) {
    load("local adult = content_category.register('Adult', 'ad')\n"
         "local porn = content_category.register(adult, 'Porn', 'pn')\n"
         "content_category.register(porn, 'Video', 'vid')\n"
         "content_category.register('Other', 'ad')\n"  // the same abbreviation again is not refused
         "function names() return tostring(porn), porn:name(), porn:name(true), porn:abbreviation(), "
         "porn:abbreviation(true), adult:abbreviation(true) end\n"
         "function late() return content_category.register('Late', 'lt') end\n"
         "function bad_name() return content_category.register('has space', 'x') end\n"
         "function bad_abbr() return content_category.register(adult, 'Fine', '') end\n"
         "function not_text() return content_category.register({}, 'x') end\n");
    // The script registers four categories, but Porn and Video have parents, so only Adult and
    // Other reach the service.
    ASSERT_EQ(rec.top_level.size(), 2u);
    ContentCategory *adult = rec.top_level[0];
    EXPECT_EQ(text_of(adult->full_name), "Adult");
    EXPECT_EQ(adult->parent, nullptr);
    ASSERT_EQ(adult->children.count, 1u);
    ContentCategory *porn = adult->children.items[0];
    EXPECT_EQ(porn->parent, adult);
    ASSERT_EQ(porn->children.count, 1u);
    // Full names and abbreviations are joined with colons from the top down: ad, pn and vid become
    // "ad:pn:vid".
    EXPECT_EQ(text_of(porn->children.items[0]->full_abbreviation), "ad:pn:vid");
    EXPECT_EQ(text_of(porn->children.items[0]->full_name), "Adult:Porn:Video");
    EXPECT_EQ(text_of(rec.top_level[1]->abbreviation), "ad");
    // name() and abbreviation() give the category's own part, and with true the whole path.
    // tostring gives the full name. For a category without a parent both forms are the same, as
    // the last "ad" shows.
    EXPECT_EQ(call("names"), "Adult:Porn, Porn, Adult:Porn, pn, ad:pn, ad");
    EXPECT_EQ(call("bad_name"), "error: bad argument #1 to 'register' (category name is invalid)");
    // The optional parent comes first and moves the others along, so the abbreviation is argument
    // 3 here. Without a parent it would be argument 2.
    EXPECT_EQ(call("bad_abbr"), "error: bad argument #3 to 'register' (category abbreviation is invalid)");
    EXPECT_EQ(call("not_text"), "error: bad argument #1 to 'register' (string expected, got table)");
    // The calls above ran outside a message and got as far as the argument checks. Within a
    // message even a well-formed registration is refused.
    ASSERT_TRUE(worker.begin_message(nullptr, nullptr));
    EXPECT_EQ(call("late"), "error: content categories can only be registered during global initialization");
    worker.end_message();
}

TEST_F(ChipotleLib, RegisteredCategoriesOutliveTheScriptsReferences) {
    // The script keeps neither category in a variable, so its own references are gone once the top
    // level has run. It collects twice because Lua frees an object with a finalizer only in a
    // cycle after the one that ran the finalizer.
    load("content_category.register(content_category.register('Kept', 'kp'), 'Child', 'ch')\n"
         "function collect() t.collect() t.collect() return 'collected' end\n");
    ASSERT_EQ(rec.top_level.size(), 1u);
    EXPECT_EQ(call("collect"), "collected");
    // still readable: the state keeps every registered category
    EXPECT_EQ(text_of(rec.top_level[0]->name), "Kept");
    EXPECT_EQ(text_of(rec.top_level[0]->children.items[0]->full_name), "Kept:Child");
}

// Follows one worker through a message in which categories are applied and removed, then through a
// second message. The library itself tracks whether something is applied, and the order of the
// steps matters because each depends on what the one before left behind.
TEST_F(ChipotleLib, ApplyRemoveResetAndMultiple) {
    load("local a = content_category.register('Alpha', 'a')\n"
         "local b = content_category.register('Beta', 'b')\n"
         "function apply_a() a:apply() end\n"
         "function apply_b() content_category.apply(b) end\n"
         "function remove_a() a:remove() end\n"
         "function reset() content_category.reset() end\n"
         "function multiple() return content_category.multiple(), content_category.multiple(true), "
         "content_category.multiple() end\n"
         "function bad_flag() return content_category.multiple(1) end\n"
         "function get_multiple() return content_category.multiple() end\n");
    // outside a message
    EXPECT_EQ(call("apply_a"), "error: content category applied outside of scoring context");
    EXPECT_EQ(call("reset"), "error: content category applied outside of scoring context");
    // The flag has to be a real boolean: the number 1 is refused and not taken as true.
    EXPECT_EQ(call("bad_flag"), "error: bad argument #1 to 'multiple' (category configuration argument must be boolean)");
    // nothing applied yet: remove and reset do not reach the hook
    ASSERT_TRUE(worker.begin_message(nullptr, nullptr));
    EXPECT_EQ(call("remove_a"), "");
    EXPECT_EQ(call("reset"), "");
    EXPECT_TRUE(rec.calls.empty());
    EXPECT_EQ(call("apply_a"), "");
    // Alpha is applied and the message allows only one category, so this is refused before the
    // service is asked.
    EXPECT_EQ(call("apply_b"), "error: multiple content categories per message disallowed by configuration");
    // the hook reports none left: another may be applied
    rec.reply = LUA_CATEGORY_NONE_LEFT;
    // Removing Alpha with this reply clears the library's note that something is applied, and Beta
    // can then take its place.
    EXPECT_EQ(call("remove_a"), "");
    rec.reply = LUA_CATEGORY_CONTINUE;
    EXPECT_EQ(call("apply_b"), "");
    // Setting the flag returns the value it had before: false on reading, false again as the old
    // value when true is set, then true.
    EXPECT_EQ(call("multiple"), "false, false, true");
    // Beta is still applied, but the message now allows several categories, so Alpha is accepted
    // beside it.
    EXPECT_EQ(call("apply_a"), "");
    rec.reply = LUA_CATEGORY_STOP;
    EXPECT_EQ(call("reset"), "stopped with null");
    worker.end_message();
    // Five requests reached the service. The remove and reset with nothing applied and the refused
    // apply of Beta are absent, so the library settled those by itself.
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"apply a", "remove a", "apply b", "apply a", "reset"}));
    // a new message starts with nothing applied and the script's default
    rec.reply = LUA_CATEGORY_CONTINUE;
    // The service table does not copy the default into the message setting, so the test does it
    // before it opens the next message.
    rec.message_multiple = rec.default_multiple;
    ASSERT_TRUE(worker.begin_message(nullptr, nullptr));
    EXPECT_EQ(call("get_multiple"), "false");
    // Several categories are no longer allowed, yet this succeeds, so what was applied in the
    // first message no longer counts.
    EXPECT_EQ(call("apply_b"), "");
    worker.end_message();
}

TEST_F(ChipotleLib, CpVersionPinnixAndSignature) {
    // The pcall in the script runs at the top level, where a signature is refused. It catches the
    // error, so the script still loads and can report the outcome later.
    load("function info() local p = cp.pinnix() return cp.version(), math.type(cp.version()), p.name, p.version, "
         "p.major, p.minor, p.patch end\n"
         "function sign() cp.signature('rule_1') cp.signature(xstring.new('rule2'), xstring.new('cap')) "
         "cp.signature('r3', 'text') end\n"
         "function bad() cp.signature('no-dash') end\n"
         "function bad_capture() cp.signature('ok', {}) end\n"
         "early = pcall(cp.signature, 'x')\n"
         "function was_early() return early end\n");
    // math.type tells the integer 4 from the float 4.0, which a plain comparison in Lua would
    // treat as equal.
    EXPECT_EQ(call("info"), "4, integer, , x.x.x, 0, 0, 0");
    EXPECT_EQ(call("was_early"), "false");
    // The script has finished loading, but no message is open, and that still counts as
    // initialization.
    EXPECT_EQ(call("sign"), "error: cannot generate signatures during initialization");
    ASSERT_TRUE(worker.begin_message(nullptr, nullptr));
    EXPECT_EQ(call("sign"), "");
    EXPECT_EQ(call("bad"), "error: bad argument #1 to 'signature' (rule name is not lexically valid)");
    EXPECT_EQ(call("bad_capture"), "error: bad argument #2 to 'signature' (xstring expected, got table)");
    worker.end_message();
    // Plain strings and xstrings are accepted for both arguments. The calls with a bad rule name
    // or capture left no entry, so they were refused before reaching the service.
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"signature rule_1", "signature rule2 cap", "signature r3 text"}));
}

// ---- cp.parse_received against the parser itself ----

std::string read_file(const std::string &path) {
    // Opened in binary mode so that line breaks come through unchanged. A file that cannot be
    // opened gives an empty string and so no headers.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The values of the Received headers of a header block, with their line breaks.
std::vector<std::string> received_values(const std::string &text) {
    // A line that starts with a space or tab continues the header before it. For example
    // "Received: from a", a tab with "by b", then "To: x" give one value: " from a", a line break,
    // a tab and "by b" with its line break.
    std::vector<std::string> out;
    bool in_received = false;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        size_t next = eol == std::string::npos ? text.size() : eol + 1;
        std::string line = text.substr(pos, next - pos);
        pos = next;
        // An empty line ends the header block, so a Received line quoted in a body is not picked
        // up.
        if (line == "\n" || line == "\r\n") break;
        if (line[0] == ' ' || line[0] == '\t') {
            // The flag stays as it is for continuation lines, so a header may run over several of
            // them, while those of other headers are dropped.
            if (in_received) out.back() += line;
            continue;
        }
        // "Received:" has 9 characters, and the value starts directly after the colon with its
        // leading space kept.
        in_received = line.compare(0, 9, "Received:") == 0;
        if (in_received) out.push_back(line.substr(9));
    }
    return out;
}

// Gives the word that the script uses for nil, so a missing field and an empty one stay different
// when both sides are compared.
std::string field_text(const vq_string &v) {
    return v.data == nullptr ? "<none>" : std::string(v.data, v.len);
}

TEST_F(ChipotleLib, ParseReceivedAgreesWithTheParser) {
    // The script joins the nine fields with bars in the order of keys and puts from_ip last; the
    // C++ side below builds its text in the same order. The word KIND gets in, and breaks the
    // match, if a field is not an xstring for xstring input or a string for string input.
    load("local keys = {'from', 'from_domain', 'from_ip_source', 'by', 'by_domain', 'recipient', 'via', 'with', 'date'}\n"
         "function parse(text, as_view) local r = cp.parse_received(as_view and xstring.new(text) or text) "
         "if r == nil then return 'nil' end local out = {} for _, k in ipairs(keys) do local v = r[k] "
         "out[#out + 1] = v == nil and '<none>' or tostring(v) "
         "if v ~= nil and type(v) ~= (as_view and 'userdata' or 'string') then out[#out + 1] = 'KIND' end end "
         "out[#out + 1] = r.from_ip and tostring(r.from_ip) or '<none>' return table.concat(out, '|') end\n");
    std::vector<std::string> values;
    std::string dir = std::string(TARVIK_TEST_DATA_DIR) + "/analysis/data/";
    for (const std::string &v : received_values(read_file(dir + "sample-nonspam.hdr"))) values.push_back(v);
    if (DIR *d = opendir((dir + "email").c_str())) {
        while (dirent *e = readdir(d)) {
            std::string name = e->d_name;
            // The length is tested first because size() - 4 would wrap around for a shorter name.
            // This also passes over the "." and ".." entries.
            if (name.size() < 4 || name.compare(name.size() - 4, 4, ".txt") != 0) continue;
            for (const std::string &v : received_values(read_file(dir + "email/" + name))) values.push_back(v);
        }
        closedir(d);
    }
    // Guards against a missing data folder, with which the loop below would have little or nothing
    // to compare. It also makes values[0] valid.
    ASSERT_GE(values.size(), 20u);
    auto run = [&](const std::string &value, bool as_view) {
        luatest::Recorder r;
        luatest::CallSpec spec;
        spec.function = "parse";
        spec.rec = &r;
        spec.push = [&](lua_State *L) {
            // Pushed with its length, so the line breaks inside a folded header and any zero byte
            // arrive intact.
            lua_pushlstring(L, value.data(), value.size());
            lua_pushboolean(L, as_view);
            // The number of arguments pushed: the text and the flag that selects xstring input.
            return 2;
        };
        luatest::call_global(worker, spec);
        return spec.results;
    };
    // without a suffix set: nil
    EXPECT_EQ(run(values[0], true), "nil");
    // Set only after the nil check above, which needs the service to return no suffix set.
    rec.suffixes = &kSet;
    size_t parsed = 0;
    for (const std::string &value : values) {
        pinnix_received direct{};
        std::string want = "nil";
        // Anything but 1 means that there is no parsed header, and the script has to answer nil
        // for the same text.
        if (pinnix_received_parse(&kSet, value.data(), value.size(), &direct, nullptr, true) == 1) {
            ++parsed;
            want.clear();
            // Each field is followed by a bar and the address comes last without one, which
            // matches what table.concat produces.
            for (const vq_string *f : {&direct.from, &direct.from_domain, &direct.from_ip_source, &direct.by,
                                       &direct.by_domain, &direct.recipient, &direct.via, &direct.with, &direct.date})
                want += field_text(*f) + "|";
            vq_ip_text ip;
            vq_ip_format(&direct.from_ip, &ip);
            want += direct.from_ip.kind != VQ_IP_NONE ? std::string(ip.buf) : "<none>";
            // Freed only after a successful parse, and after the fields have been copied into
            // want.
            pinnix_received_free(&direct);
        }
        EXPECT_EQ(run(value, true), want) << value;
        EXPECT_EQ(run(value, false), want) << value;
    }
    // If no header parsed, both sides would agree on nil throughout and prove little, so at least
    // ten must have real fields.
    EXPECT_GE(parsed, 10u);
    // The suffix set is in place by now, so this nil comes from the text itself.
    EXPECT_EQ(run("no clauses at all", true), "nil");
}

}  // namespace
