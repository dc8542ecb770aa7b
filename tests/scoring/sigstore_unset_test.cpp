// A process in which nothing was set up yet: no deployment keys, no IP-signature contexts.
// The encoders give empty texts and the decoder refuses until the bootstrap steps have run.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "analysis/pinnix_frontend.h"
#include "analysis/pinnix_keys.h"
#include "scoring/deploy_keys.h"
#include "scoring/hotset/hotset_db.h"
#include "scoring/hotset/sigstore.h"

namespace {

TEST(BeforeBootstrap, EncodersAreEmptyAndTheDecoderRefusesUntilSetUp) {
    uint8_t key[DEPLOY_KEY_SIZE];
    EXPECT_FALSE(deploy_key_get(DEPLOY_KEY_IP_SIGNATURE, key));
    EXPECT_FALSE(deploy_keys_install_analysis());
    uint8_t kv[PINNIX_KEY_SIZE];
    EXPECT_FALSE(pinnix_keys_get_kv_data(kv));
    EXPECT_FALSE(sigstore_init());  // no keys yet
    EXPECT_FALSE(sigstore_contexts(nullptr, nullptr));

    sigstore_frontend_install();
    sigstore_ip_text_t out;
    out.buf[0] = 'x';
    sigstore_encode_ipv4(0x0A000001, &out);
    EXPECT_EQ(out.text.len, 0u);
    EXPECT_EQ(out.buf[0], '\0');
    sigstore_ipv4_encoder(0x0A000001, &out);
    EXPECT_EQ(out.text.len, 0u);
    const uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8};
    sigstore_encode_ipv6(v6, &out);
    EXPECT_EQ(out.text.len, 0u);
    const char sig[] = "8EjeCEOXVivb48sHJObjXw==";
    vq_string s{sig, 24};
    uint32_t address = 5;
    EXPECT_FALSE(sigstore_decode_ipv4(&s, &address));
    EXPECT_EQ(address, 5u);

    // An engine-17 lookup cannot decode either.
    hotset_db *db = hotset_db_create();
    ASSERT_NE(db, nullptr);
    hotset_store *store = hotset_acquire(db);
    hotset_verdict_t v{};
    EXPECT_FALSE(hotset_lookup(store, 17, sig, 24, &v));
    hotset_release(store);
    hotset_db_destroy(db);

    // The bootstrap steps, in order.
    char dir[] = "/tmp/sigstore_unset.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    ASSERT_EQ(deploy_keys_load(dir), 0);
    rmdir(dir);
    EXPECT_TRUE(deploy_keys_install_analysis());
    EXPECT_TRUE(pinnix_keys_get_kv_data(kv));
    ASSERT_TRUE(sigstore_init());
    sigstore_encode_ipv4(0x0A000001, &out);
    EXPECT_EQ(out.text.len, 24u);
    ASSERT_TRUE(sigstore_decode_ipv4(&out.text, &address));
    EXPECT_EQ(address, 0x0A000001u);
}

}  // namespace
