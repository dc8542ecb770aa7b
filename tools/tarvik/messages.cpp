// The host's messages: reading files, directories and mboxes, and preparing each message
// (envelope, header edits, the record the engine reads).
#include <arpa/inet.h>
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "tools/common/mbox_reader.h"
#include "tools/tarvik/tarvik_tool.h"

namespace tarvik_tool {

// The pointers lead into m.recipient_texts, so they are rebuilt whenever the texts change, and a
// copied HostMessage would still point into the original. With no recipients the array holds just
// the closing null.
void set_recipients(HostMessage &m, std::vector<std::string> texts) {
    m.recipient_texts = std::move(texts);
    m.recipients.clear();
    for (const std::string &r : m.recipient_texts) m.recipients.push_back(r.c_str());
    m.recipients.push_back(nullptr);
}

namespace {

// The earlier blank line wins, whichever line ending it uses. "A: b\r\n\r\nhi" has its CRLF pair
// at 4, so the body starts at 8. Without a blank line the whole text counts as headers and the
// offset is the size.
size_t find_body(const std::string &data) {
    size_t at = data.find("\n\n");
    size_t crlf = data.find("\r\n\r\n");
    if (crlf != std::string::npos && (at == std::string::npos || crlf < at)) return crlf + 4;
    return at == std::string::npos ? data.size() : at + 2;
}

}  // namespace

void message_prepare(HostMessage &m, const Envelope &env,
                     const std::vector<std::pair<uint32_t, std::string>> &edits) {
    m.body_offset = find_body(m.data);
    m.has_envelope = env.given();
    m.client_name = env.client_name;
    m.helo = env.helo;
    m.sender = env.sender;
    set_recipients(m, env.recipients);
    // Text that parses as neither address family leaves family at 0 without an error, though
    // has_envelope is still true.
    if (!env.client.empty()) {
        if (inet_pton(AF_INET, env.client.c_str(), &m.address4.sin_addr) == 1) {
            m.address4.sin_family = AF_INET;
            m.family = HOST_AF_INET;
        } else if (inet_pton(AF_INET6, env.client.c_str(), &m.address6.sin6_addr) == 1) {
            m.address6.sin6_family = AF_INET6;
            m.family = HOST_AF_INET6;
        }
    }
    // All texts are stored before the next loop takes their c_str(), because growth of edit_texts
    // moves the strings and would leave pointers to short ones dangling.
    for (const auto &[op, text] : edits) m.edit_texts.push_back(text);
    for (size_t i = 0; i < edits.size(); ++i)
        m.edits.push_back({m.edit_texts[i].c_str(), m.edit_texts[i].size(), edits[i].first});
    // The record borrows from m.data and m.edits, so neither may change, nor the message move,
    // once this is set.
    m.record = {m.data.data(), m.data.size(), m.edits.empty() ? nullptr : m.edits.data(),
                static_cast<uint32_t>(m.edits.size())};
}

namespace {

// ---- Reading messages ----

bool read_file(const std::string &path, std::string &out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    // For an empty file this insertion sets the fail bit on s, not on in, so the file reads
    // successfully as empty text.
    s << in.rdbuf();
    out = s.str();
    return !in.bad();
}

std::string from_caller(const std::string &path) {
    return path.empty() || path[0] == '/' ? path : g_cwd + "/" + path;
}

}  // namespace

bool collect(const std::string &path, std::vector<HostMessage> &out) {
    struct stat st {};
    if (stat(from_caller(path).c_str(), &st) != 0) {
        std::fprintf(stderr, "tarvik: cannot read %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        std::vector<std::string> names;
        if (DIR *d = opendir(from_caller(path).c_str())) {
            while (dirent *e = readdir(d))
                if (e->d_name[0] != '.') names.emplace_back(e->d_name);
            closedir(d);
        }
        std::sort(names.begin(), names.end());
        bool ok = true;
        for (const std::string &n : names) {
            std::string sub = path + "/" + n;
            struct stat s2 {};
            // Subdirectories are skipped, so the recursion goes one level deep. collect stands
            // before && so that one unreadable file does not stop the rest from being read.
            if (stat(from_caller(sub).c_str(), &s2) == 0 && S_ISREG(s2.st_mode)) ok = collect(sub, out) && ok;
        }
        return ok;
    }
    std::string data;
    if (!read_file(from_caller(path), data)) {
        std::fprintf(stderr, "tarvik: cannot read %s\n", path.c_str());
        return false;
    }
    std::vector<std::string_view> parts;
    if (mbox_split(data, &parts) == MboxKind::kSingleMessage) {
        HostMessage m;
        m.name = path;
        m.data = std::move(data);
        out.push_back(std::move(m));
        return true;
    }
    // The parts are views into data, which ends with this call, so each message gets its own copy.
    // Names count from 1, as in "box#1".
    for (size_t i = 0; i < parts.size(); ++i) {
        HostMessage m;
        m.name = path + "#" + std::to_string(i + 1);
        m.data = std::string(parts[i]);
        out.push_back(std::move(m));
    }
    return true;
}

}  // namespace tarvik_tool
