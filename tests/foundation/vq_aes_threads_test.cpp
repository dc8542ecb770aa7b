/*
 * Runs eight threads that encrypt, decrypt and hash in parallel through one shared pair of AES
 * contexts. Each thread counts its mismatches in a shared atomic and leaves its ciphertext in a
 * slot of its own; the main thread judges both after joining. Contexts must be initialised before
 * the threads start and cleared after they end, because those two steps write to them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "foundation/vq_aes.h"
#include "foundation/vq_sha1.h"

namespace {

// Initialised contexts are only read by the calls, so threads share them; the cipher objects
// are fetched by whichever thread comes first.
TEST(VqAesThreads, SharedContextsAndDigests) {
    unsigned char key[32];
    for (int i = 0; i < 32; i++) key[i] = static_cast<unsigned char>(i * 7);
    vq_aes enc, dec;
    ASSERT_EQ(vq_aes_init(&enc, VQ_AES_CBC, VQ_AES_ENCRYPT, key, VQ_AES_256, nullptr), 0);
    ASSERT_EQ(vq_aes_init(&dec, VQ_AES_CBC, VQ_AES_DECRYPT, key, VQ_AES_256, nullptr), 0);
    const std::string plain = "a message of a few blocks that every thread encrypts the same way";
    std::atomic<int> wrong{0};
    // Sized before the threads start, so each one assigns only to its own element and no lock is
    // needed.
    std::vector<std::string> ciphers(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 200; round++) {
                std::string c(plain.size() + 16, '\0');
                long long n = vq_aes_encrypt(&enc, plain.data(), plain.size(), c.data());
                if (n <= 0) {
                    wrong++;
                    continue;
                }
                c.resize(static_cast<size_t>(n));
                std::string back(c.size(), '\0');
                long long m = vq_aes_decrypt(&dec, c.data(), c.size(), back.data());
                if (m != static_cast<long long>(plain.size()) || back.compare(0, plain.size(), plain) != 0)
                    wrong++;
                ciphers[t] = c;
                // The string belongs to the caller and is released with free, which also accepts
                // the null of a failed call.
                char *hex = vq_sha1_hex("abc", 3);
                if (hex == nullptr || strcmp(hex, "a9993e364706816aba3e25717850c26c9cd0d89d") != 0) wrong++;
                free(hex);
            }
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    // Key, iv and text are the same everywhere, so all threads must arrive at identical
    // ciphertext.
    for (int t = 1; t < 8; t++) EXPECT_EQ(ciphers[t], ciphers[0]);
    vq_aes_clear(&enc);
    vq_aes_clear(&dec);
}

}  // namespace
