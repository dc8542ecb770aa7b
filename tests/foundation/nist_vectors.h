#pragma once
// Reader for the NIST CAVP response files of Debian's python3-cryptography-vectors package.

#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace nist {

inline const char *vectors_dir() {
    return "/usr/lib/python3/dist-packages/cryptography_vectors";
}

inline bool have_vectors() {
    struct stat st;
    return stat(vectors_dir(), &st) == 0 && S_ISDIR(st.st_mode);
}

// One "NAME = value" block, with the "[SECTION]" it belongs to ("ENCRYPT", "DECRYPT", "L = 20").
struct Record {
    std::string section;
    std::map<std::string, std::string> fields;
    bool has(const std::string &k) const { return fields.count(k) != 0; }
    const std::string &at(const std::string &k) const { return fields.at(k); }
};

inline std::string trim(const std::string &s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// Records of a file relative to vectors_dir(); empty when it cannot be read. Lines outside any
// block (like "Seed = ...") form records of their own.
inline std::vector<Record> read(const std::string &relative) {
    std::ifstream in(std::string(vectors_dir()) + "/" + relative);
    std::vector<Record> out;
    std::string line, section;
    Record cur;
    auto flush = [&] {
        if (!cur.fields.empty()) out.push_back(cur);
        cur = Record{};
        cur.section = section;
    };
    while (std::getline(in, line)) {
        line = trim(line);
        if (line.empty()) {
            flush();
            continue;
        }
        if (line[0] == '#') continue;
        if (line[0] == '[') {
            flush();
            section = line.substr(1, line.size() - 2);
            cur.section = section;
            continue;
        }
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        cur.fields[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
    }
    flush();
    return out;
}

inline std::string unhex(const std::string &hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::string tohex(const std::string &bytes) {
    static const char d[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(d[c >> 4]);
        out.push_back(d[c & 15]);
    }
    return out;
}

}  // namespace nist
