/*
 * Measures AES-256 throughput through vq_aes contexts: CBC in both directions on 16 bytes to 1
 * MiB, and CFB1 encryption on 32 bytes and 4 KiB. Key setup and buffer allocation come before the
 * timed loop and vq_aes_clear after it, so the loop times the cipher call alone. The decrypt
 * benchmark makes its own input first, with a second context under the same key.
 */
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "foundation/vq_aes.h"

namespace {

const unsigned char kKey[32] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6,
                                7, 8, 9, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 1, 2};

void BM_Aes256CbcEncrypt(benchmark::State &state) {
    vq_aes ctx;
    vq_aes_init(&ctx, VQ_AES_CBC, VQ_AES_ENCRYPT, kKey, VQ_AES_256, nullptr);
    std::string plain(static_cast<size_t>(state.range(0)), 'p');
    // CBC padding can add up to one 16-byte block, so 16 bytes of plaintext may need 32 bytes of
    // output.
    std::vector<unsigned char> out(plain.size() + 16);
    for (auto _ : state)
        benchmark::DoNotOptimize(vq_aes_encrypt(&ctx, plain.data(), plain.size(), out.data()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    vq_aes_clear(&ctx);
}
BENCHMARK(BM_Aes256CbcEncrypt)->Arg(16)->Arg(4 << 10)->Arg(1 << 20);

void BM_Aes256CbcDecrypt(benchmark::State &state) {
    vq_aes enc, dec;
    vq_aes_init(&enc, VQ_AES_CBC, VQ_AES_ENCRYPT, kKey, VQ_AES_256, nullptr);
    vq_aes_init(&dec, VQ_AES_CBC, VQ_AES_DECRYPT, kKey, VQ_AES_256, nullptr);
    std::string plain(static_cast<size_t>(state.range(0)), 'p');
    std::vector<unsigned char> cipher(plain.size() + 16), out(plain.size() + 16);
    // The returned length, not the buffer size, says how much ciphertext the decrypt loop must
    // read.
    long long n = vq_aes_encrypt(&enc, plain.data(), plain.size(), cipher.data());
    for (auto _ : state)
        benchmark::DoNotOptimize(vq_aes_decrypt(&dec, cipher.data(), static_cast<size_t>(n), out.data()));
    // The rate counts ciphertext bytes, unlike the encrypt benchmark, which counts plaintext.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
    vq_aes_clear(&enc);
    vq_aes_clear(&dec);
}
BENCHMARK(BM_Aes256CbcDecrypt)->Arg(16)->Arg(4 << 10)->Arg(1 << 20);

// CFB1 runs the block cipher once per bit: only for short tokens.
void BM_Aes256Cfb1Encrypt(benchmark::State &state) {
    vq_aes ctx;
    vq_aes_init(&ctx, VQ_AES_CFB1, VQ_AES_ENCRYPT, kKey, VQ_AES_256, nullptr);
    std::string plain(static_cast<size_t>(state.range(0)), 'p');
    std::vector<unsigned char> out(plain.size());
    // The length is in bits here: 32 bytes are passed as 256.
    for (auto _ : state)
        benchmark::DoNotOptimize(vq_aes_encrypt_bits(&ctx, plain.data(), plain.size() * 8, out.data()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    vq_aes_clear(&ctx);
}
BENCHMARK(BM_Aes256Cfb1Encrypt)->Arg(32)->Arg(4 << 10);

}  // namespace
