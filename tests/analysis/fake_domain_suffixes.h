#pragma once
// A small domain-suffix set for tests: the registered domain is the label before the longest suffix
// of the list the store points at (a std::vector<std::string> of ".suffix" entries), compared
// ignoring ASCII case.

#include <cstddef>
#include <string>
#include <vector>

namespace testsuffix {

inline int fake_registered_domain(const void *store, const char *host, size_t length, const char **start,
                                  size_t *out_length) {
    const std::vector<std::string> &suffixes = *static_cast<const std::vector<std::string> *>(store);
    std::string h(host, length);
    for (char &c : h) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    size_t best = 0;
    for (const std::string &s : suffixes)
        if (h.size() > s.size() && h.compare(h.size() - s.size(), s.size(), s) == 0 && s.size() > best)
            best = s.size();
    if (!best) return 0;
    size_t dot = h.rfind('.', h.size() - best - 1);
    size_t from = dot == std::string::npos ? 0 : dot + 1;
    *start = host + from;
    *out_length = length - from;
    return 1;
}

}  // namespace testsuffix
