// Adapters before any boot (interface version 10): no table, so every adapter answers its
// fallback. Its own program, so that nothing has booted yet.
#include <gtest/gtest.h>

#include "host/host_adapters.h"
#include "host/host_boot.h"

namespace {

// Calls the envelope, message, KV and body offset adapters while no interface table has been
// booted, and checks that they answer 0, null or, for the family, HOST_AF_INET. The version check
// comes first because the rest means nothing once a boot has happened.
TEST(HostAdaptersUnbooted, EveryAdapterAnswersItsFallback) {
    ASSERT_EQ(host_interface_version(), HOST_INTERFACE_NONE);
    // A plain int stands in for the message, the envelope and the KV store. No adapter may look
    // behind the pointer, and the last check shows that none wrote through it.
    int handle = 0;
    void *msg = &handle;
    EXPECT_EQ(host_env_present(msg), 0);
    EXPECT_EQ(host_env_set(msg, &handle), 0);
    EXPECT_EQ(host_env_client_name(msg), nullptr);
    EXPECT_EQ(host_env_client_addr(msg), nullptr);
    EXPECT_EQ(host_env_family(msg), HOST_AF_INET);
    EXPECT_EQ(host_env_helo(msg), nullptr);
    EXPECT_EQ(host_env_mail_from(msg), nullptr);
    EXPECT_EQ(host_env_rcpts(msg), nullptr);
    EXPECT_EQ(host_env_rcpt_count(msg), 0);
    EXPECT_EQ(host_msg_data(msg), nullptr);
    EXPECT_EQ(host_msg_size(msg), 0u);
    EXPECT_EQ(host_msg_body(msg), nullptr);
    EXPECT_EQ(host_msg_body_len(msg), 0u);
    // A non-null start value shows that the adapter really writes null.
    const host_header_edit_t *edits = reinterpret_cast<const host_header_edit_t *>(&handle);
    uint32_t count = 4;
    host_msg_header_edits(msg, &edits, &count);
    EXPECT_EQ(edits, nullptr);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(host_kv_iter_begin(msg), nullptr);
    EXPECT_EQ(host_kv_iter_done(nullptr), 1);
    const char *key = "k";
    const char *value = "v";
    uint32_t length = 2;
    host_kv_iter_next(nullptr, &key, &value, &length);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(length, 0u);
    host_kv_add(msg, "k", "v", 1);
    host_kv_iter_free(nullptr);
    EXPECT_EQ(host_body_offset_v13(msg), nullptr);
    EXPECT_EQ(host_body_offset_v14(msg), nullptr);
    host_body_offset_release(msg);
    EXPECT_EQ(handle, 0);
}

}  // namespace
