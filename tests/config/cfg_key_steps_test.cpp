// The key kit on its own: every step of an integer, mask and text key through a spec, with a
// stand-in rule, so that a value survives the copy into the next generation and the reset puts
// the key spec's value back.
#include "config/keys/cfg_key_steps.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/config/cfe_support.h"

using namespace cfe_test;

namespace {

// Accepts decimal numbers up to 1000; "refuse" gives CFE_BAD_VALUE with its own text.
cfe_result small_number(const char *value, uint32_t *out, char *error_text, size_t error_size) {
    // Tested before the number is parsed, since "refuse" is no number and would otherwise end as
    // CFE_SYNTAX_ERROR without a text.
    if (value && std::strcmp(value, "refuse") == 0) {
        vq_strlcpy(error_text, error_size, "refused");
        return CFE_BAD_VALUE;
    }
    // The order guards each part: the length is taken once value is known not to be null, and *out
    // is read once parsing has succeeded. For "1001" *out is already written when the rule
    // refuses, so the key has to keep that number away from the table field.
    if (!value || cfg_parse_uint(value, std::strlen(value), out) != 0 || *out > 1000) return CFE_SYNTAX_ERROR;
    return CFE_OK;
}

// Treats null like an empty string and writes no text of its own, so the caller gets just the
// code.
cfe_result not_empty(const cfe_parse_req_t *, const char *value, char *, size_t) {
    return value && *value ? CFE_OK : CFE_SYNTAX_ERROR;
}

struct Step {
    cfe_result code;
    std::string error;
};

// Calls one step with a null row and returns its code with its text. The error buffer starts
// empty, so an empty Step::error means the handler wrote nothing. The dest table matters for
// CFE_COPY; dumps need a row and therefore build their own call.
template <typename Handler>
Step run(Handler handler, int kind, cfg_table_t *table, const char *value, cfg_table_t *dest = nullptr) {
    cfe_parse_req_t request{};
    request.value = value;
    request.dest = dest;
    request.level = HOST_LOG_DEBUG;
    request.facility = "CONFIG";
    char error[CFE_ERROR_SIZE] = "";
    cfe_result code = handler(kind, nullptr, table, &request, error, sizeof error);
    return Step{code, error};
}

// The reset values 100 and 7 differ from each other and from the 0 of a fresh table, so a reset
// that merely clears the field would fail. The dump codes 1, 2 and 3 let each key's line be found
// separately.
constexpr cfg_uint_key_spec<uint32_t> kScore{
    .field = &cfg_table_t::score_ceiling, .rule = small_number, .reset = 100, .dump_code = 1};
constexpr cfg_mask_key_spec<uint64_t> kMask{
    .field = &cfg_table_t::supported_engines_mask, .rule = small_number, .reset = 7, .dump_code = 2};
// This spec names no reset value: resetting the text key leaves a null pointer, as
// TextKeyOwnsItsCopies checks.
constexpr cfg_text_key_spec kText{.field = &cfg_table_t::mu_signature_type,
                                  .rule = not_empty,
                                  .dump_code = 3,
                                  .no_memory = CFE_UNKNOWN_ERROR};

// Ties a spec to the plain handler signature, so that number and mask keys can stand in one table
// of function pointers.
cfe_result score(int kind, const cfe_param_t *row, cfg_table_t *t, cfe_parse_req_t *r, char *e, size_t n) {
    return cfg_uint_key(kScore, kind, row, t, r, e, n);
}
cfe_result mask(int kind, const cfe_param_t *row, cfg_table_t *t, cfe_parse_req_t *r, char *e, size_t n) {
    return cfg_mask_key(kMask, kind, row, t, r, e, n);
}
cfe_result text(int kind, const cfe_param_t *row, cfg_table_t *t, cfe_parse_req_t *r, char *e, size_t n) {
    return cfg_text_key(kText, kind, row, t, r, e, n);
}

// Runs the same steps in the same order on a 32-bit and a 64-bit field. Each step builds on the
// last: 40 is stored, survives three refusals, is copied to another table and is then replaced by
// the reset value.
TEST(KeyKit, NumberKeysParseValidateResetAndCopy) {
    struct Case {
        cfe_result (*handler)(int, const cfe_param_t *, cfg_table_t *, cfe_parse_req_t *, char *, size_t);
        // Widens both fields to uint64_t so that the checks need no case for the kind of key.
        uint64_t (*read)(const cfg_table_t &);
        uint64_t reset;
    } cases[] = {
        {score, [](const cfg_table_t &t) { return uint64_t{t.score_ceiling}; }, 100},
        {mask, [](const cfg_table_t &t) { return t.supported_engines_mask; }, 7},
    };
    for (const Case &c : cases) {
        cfg_table_t t{};
        EXPECT_EQ(run(c.handler, CFE_VALIDATE, &t, "40").code, CFE_OK);
        EXPECT_EQ(c.read(t), 0u);  // validation stores nothing
        EXPECT_EQ(run(c.handler, CFE_PARSE, &t, "40").code, CFE_OK);
        EXPECT_EQ(c.read(t), 40u);
        // A refusal keeps the stored value and carries the rule's own code and text.
        Step refused = run(c.handler, CFE_PARSE, &t, "refuse");
        EXPECT_EQ(refused.code, CFE_BAD_VALUE);
        EXPECT_EQ(refused.error, "refused");
        // 1001 is a readable number above the rule's limit and null is no value at all; both end
        // in the same code and leave 40 in place.
        EXPECT_EQ(run(c.handler, CFE_PARSE, &t, "1001").code, CFE_SYNTAX_ERROR);
        EXPECT_EQ(run(c.handler, CFE_PARSE, &t, nullptr).code, CFE_SYNTAX_ERROR);
        EXPECT_EQ(c.read(t), 40u);
        cfg_table_t next{};
        // For a copy the table argument is the source and the request's dest receives the value.
        EXPECT_EQ(run(c.handler, CFE_COPY, &t, nullptr, &next).code, CFE_OK);
        EXPECT_EQ(c.read(next), 40u);
        EXPECT_EQ(run(c.handler, CFE_RESET, &t, nullptr).code, CFE_OK);
        EXPECT_EQ(c.read(t), c.reset);
        // The value "1" is acceptable, so the failure comes from the missing table alone.
        EXPECT_EQ(run(c.handler, CFE_PARSE, nullptr, "1").code, CFE_FAILED);
    }
}

// Follows one string through parse, copy and reset. Each holder must have its own allocation,
// because resetting one generation frees its text while another may still be reading its copy.
TEST(KeyKit, TextKeyOwnsItsCopies) {
    cfg_table_t t{};
    std::string value = "sp_sender_rep.4";
    EXPECT_EQ(run(text, CFE_VALIDATE, &t, value.c_str()).code, CFE_OK);
    // Validation runs the rule but allocates nothing.
    EXPECT_EQ(t.mu_signature_type, nullptr);
    EXPECT_EQ(run(text, CFE_PARSE, &t, "").code, CFE_SYNTAX_ERROR);
    EXPECT_EQ(run(text, CFE_PARSE, &t, value.c_str()).code, CFE_OK);
    value[0] = 'X';  // the table holds its own copy
    ASSERT_NE(t.mu_signature_type, nullptr);
    EXPECT_STREQ(t.mu_signature_type, "sp_sender_rep.4");
    cfg_table_t next{};
    EXPECT_EQ(run(text, CFE_COPY, &t, nullptr, &next).code, CFE_OK);
    ASSERT_NE(next.mu_signature_type, nullptr);
    // Equal text at different addresses: had the pointer been shared, the reset of t below would
    // leave next dangling.
    EXPECT_NE(next.mu_signature_type, t.mu_signature_type);
    EXPECT_STREQ(next.mu_signature_type, "sp_sender_rep.4");
    EXPECT_EQ(run(text, CFE_RESET, &t, nullptr).code, CFE_OK);
    EXPECT_EQ(t.mu_signature_type, nullptr);
    EXPECT_STREQ(next.mu_signature_type, "sp_sender_rep.4");
    // The tables are plain locals, so this reset is what releases the second copy.
    EXPECT_EQ(run(text, CFE_RESET, &next, nullptr).code, CFE_OK);
}

// A number is printed in decimal and a mask as eight hex digits, so 0x3F2380 gains two leading
// zeros. The text key also names the row's current source and prints a null pointer as <null>.
TEST(KeyKit, DumpsNameTheValueInTheKindsForm) {
    capture_logs();
    cfe_param_t row{};
    std::strcpy(row.name, "some key");
    row.current_source = CFE_SRC_USER;
    cfg_table_t t{};
    t.cfgid = 5;
    t.score_ceiling = 42;
    t.supported_engines_mask = 0x3F2380;
    char error[CFE_ERROR_SIZE] = "";
    cfe_parse_req_t request{};
    request.level = HOST_LOG_INFO;
    request.facility = "CONFIG";
    EXPECT_EQ(score(CFE_DUMP, &row, &t, &request, error, sizeof error), CFE_OK);
    EXPECT_EQ(mask(CFE_DUMP, &row, &t, &request, error, sizeof error), CFE_OK);
    EXPECT_EQ(text(CFE_DUMP, &row, &t, &request, error, sizeof error), CFE_OK);
    ASSERT_EQ(lines_with_code(1).size(), 1u);
    EXPECT_EQ(lines_with_code(1)[0].text, "(cfgid=5) Parameter: some key=42");
    ASSERT_EQ(lines_with_code(2).size(), 1u);
    EXPECT_EQ(lines_with_code(2)[0].text, "(cfgid=5) Parameter: some key=0x003f2380");
    ASSERT_EQ(lines_with_code(3).size(), 1u);
    EXPECT_EQ(lines_with_code(3)[0].text, "(cfgid=5,cursrc=User Cfg) Parameter: some key=<null>");
    stop_capture();
}

}  // namespace
