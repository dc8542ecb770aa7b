#pragma once
// A PE image builder for the ultra tests and the cross-engine tests: a DOS header with e_lfanew
// 64, a 224-byte optional header, the section table after it and each section's bytes.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace pe_image {

inline void put16(std::string &b, size_t at, uint32_t v) {
    b[at] = static_cast<char>(v & 0xff);
    b[at + 1] = static_cast<char>((v >> 8) & 0xff);
}
inline void put32(std::string &b, size_t at, uint32_t v) {
    put16(b, at, v & 0xffff);
    put16(b, at + 2, v >> 16);
}

struct Section {
    uint32_t address, raw, size;
    std::string code;  // at the section's start
};

// A PE image: DOS header with e_lfanew 64, a 224-byte optional header, the sections' table at
// 0x178 and their bytes (zeros after the given code).
inline std::string pe(uint32_t entry, const std::vector<Section> &sections) {
    size_t end = 0x400;
    for (const Section &s : sections) end = std::max<size_t>(end, s.raw + s.size);
    std::string b(end, '\0');
    b[0] = 'M';
    b[1] = 'Z';
    put32(b, 60, 64);
    memcpy(&b[64], "PE\0\0", 4);
    put16(b, 64 + 4, 0x14c);
    put16(b, 64 + 6, static_cast<uint32_t>(sections.size()));
    put16(b, 64 + 20, 224);
    put32(b, 64 + 24 + 16, entry);
    size_t table = 64 + 24 + 224;
    for (size_t i = 0; i < sections.size(); ++i) {
        size_t at = table + 40 * i;
        memcpy(&b[at], ".text", 5);
        put32(b, at + 8, sections[i].size);
        put32(b, at + 12, sections[i].address);
        put32(b, at + 16, sections[i].size);
        put32(b, at + 20, sections[i].raw);
        memcpy(&b[sections[i].raw], sections[i].code.data(), sections[i].code.size());
    }
    return b;
}

}  // namespace pe_image
