#pragma once
// Helpers that write rule-list texts for the engine tests, fuzz targets and benchmarks: a csl
// pattern in base64, and an ebl text (upper-case hex pairs) of an image body given its integrity
// prefix.

#include <cstdlib>
#include <string>

#include "foundation/vq_lenient.h"
#include "foundation/vq_sha1.h"

namespace engine_lists {

inline std::string base64(const std::string &bytes) {
    std::string out(vq_base64_encoded_size(bytes.size()), '\0');
    vq_base64_encode_buf(bytes.data(), bytes.size(), out.data());
    out.resize(out.size() - 1);
    return out;
}

inline std::string upper_hex(const std::string &bytes) {
    static const char k[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += k[c >> 4];
        out += k[c & 15];
    }
    return out;
}

// The decoded image: the first 10 digits of the body's SHA-1, then the body (rule count, version
// and records).
inline std::string ebl_image(const std::string &body) {
    char *digest = vq_sha1_hex(body.data(), body.size());
    if (!digest) return std::string();
    std::string image = std::string(digest, 10) + body;
    free(digest);
    return image;
}

inline std::string ebl_text(const std::string &body) {
    return upper_hex(ebl_image(body));
}

}  // namespace engine_lists
