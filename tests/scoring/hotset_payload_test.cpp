// The payload codec (against payloads made in Python), the cache cipher and the quickstart
// cache file: round trip, what the file holds, refusals and a save killed midway.
#include "scoring/hotset/hotset_payload.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "scoring/deploy_keys.h"
#include "scoring/hotset/hotset_update.h"
#include "scoring/hotset/sigstore.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces a sanitizer with predefined macros and Clang through __has_feature, so two
// branches lead to the same flag.
#define HOTSET_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// The test for __has_feature stands in an #if of its own because a preprocessor without that macro
// could not parse the call.
#define HOTSET_TEST_SANITIZED 1
#endif
#endif

namespace {

// Gives two lowercase digits a byte, so 0x0a becomes "0a" and the leading zero is kept. The caller
// must pass DEPLOY_KEY_SIZE readable bytes; the three-byte buffer holds two digits and the NUL.
std::string hex(const uint8_t *key) {
    std::string out;
    char b[3];
    for (size_t i = 0; i < DEPLOY_KEY_SIZE; ++i) {
        snprintf(b, sizeof b, "%02x", key[i]);
        out += b;
    }
    return out;
}

// Reads in binary, so ciphertext comes back unchanged. A file that cannot be opened gives an empty
// string and no error, so callers compare the content with something known.
std::string read_all(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The stream is a temporary that is flushed and closed at the end of the statement, so the data
// can be read back as soon as this returns.
void write_all(const std::string &path, const std::string &data) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

class HotsetPayload : public ::testing::Test {
  protected:
    // The keys and the signature store are set up once for the suite. The key directory is still
    // empty when it is loaded, and the load must succeed all the same; it can go right afterwards.
    static void SetUpTestSuite() {
        char dir[] = "/tmp/hotset_payload_test.XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        ASSERT_EQ(deploy_keys_load(dir), 0);
        rmdir(dir);
        ASSERT_TRUE(sigstore_init());
    }
    // Each test gets its own directory and an empty database, so no cache file carries over.
    // mkdtemp writes the final name into its argument, hence the local array.
    void SetUp() override {
        char dir[] = "/tmp/hotset_quickstart.XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        ASSERT_NE(db_ = hotset_db_create(), nullptr);
    }
    void TearDown() override {
        hotset_db_destroy(db_);
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    // A payload of text made by the Python script; key null means the payload key.
    std::string payload(const std::string &text, const std::string &version, const char *announced = nullptr,
                        const std::string &key_hex = "") {
        // Fetched even when key_hex replaces it, so a missing payload key fails the test either
        // way.
        uint8_t key[DEPLOY_KEY_SIZE];
        EXPECT_TRUE(deploy_key_get(DEPLOY_KEY_PAYLOAD, key));
        std::string in = dir_ + "/plain";
        write_all(in, text);
        // The version is quoted so that an empty one still arrives as an argument. The announced
        // length is not quoted: null or "" adds no argument at all. An empty key_hex selects the
        // payload key.
        std::string cmd = std::string("python3 '") + TARVIK_TEST_DATA_DIR + "/scoring/data/hotset_payload.py' " +
                          (key_hex.empty() ? hex(key) : key_hex) + " '" + version + "' " +
                          (announced ? announced : "") + " < '" + in + "'";
        // popen with "r" gives one direction, the script's output, so the text reaches the script
        // through a redirected file.
        FILE *p = popen(cmd.c_str(), "r");
        EXPECT_NE(p, nullptr);
        std::string out;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        // A failing script fails the test here; otherwise its empty output would pass for a
        // correctly refused payload.
        EXPECT_EQ(pclose(p), 0);
        return out;
    }

    // Returns the decoder's verdict and, when asked, hands over whatever is in the buffer, on
    // failure too. The buffer starts zeroed and is released on both outcomes.
    bool decode(const std::string &data, std::string *text = nullptr) {
        vq_bytebuf out{};
        bool ok = hotset_payload_decode(data.data(), data.size(), &out);
        if (text) text->assign(out.data ? out.data : "", out.len);
        vq_buffer_release(&out);
        return ok;
    }

    // Runs a complete update by hand: parse, finish, install, free. The finish must come before
    // the install because a last line without a newline is held back until then. With null message
    // callbacks, warnings about bad lines are dropped. A failed ASSERT leaves this helper but not
    // the test that called it.
    void fill(hotset_db *db, const std::string &lines) {
        hotset_complete_update_t *u = hotset_complete_update_new(db);
        ASSERT_NE(u, nullptr);
        ASSERT_TRUE(hotset_feed(&u->parser, lines.data(), lines.size(), nullptr, nullptr));
        ASSERT_TRUE(hotset_feed_finish(&u->parser, nullptr, nullptr));
        ASSERT_TRUE(hotset_install_tables(u));
        hotset_complete_update_free(u);
    }

    // Acquire and release bracket the lookup. The verdict lands in the caller's struct, or in a
    // scratch one when the caller wants just the hit.
    bool lookup(hotset_db *db, uint32_t engine, const std::string &sig, hotset_verdict_t *v = nullptr) {
        hotset_store *s = hotset_acquire(db);
        hotset_verdict_t tmp;
        bool hit = hotset_lookup(s, engine, sig.data(), sig.size(), v ? v : &tmp);
        hotset_release(s);
        return hit;
    }

    std::string cache() const { return dir_ + "/quickstart_cache"; }

    std::string dir_;
    hotset_db *db_ = nullptr;
};

TEST_F(HotsetPayload, DecodesPythonPayloads) {
    std::string text;
    // The 400 lines make 7855 bytes with changing numbers, enough to exercise the decoder on more
    // than a trivial text.
    for (int i = 0; i < 400; ++i) text += "s=" + std::to_string(i * 7919) + "&e=8&scr=5\n";
    std::string got;
    ASSERT_TRUE(decode(payload(text, "3"), &got));
    EXPECT_EQ(got, text);
    // A leading zero is accepted: "03" counts as version 3.
    ASSERT_TRUE(decode(payload(text, "03"), &got));
    EXPECT_EQ(got, text);
    // CRLF after the version line too.
    std::string p = payload("abc", "3");
    // The payload opens with "3" and a newline, so inserting at index 1 turns that line end into
    // CRLF.
    p.insert(1, "\r");
    ASSERT_TRUE(decode(p, &got));
    EXPECT_EQ(got, "abc");
}

TEST_F(HotsetPayload, RefusesMalformedPayloads) {
    const std::string good = payload("some text", "3");
    // The control: the refusals below mean something because the unspoiled payload decodes.
    ASSERT_TRUE(decode(good));
    EXPECT_FALSE(decode(payload("some text", "2")));
    EXPECT_FALSE(decode(payload("some text", "3x")));
    EXPECT_FALSE(decode(payload("some text", "")));
    // An announced length of 0 is refused both for an empty text, where it would be true, and for
    // a text that has bytes.
    EXPECT_FALSE(decode(payload("", "3", "0")));
    EXPECT_FALSE(decode(payload("some text", "3", "0")));
    // An announced length shorter than the text does not fit; one above the bound is refused.
    EXPECT_FALSE(decode(payload("some text", "3", "3")));
    EXPECT_FALSE(decode(payload("some text", "3", "268435457")));
    // The payload is well formed but encrypted under another key. The empty third argument just
    // fills the slot before the key.
    EXPECT_FALSE(decode(payload("some text", "3", "", std::string(64, 'a'))));
    EXPECT_FALSE(decode(""));
    EXPECT_FALSE(decode("3"));
    EXPECT_FALSE(decode("3\n"));
    EXPECT_FALSE(decode("3\n \r\n\t"));
    EXPECT_FALSE(decode(good.substr(0, good.size() - 10)));  // cut
    std::string garbled = good;
    // Index 5 lies past the version line, inside the base64 text, and '*' is not in that alphabet.
    garbled[5] = '*';
    EXPECT_FALSE(decode(garbled));
    std::string padded = good.substr(0, good.find('=') == std::string::npos ? good.size() : good.find('='));
    EXPECT_FALSE(decode(padded + "A"));  // length no multiple of 4
    // A flipped ciphertext byte spoils the padding or the zlib stream.
    std::string flipped = good;
    // Eight from the end is ahead of any '=' padding. Swapping in 'A' or 'B' always changes the
    // character yet keeps it in the base64 alphabet, so the refusal has to come from a later
    // stage.
    size_t at = flipped.size() - 8;
    flipped[at] = flipped[at] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(decode(flipped));
    vq_bytebuf out{};
    // A null input with a length, and a null output, must return false instead of being
    // dereferenced.
    EXPECT_FALSE(hotset_payload_decode(nullptr, 5, &out));
    EXPECT_FALSE(hotset_payload_decode(good.data(), good.size(), nullptr));
}

TEST_F(HotsetPayload, HugeAnnouncedLengthIsRefusedBeforeAllocating) {
#ifdef HOTSET_TEST_SANITIZED
    GTEST_SKIP() << "address-space limits do not apply under the sanitizers";
#else
    // Made before the fork so that the Python process does not run under the child's memory limit.
    // The announced length is 2^32 - 1, just under 4 GiB.
    const std::string p = payload("some text", "3", "4294967295");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Soft and hard limit are both 256 MiB, far below the announced size. Setting them in a
        // child keeps the test process itself unlimited.
        struct rlimit limit{256u << 20, 256u << 20};
        setrlimit(RLIMIT_AS, &limit);
        // _exit skips the exit handlers inherited from the test process. Status 0 means refused; a
        // child that died on an allocation would fail the WIFEXITED check.
        _exit(decode(p) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

TEST_F(HotsetPayload, CacheCipherRoundTripsEveryByte) {
    std::string all;
    // Every byte value occurs twice, NUL included, so a cipher that treated its input as a C
    // string would be caught.
    for (int i = 0; i < 512; ++i) all.push_back(static_cast<char>(i & 0xFF));
    // The lengths sit around the 16-byte block. 1 and 15 seal to 16 bytes, 16 and 17 to 32, and
    // 512 to 528: a full block still gains a whole block of padding.
    for (size_t n : {size_t{1}, size_t{15}, size_t{16}, size_t{17}, all.size()}) {
        vq_bytebuf sealed{};
        vq_bytebuf plain{};
        ASSERT_TRUE(hotset_cache_encrypt(all.data(), n, &sealed));
        EXPECT_EQ(sealed.len, (n / 16 + 1) * 16);
        ASSERT_TRUE(hotset_cache_decrypt(sealed.data, sealed.len, &plain));
        EXPECT_EQ(std::string(plain.data, plain.len), all.substr(0, n));
        // One byte short is no longer a whole number of blocks, so it is refused.
        EXPECT_FALSE(hotset_cache_decrypt(sealed.data, sealed.len - 1, &plain));
        vq_buffer_release(&sealed);
        vq_buffer_release(&plain);
    }
}

TEST_F(HotsetPayload, QuickstartRoundTrip) {
    fill(db_, "s=AAAAAAAAAAAA&e=8&scr=90&c=3&sc=7\ns=BBBBBBBBBBBB&e=8&scr=20\ns=CCCCCCCCCCCC&e=8&re=1\n"
              "s=RELISHSIG&e=10&scr=50\n");
    char error[256];
    ASSERT_TRUE(quickstart_cache_save_to(db_, dir_.c_str(), error, sizeof error)) << error;
    // The save writes to a .temp file first; after a success that name must be gone.
    EXPECT_NE(access((dir_ + "/quickstart_cache.temp").c_str(), F_OK), 0);
    const std::string file = read_all(cache());
    for (const char *sig : {"AAAAAAAAAAAA", "BBBBBBBBBBBB", "CCCCCCCCCCCC"})
        EXPECT_EQ(file.find(sig), std::string::npos) << sig;

    // The unused capacity is zeros.
    vq_bytebuf plain{};
    ASSERT_TRUE(hotset_cache_decrypt(file.data(), file.size(), &plain));
    vq_rectable header;
    ASSERT_GE(plain.len, HOTSET_QUICKSTART_HEADER);
    // Copied out because the byte buffer need not be aligned for the struct.
    memcpy(&header, plain.data, sizeof header);
    EXPECT_EQ(header.capacity, plain.len - HOTSET_QUICKSTART_HEADER);
    // Four entries went in, but the three for engine 8 are the ones stored; the engine 10 entry is
    // left out.
    EXPECT_EQ(header.sorted_bytes, 3u * header.record_size);
    for (size_t i = HOTSET_QUICKSTART_HEADER + header.sorted_bytes; i < plain.len; ++i)
        ASSERT_EQ(plain.data[i], 0) << i;
    vq_buffer_release(&plain);

    // A new database, so any hit below can come only from the file.
    hotset_db *fresh = hotset_db_create();
    ASSERT_NE(fresh, nullptr);
    ASSERT_TRUE(quickstart_cache_load_from(fresh, dir_.c_str(), error, sizeof error)) << error;
    hotset_verdict_t v{};
    ASSERT_TRUE(lookup(fresh, 8, "AAAAAAAAAAAA", &v));
    EXPECT_EQ(v.score, 90u);
    EXPECT_EQ(v.category, 3u);
    EXPECT_EQ(v.subcategory, 7u);
    ASSERT_TRUE(lookup(fresh, 8, "CCCCCCCCCCCC", &v));
    EXPECT_EQ(v.rescan, 1u);
    EXPECT_TRUE(lookup(fresh, 8, "BBBBBBBBBBBB"));
    EXPECT_FALSE(lookup(fresh, 8, "DDDDDDDDDDDD"));
    EXPECT_FALSE(lookup(fresh, 10, "RELISHSIG"));
    // With only a quickstart set, serialising is refused.
    EXPECT_FALSE(quickstart_cache_save_to(fresh, dir_.c_str(), error, sizeof error));
    EXPECT_STREQ(error, "quickstart serialization failed");
    // The refused save must not have touched the good file.
    EXPECT_EQ(read_all(cache()), file);
    hotset_db_destroy(fresh);
}

TEST_F(HotsetPayload, QuickstartRefusals) {
    char error[512];
    EXPECT_FALSE(quickstart_cache_load_from(db_, dir_.c_str(), error, sizeof error));
    // rfind with position 0 is a prefix test. The text after the bracket is left unchecked.
    EXPECT_EQ(std::string(error).rfind("read failed for file: " + cache() + ": [", 0), 0u) << error;

    fill(db_, "s=AAAAAAAAAAAA&e=8&scr=90\n");
    ASSERT_TRUE(quickstart_cache_save_to(db_, dir_.c_str(), error, sizeof error)) << error;
    const std::string file = read_all(cache());

    hotset_db *empty = hotset_db_create();
    EXPECT_FALSE(quickstart_cache_save_to(empty, dir_.c_str(), error, sizeof error));
    EXPECT_STREQ(error, "quickstart serialization failed");
    EXPECT_EQ(read_all(cache()), file);

    // The sealed file is a multiple of 16 bytes long, so cutting 5 makes the cipher itself refuse
    // it.
    write_all(cache(), file.substr(0, file.size() - 5));
    EXPECT_FALSE(quickstart_cache_load_from(empty, dir_.c_str(), error, sizeof error));
    EXPECT_STREQ(error, "decryption failed");

    // A header whose capacity disagrees with the data.
    vq_bytebuf plain{};
    ASSERT_TRUE(hotset_cache_decrypt(file.data(), file.size(), &plain));
    vq_rectable header;
    memcpy(&header, plain.data, sizeof header);
    // Changed in the plain text and sealed again, so decryption succeeds and the header check
    // alone can refuse it.
    header.capacity *= 2;
    memcpy(plain.data, &header, sizeof header);
    vq_bytebuf sealed{};
    ASSERT_TRUE(hotset_cache_encrypt(plain.data, plain.len, &sealed));
    write_all(cache(), std::string(sealed.data, sealed.len));
    EXPECT_FALSE(quickstart_cache_load_from(empty, dir_.c_str(), error, sizeof error));
    EXPECT_STREQ(error, "quickstart cache corrupted");
    // Too short for a header.
    ASSERT_TRUE(hotset_cache_encrypt(plain.data, 40, &sealed));
    write_all(cache(), std::string(sealed.data, sealed.len));
    EXPECT_FALSE(quickstart_cache_load_from(empty, dir_.c_str(), error, sizeof error));
    EXPECT_STREQ(error, "quickstart cache corrupted");
    vq_buffer_release(&plain);
    vq_buffer_release(&sealed);
    EXPECT_FALSE(lookup(empty, 8, "AAAAAAAAAAAA"));
    // The refused loads must leave the store without a quickstart set, not with a partly filled
    // one.
    hotset_store *s = hotset_acquire(empty);
    EXPECT_EQ(s->quickstart, nullptr);
    hotset_release(s);

    // A missing directory: the write fails and names the temporary file.
    EXPECT_FALSE(quickstart_cache_save_to(db_, (dir_ + "/none").c_str(), error, sizeof error));
    EXPECT_EQ(std::string(error).rfind("write failed for file: " + dir_ + "/none/quickstart_cache.temp: [", 0), 0u)
        << error;
    hotset_db_destroy(empty);
}

TEST_F(HotsetPayload, KilledSaveLeavesTheOldOrTheNewFile) {
    fill(db_, "s=AAAAAAAAAAAA&e=8&scr=1\n");
    hotset_db *other = hotset_db_create();
    ASSERT_NE(other, nullptr);
    std::string many;
    for (int i = 0; i < 2000; ++i) {
        char sig[16];
        // Twelve digits, from 000000000000 to 000000001999, none of which occurs in the other
        // database.
        snprintf(sig, sizeof sig, "%012d", i);
        many += std::string("s=") + sig + "&e=8&scr=2\n";
    }
    fill(other, many);
    char error[256];
    // A first complete save, so that even a child killed before finishing anything leaves a file
    // to load.
    ASSERT_TRUE(quickstart_cache_save_to(db_, dir_.c_str(), error, sizeof error));
    for (int round = 0; round < 50; ++round) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            char e[256];
            // Never returns: it saves the two databases in turn, the large one first, until it is
            // killed. A .temp file left by an earlier round must not stop the next save.
            for (int i = 0;; ++i) quickstart_cache_save_to(i % 2 ? db_ : other, dir_.c_str(), e, sizeof e);
        }
        // Varies the moment of the kill between 1000 and 5999 microseconds: round 0 waits 1000,
        // round 13 waits 1161.
        usleep(1000 + (round * 397) % 5000);
        // SIGKILL cannot be caught, so the child gets no chance to tidy up.
        kill(child, SIGKILL);
        int status = 0;
        // Once the child is reaped, nothing writes to the directory while the file is checked.
        ASSERT_EQ(waitpid(child, &status, 0), child);
        hotset_db *check = hotset_db_create();
        ASSERT_TRUE(quickstart_cache_load_from(check, dir_.c_str(), error, sizeof error)) << round << ": " << error;
        // Each signature belongs to one of the two databases, so a hit shows which whole file
        // survived.
        EXPECT_TRUE(lookup(check, 8, "AAAAAAAAAAAA") || lookup(check, 8, "000000001999")) << round;
        hotset_db_destroy(check);
    }
    hotset_db_destroy(other);
}

}  // namespace
