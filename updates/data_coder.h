#pragma once
// The protected data-file coder: blocks of a 56-byte text header (version, payload length,
// plaintext length, CRC-32 of the plaintext, each ended by a line feed) and a payload that is
// the zlib stream of the plaintext under AES-256-CBC (zero IV, PKCS#7), every zero byte of the
// ciphertext doubled, and one final zero byte.
// - Results: 1 success, 0 failure with the reason in the caller's error text (always
//   terminated, cut to its size; a null text or size 0 is allowed). Nothing is logged here.
// - The key is the caller's (32 bytes, copied at creation). A coder belongs to one thread at a
//   time and to one file or message; after a decoder error the caller abandons it.
// - Output returned by a call lives in the coder until its next call that produces output.
// - Header lengths are refused above DATA_CODER_MAX_LENGTH before anything is allocated from
//   them; the encoder refuses to write blocks the decoder would refuse.

#include <cstddef>
#include <cstdint>

constexpr size_t DATA_CODER_KEY_SIZE = 32;
constexpr size_t DATA_CODER_HEADER_SIZE = 56;
// Neither a payload nor a plaintext block may be longer (64 MiB; the engine writes 1 MiB).
constexpr size_t DATA_CODER_MAX_LENGTH = 64u << 20;
// The smallest payload: one cipher block and the final zero byte.
constexpr size_t DATA_CODER_MIN_PAYLOAD = 17;

struct data_coder_buffer {
    uint8_t *data;
    size_t start;  // bytes already consumed at the front (input buffers only)
    size_t length;  // bytes held from data + start
    size_t capacity;
};

struct data_coder {
    uint8_t key[DATA_CODER_KEY_SIZE];
    int level;          // compression level, -1 is zlib's default
    size_t block_size;  // 0 for a decoder, at least 1000 for an encoder
    char version[16];   // "1.0"
    data_coder_buffer input;
    data_coder_buffer output;
    data_coder_buffer scratch;  // the compressed or decrypted form of one block
};

// 1: *out is a new decoder.
int data_decoder_new(data_coder **out, const uint8_t key[DATA_CODER_KEY_SIZE]);
// 1: *out is a new encoder; 0 when block_size is below 1000 (or no memory).
int data_encoder_new(data_coder **out, const uint8_t key[DATA_CODER_KEY_SIZE], size_t block_size);
void data_coder_set_level(data_coder *coder, int level);
// Wipes the key and frees the coder; null is allowed. 1.
int data_coder_free(data_coder *coder);
// Appends n bytes to the input (geometric growth); 1, or 0 when memory runs out.
int data_coder_put(data_coder *coder, const uint8_t *bytes, size_t n);

// 1 with the next decoded block in *out/*length, or 1 with (null, 0) while no whole block is
// buffered; 0 on error.
int data_decoder_next(data_coder *coder, const uint8_t **out, size_t *length, char *error, size_t error_size);
// 1 when no input is left; else "Input data was truncated", the rest dropped, and 0.
int data_decoder_finish(data_coder *coder, char *error, size_t error_size);

// Encodes one block once enough plaintext is buffered (between block size - 1000 and block
// size + 1000 bytes); 1 with or without output, 0 on error.
int data_encoder_next(data_coder *coder, uint8_t **out, size_t *length, char *error, size_t error_size);
// Encodes everything buffered as the last block (no output when nothing is); 1, 0 on error.
int data_encoder_finish(data_coder *coder, uint8_t **out, size_t *length, char *error, size_t error_size);
// Encodes n bytes of plaintext as one block into the coder's output; 1, 0 on error.
int data_block_encode(data_coder *coder, const uint8_t *plaintext, size_t n, uint8_t **out, size_t *length,
                      char *error, size_t error_size);
// Writes value in decimal, cut to width - 1 characters and padded with blanks to width - 1,
// then a line feed; nothing for width 0.
void data_header_number(char *field, uint32_t value, size_t width);
