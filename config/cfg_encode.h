#pragma once
// The IPv6 signature decoder and the two encoders of upload texts.
// - Each takes the AES context to use (AES-256-CBC, zero IV): the caller builds it once from
//   the deployment's key and may share it between threads. sig_to_ipv6 needs a decryption
//   context, the encoders an encryption context.
// - The encoders' random padding is obfuscation, not secrecy: each call seeds a 48-bit
//   generator from the clock and the process id (vq_rand48_seed) unless given a state.
// - Encoded texts are malloc'd and NUL-terminated; *out_length counts the terminator. On any
//   failure *out is null and *out_length 0.
// - Results: 0, or 1 after the failure has been logged; null out pointers, text, data or state
//   give 1 unlogged (a null sig counts as undecodable).

#include <cstddef>
#include <cstdint>

struct vq_aes;

// The first 24 characters of sig in base64 must decode to exactly 16 bytes, which are
// decrypted as one block into the IPv6 address. 0; 1 after ERR 2722 (not 16 bytes) or
// ERR 2723 (decryption failed).
int VQ_Tarv_sig_to_ipv6(const vq_aes *aes, const char *sig, uint8_t out[16]);

// n random printable characters (32 to 126), a line feed and text, encrypted with PKCS#7
// padding and base64-encoded.
int VQ_Tarv_Encrypt_Base64(const vq_aes *aes, const char *text, size_t n, char **out, size_t *out_length);
int VQ_Tarv_Encrypt_Base64_seeded(const vq_aes *aes, uint16_t state[3], const char *text, size_t n,
                                  char **out, size_t *out_length);

// Base64 of a pad of pad_length random bytes (0 to 127, the last with bit 7 set) followed by
// the n data bytes XORed with the encryption of a block filled from the pad. A pad length of 0
// is refused (ERR 2709) unless n is 0 too.
int check_util_encrypt_base64_bin(const vq_aes *aes, const void *data, size_t n, size_t pad_length,
                                  char **out, size_t *out_length);
int check_util_encrypt_base64_bin_seeded(const vq_aes *aes, uint16_t state[3], const void *data, size_t n,
                                         size_t pad_length, char **out, size_t *out_length);
