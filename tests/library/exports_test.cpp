// The shared library exports exactly the names its version script lists, nothing more or less.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

// Reads the names in three passes over the text: comments are erased, the text is cut at the local
// section, and the rest is scanned for entries. A map file that cannot be read gives an empty set,
// so the exported names are then reported as unlisted.
std::set<std::string> listed_exports() {
    std::ifstream in(std::string(TARVIK_SOURCE_DIR) + "/include/libtarvik.map");
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    // Comments go first, since a word inside one could otherwise be read as an entry. The search
    // starts again from the beginning after each erasure, and a comment without an end takes the
    // rest of the text with it.
    for (size_t open = text.find("/*"); open != std::string::npos; open = text.find("/*")) {
        size_t close = text.find("*/", open);
        text.erase(open, close == std::string::npos ? std::string::npos : close + 2 - open);
    }
    // Keep only the global section; "local: *;" hides the rest.
    size_t local = text.find("local:");
    if (local != std::string::npos) text.resize(local);
    // Entries are names or quoted C++ signatures, each ending in ';'.
    std::set<std::string> names;
    size_t pos = 0;
    while (pos < text.size()) {
        // A quoted signature contains spaces, parentheses and colons, so it is taken whole up to
        // the closing quote. It counts only if a semicolon follows; the "C++" of an extern block
        // is followed by a brace and is passed over.
        if (text[pos] == '"') {
            size_t close = text.find('"', pos + 1);
            if (close == std::string::npos) break;
            size_t semi = text.find_first_not_of(" \t\r\n", close + 1);
            if (semi != std::string::npos && text[semi] == ';')
                names.insert(text.substr(pos + 1, close - pos - 1));
            pos = close + 1;
        } else if (std::isalpha(static_cast<unsigned char>(text[pos])) || text[pos] == '_') {
            size_t end = pos;
            while (end < text.size() &&
                   (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_'))
                ++end;
            // The same rule sorts the plain words: "global" is followed by a colon and "extern" by
            // a quote, so neither is taken for a name.
            size_t semi = text.find_first_not_of(" \t\r\n", end);
            if (semi != std::string::npos && text[semi] == ';') names.insert(text.substr(pos, end - pos));
            pos = end;
        } else {
            ++pos;
        }
    }
    return names;
}

// The tool's first line goes to header and the remaining non-empty lines become the set. If the
// pipe cannot be opened, header keeps what the caller put in it and the set is empty.
std::set<std::string> actual_exports(std::string &header, const char *library = TARVIK_LIBRARY_PATH) {
    std::string cmd = std::string(TARVIK_TOOLS_DIR) + "/tarvik-exports " + library;
    std::set<std::string> names;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return names;
    char line[4096];
    bool first = true;
    while (std::fgets(line, sizeof line, p) != nullptr) {
        std::string s(line);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        if (first) {
            header = s;
            first = false;
        } else if (!s.empty()) {
            names.insert(s);
        }
    }
    // A tool that failed halfway could still have printed a believable list, so its exit status is
    // checked as well.
    EXPECT_EQ(pclose(p), 0) << cmd;
    return names;
}

}  // namespace

TEST(Exports, ExactlyTheListedInterface) {
    std::string header;
    std::set<std::string> actual = actual_exports(header);
    // Settled before the comparison, so that output of some other kind is reported once and not as
    // a long list of missing names.
    ASSERT_NE(header.find("exported symbols"), std::string::npos) << header;
    std::set<std::string> listed = listed_exports();
    // One loop for each direction: a failure then names the symbol and says which side lacks it.
    for (const std::string &name : actual)
        EXPECT_TRUE(listed.count(name)) << "exported but not listed: " << name;
    for (const std::string &name : listed)
        EXPECT_TRUE(actual.count(name)) << "listed but not exported: " << name;
}

// The test variant adds hooks, never an export: its tests drive the same interface.
TEST(Exports, TestVariantExportsTheSameNames) {
    std::string header, test_header;
    std::set<std::string> product = actual_exports(header);
    std::set<std::string> variant = actual_exports(test_header, TARVIK_TEST_LIBRARY_PATH);
    // Two empty sets would be equal, so the comparison means something only once this holds.
    EXPECT_FALSE(product.empty());
    EXPECT_EQ(variant, product);
}

// The LZ4 block functions are exported as they are: a round trip through the loaded library.
TEST(Exports, Lz4BlockApiWorksThroughTheLibrary) {
    // With RTLD_NODELETE the dlclose at the end gives up the handle but leaves the library mapped.
    void *lib = dlopen(TARVIK_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    ASSERT_NE(lib, nullptr) << dlerror();
    using compress_fn = int (*)(const char *, char *, int, int);
    using decompress_fn = int (*)(const char *, char *, int, int);
    using bound_fn = int (*)(int);
    auto compress = reinterpret_cast<compress_fn>(dlsym(lib, "LZ4_compress_default"));
    auto decompress = reinterpret_cast<decompress_fn>(dlsym(lib, "LZ4_decompress_safe"));
    auto bound = reinterpret_cast<bound_fn>(dlsym(lib, "LZ4_compressBound"));
    ASSERT_TRUE(compress && decompress && bound);

    // Each "block N " is 8 characters and the digit repeats after 7 of them, so the 1600
    // characters give the compressor long matches to work with.
    std::string text;
    for (int i = 0; i < 200; ++i) text += "block " + std::to_string(i % 7) + " ";
    // The bound is the largest size the compressed block can have, so compression cannot fail for
    // lack of room.
    std::string packed(static_cast<size_t>(bound(static_cast<int>(text.size()))), '\0');
    int n =
        compress(text.data(), packed.data(), static_cast<int>(text.size()), static_cast<int>(packed.size()));
    ASSERT_GT(n, 0);
    std::string out(text.size(), '\0');
    EXPECT_EQ(decompress(packed.data(), out.data(), n, static_cast<int>(out.size())),
              static_cast<int>(text.size()));
    EXPECT_EQ(out, text);
    // Half of the block has to be refused with a negative result. This comes after the comparison
    // of out with text because the call may write into out.
    EXPECT_LT(decompress(packed.data(), out.data(), n / 2, static_cast<int>(out.size())), 0);
    dlclose(lib);
}
