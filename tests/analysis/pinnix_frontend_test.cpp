/*
 * Drives sigstore_encode_ipv4 through small fake encoders and checks the record it fills. The
 * encoder comes from a hooks table installed with pinnix_frontend_install, state that outlives a
 * single test, so the fixture removes it after each one. Whatever the encoder does, the view must
 * start at the record's own buffer, and unusable output must turn into an empty text.
 */
#include "analysis/pinnix_frontend.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// A stand-in for the front end's encoder: a recognisable 24-character text per address.
void stand_in(uint32_t address, sigstore_ip_text_t *out) {
    // Three letters, eight hex digits and thirteen zeros make 24 characters, so 0xC0000201 becomes
    // SIGC0000201 followed by thirteen zeros.
    snprintf(out->buf, sizeof out->buf, "SIG%08X%013u", address, 0u);
    out->text = {out->buf, strlen(out->buf)};
}

// An encoder whose encryption failed: it leaves the text empty.
void failing(uint32_t, sigstore_ip_text_t *) {}

// An encoder that points the view elsewhere.
const char k_elsewhere[] = "not in the record's buffer";
void stray(uint32_t, sigstore_ip_text_t *out) {
    out->text = {k_elsewhere, sizeof k_elsewhere - 1};
}

// Fills the whole buffer and claims its full length, leaving no room for the terminating zero.
void overlong(uint32_t, sigstore_ip_text_t *out) {
    memset(out->buf, 'A', sizeof out->buf);
    out->text = {out->buf, sizeof out->buf};
}

std::string text(const sigstore_ip_text_t &t) {
    return std::string(t.text.data, t.text.len);
}

class Frontend : public ::testing::Test {
  protected:
    void TearDown() override { pinnix_frontend_install(nullptr); }
};

TEST_F(Frontend, WithoutEncoderTheTextIsEmpty) {
    sigstore_ip_text_t out;
    // The 'x' fill proves that the empty result is written by the call and not left over.
    memset(&out, 'x', sizeof out);
    sigstore_encode_ipv4(0x0A000001, &out);
    EXPECT_EQ(out.text.data, out.buf);
    EXPECT_EQ(out.text.len, 0u);
    EXPECT_EQ(out.buf[0], '\0');
    sigstore_encode_ipv4(0x0A000001, nullptr);  // nothing happens
}

TEST_F(Frontend, InstalledEncoderMakesTheText) {
    pinnix_frontend_hooks hooks{.encode_ipv4 = stand_in};
    pinnix_frontend_install(&hooks);
    hooks.encode_ipv4 = failing;  // the table was copied
    sigstore_ip_text_t out;
    sigstore_encode_ipv4(0xC0000201, &out);
    EXPECT_EQ(text(out), "SIGC00002010000000000000");
    EXPECT_EQ(out.text.len, 24u);
    EXPECT_EQ(out.text.data, out.buf);
    EXPECT_EQ(out.buf[24], '\0');
    sigstore_encode_ipv4(0xC0000201, nullptr);
    pinnix_frontend_install(nullptr);
    sigstore_encode_ipv4(0xC0000201, &out);
    EXPECT_EQ(out.text.len, 0u);
}

TEST_F(Frontend, FailedOrBrokenEncodingsGiveEmptyText) {
    for (auto fn : {failing, stray, overlong}) {
        pinnix_frontend_hooks hooks{.encode_ipv4 = fn};
        pinnix_frontend_install(&hooks);
        sigstore_ip_text_t out;
        memset(&out, 'x', sizeof out);
        sigstore_encode_ipv4(1, &out);
        EXPECT_EQ(out.text.data, out.buf);
        EXPECT_EQ(out.text.len, 0u);
        EXPECT_EQ(out.buf[0], '\0');
    }
}

TEST_F(Frontend, NullTableRemovesTheEncoder) {
    // A table whose encode_ipv4 is null works like a null table: it replaces the earlier encoder
    // with none.
    pinnix_frontend_hooks empty{};
    pinnix_frontend_hooks hooks{.encode_ipv4 = stand_in};
    pinnix_frontend_install(&hooks);
    pinnix_frontend_install(&empty);
    sigstore_ip_text_t out;
    sigstore_encode_ipv4(5, &out);
    EXPECT_EQ(out.text.len, 0u);
}

}  // namespace
