/*
 * Checks that text sealed under one of two keys opens only with that key and a listed version, and
 * that sealing and unsealing fail cleanly on bad input or without keys. The fixture installs two
 * known keys before a test and removes them after it. Its seal and unseal helpers turn the C
 * buffers into strings and free them.
 */
#include "analysis/pinnix_keys.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

class Keys : public ::testing::Test {
  protected:
    void SetUp() override {
        // The two keys differ in every byte, since i never equals 0xFF - i, so a mix-up of kinds
        // cannot pass unnoticed.
        for (size_t i = 0; i < PINNIX_KEY_SIZE; ++i) {
            keys.kv_data[i] = static_cast<uint8_t>(i);
            keys.envelope[i] = static_cast<uint8_t>(0xFF - i);
        }
        pinnix_keys_install(&keys);
    }
    void TearDown() override { pinnix_keys_install(nullptr); }

    // The result code of unsealing text; *plain gets the decrypted bytes on success.
    int unseal(uint32_t kind, const std::string &text, const char *versions, std::string *plain = nullptr,
               std::string *version = nullptr) {
        // Four characters with no terminator, hence the explicit length when it is copied below.
        char v[4] = {};
        char *out = nullptr;
        size_t len = 0;
        int rc = pinnix_keys_unseal(kind, text.data(), text.size(), versions, v, &out, &len);
        if (rc == 0) {
            if (plain) plain->assign(out, len);
            if (version) version->assign(v, 4);
            free(out);
        } else {
            // On failure nothing may be handed out, as a caller would not know to free it.
            EXPECT_EQ(out, nullptr);
        }
        return rc;
    }

    std::string seal(uint32_t kind, const std::string &plain) {
        char *text = pinnix_keys_seal(kind, plain.data(), plain.size());
        // A refusal becomes an empty string, which is what the tests compare with.
        if (!text) return {};
        std::string s = text;
        free(text);
        return s;
    }

    pinnix_keys keys;
};

TEST_F(Keys, SealedTextComesBackUnderItsOwnKeyAndVersion) {
    const std::string text = seal(PINNIX_KEY_ENVELOPE, "1.1|payload bytes");
    ASSERT_FALSE(text.empty());
    std::string plain, version;
    EXPECT_EQ(unseal(PINNIX_KEY_ENVELOPE, text, "1.0|1.1|", &plain, &version), 0);
    EXPECT_EQ(plain, "payload bytes");
    EXPECT_EQ(version, "1.1|");
    // The other kind's key does not open it; a version not listed is not a sealed text.
    EXPECT_EQ(unseal(PINNIX_KEY_KV_DATA, text, "1.1|"), 1);
    EXPECT_EQ(unseal(PINNIX_KEY_ENVELOPE, text, "1.0|"), 1);
}

TEST_F(Keys, RefusesWhatIsNotASealedText) {
    EXPECT_EQ(seal(PINNIX_KEY_KV_DATA, "1.0|"), "");  // nothing after the version
    EXPECT_EQ(pinnix_keys_seal(PINNIX_KEY_KV_DATA, nullptr, 8), nullptr);
    EXPECT_EQ(unseal(PINNIX_KEY_KV_DATA, "", "1.0|"), 1);
    EXPECT_EQ(unseal(PINNIX_KEY_KV_DATA, "MS4wfA==", "1.0|"), 1);  // "1.0|" alone
    std::string text = seal(PINNIX_KEY_KV_DATA, "1.0|abc");
    ASSERT_FALSE(text.empty());
    // Four base64 characters carry at most three bytes, so the ciphertext no longer ends on a
    // 16-byte block.
    text.resize(text.size() - 4);  // a cut ciphertext
    EXPECT_EQ(unseal(PINNIX_KEY_KV_DATA, text, "1.0|"), 1);
    char v[4];
    char *out = nullptr;
    size_t len = 0;
    EXPECT_EQ(pinnix_keys_unseal(PINNIX_KEY_KV_DATA, nullptr, 4, "1.0|", v, &out, &len), 1);
    EXPECT_EQ(pinnix_keys_unseal(PINNIX_KEY_KV_DATA, "abcd", 4, "1.0|", v, nullptr, &len), 1);
}

TEST_F(Keys, NothingWorksWithoutInstalledKeys) {
    // Sealed while the keys are present, so the later failure to open it can only come from their
    // absence.
    const std::string text = seal(PINNIX_KEY_KV_DATA, "1.0|abc");
    ASSERT_FALSE(text.empty());
    pinnix_keys_install(nullptr);
    uint8_t key[PINNIX_KEY_SIZE];
    EXPECT_FALSE(pinnix_keys_get_kv_data(key));
    EXPECT_FALSE(pinnix_keys_get_envelope(key));
    EXPECT_EQ(seal(PINNIX_KEY_KV_DATA, "1.0|abc"), "");
    EXPECT_EQ(unseal(PINNIX_KEY_KV_DATA, text, "1.0|"), 1);
    pinnix_keys_install(&keys);
    // Must stop the test on failure, because key would be compared uninitialised.
    ASSERT_TRUE(pinnix_keys_get_kv_data(key));
    EXPECT_EQ(memcmp(key, keys.kv_data, PINNIX_KEY_SIZE), 0);
    std::string plain;
    EXPECT_EQ(unseal(PINNIX_KEY_KV_DATA, text, "1.0|", &plain), 0);
    EXPECT_EQ(plain, "abc");
}

}  // namespace
