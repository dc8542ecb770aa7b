#pragma once
// What the GoogleTest programs share: slices and strings in both directions, slices that
// compare and print as text in EXPECT_EQ, the test data files, and the built-in parser
// parameters with named changes.
// - str copies a slice (a missing one gives ""); view and view_of point at the caller's text,
//   which must outlive them.
// - read_test_data reads tests/NAME whole ("" when it cannot be read).
// - builtin_params is mime_parse_params_builtin with the fields the caller names changed.
// - read_email_corpus reads the leaf table of the e-mail corpus; call it inside
//   ASSERT_NO_FATAL_FAILURE, since a malformed table fails the test.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/pinnix_header.h"
#include "foundation/vq_string.h"

// In the slices' own namespace, so that GoogleTest's assertions find them.
inline bool operator==(const vq_string &a, const vq_string &b) {
    return a.len == b.len && (a.len == 0 || std::memcmp(a.data, b.data, a.len) == 0);
}

inline void PrintTo(const vq_string &s, std::ostream *os) {
    if (!s.data) {
        *os << "(missing)";
        return;
    }
    *os << '"' << std::string(s.data, s.len) << '"';
}

namespace tarvik_test {

inline std::string str(const vq_string &s) {
    return s.data && s.len ? std::string(s.data, s.len) : std::string();
}

inline vq_string view(const std::string &s) {
    return vq_string{s.data(), s.size()};
}

inline vq_string view_of(const char *s) {
    return vq_string{s, s ? std::strlen(s) : 0};
}

inline std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::string read_test_data(const std::string &name) {
    return read_file(std::string(TARVIK_TEST_DATA_DIR) + "/" + name);
}

// The fields of mime_parse_params by name; unset ones keep the built-in value.
struct params_change {
    std::optional<int64_t> header_parse_version;
    std::optional<int64_t> header_max_invalid;
    std::optional<bool> header_name_trim;
    std::optional<int64_t> mime_part_depth_max;
    std::optional<int64_t> mime_rfc822_depth_max;
    std::optional<int64_t> mime_boundary_version;
    std::optional<bool> mime_param_value_clean;
};

inline mime_parse_params builtin_params(const params_change &change = {}) {
    mime_parse_params p;
    mime_parse_params_builtin(&p);
    if (change.header_parse_version) p.header_parse_version = *change.header_parse_version;
    if (change.header_max_invalid) p.header_max_invalid = *change.header_max_invalid;
    if (change.header_name_trim) p.header_name_trim = *change.header_name_trim;
    if (change.mime_part_depth_max) p.mime_part_depth_max = *change.mime_part_depth_max;
    if (change.mime_rfc822_depth_max) p.mime_rfc822_depth_max = *change.mime_rfc822_depth_max;
    if (change.mime_boundary_version) p.mime_boundary_version = *change.mime_boundary_version;
    if (change.mime_param_value_clean) p.mime_param_value_clean = *change.mime_param_value_clean;
    return p;
}

// The parameters the flexproc operator tests run with: no tolerance for colon-less lines, no
// name trimming, ten nested messages, no parameter-value cleaning.
inline mime_parse_params operator_test_params() {
    return builtin_params({.header_max_invalid = 0,
                           .header_name_trim = false,
                           .mime_rfc822_depth_max = 10,
                           .mime_param_value_clean = false});
}

// The e-mail corpus: messages in tests/analysis/data/email/ and their leaf table
// (expected.tsv): per message the number of leaves and the leaves the table lists, each with
// its type, charset and file name as written ("-" for none).
struct corpus_leaf {
    std::string type, charset, file_name;
};

struct email_corpus {
    std::map<std::string, size_t> counts;
    std::map<std::string, std::vector<corpus_leaf>> leaves;
};

inline std::string email_corpus_dir() {
    return std::string(TARVIK_TEST_DATA_DIR) + "/analysis/data/email/";
}

inline void read_email_corpus(email_corpus *out) {
    std::ifstream table(email_corpus_dir() + "expected.tsv");
    ASSERT_TRUE(table.good());
    std::string line;
    while (std::getline(table, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> cols;
        std::stringstream ss(line);
        std::string col;
        while (std::getline(ss, col, '\t')) cols.push_back(col);
        ASSERT_GE(cols.size(), 3u) << line;
        if (cols[1] == "leaves") {
            out->counts[cols[0]] = std::stoul(cols[2]);
        } else {
            ASSERT_EQ(cols.size(), 5u) << line;
            out->leaves[cols[0]].push_back({cols[2], cols[3], cols[4]});
        }
    }
}

}  // namespace tarvik_test
