/*
 * Tests an ordered list of names with byte or integer values, and the encrypted base64 text it is
 * encoded to and decoded from. The text holds a four-character version in the clear, then the
 * encrypted filler length, filler, item count and items, with bars between the fields. The helpers
 * seal and open_payload do the encryption on their own with the same test key, so tests can craft
 * payloads for the decoder and look inside what the encoder wrote. The fixture installs that key
 * before it makes the list, and items_of turns a list into values that can be compared.
 */
#include "analysis/pinnix_kv_data.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "analysis/pinnix_keys.h"
#include "foundation/vq_aes.h"
#include "foundation/vq_lenient.h"

namespace {

// Gives the same keys on each call, so the crypto helpers match the fixture without sharing an
// object with it.
pinnix_keys test_keys() {
    pinnix_keys k;
    for (size_t i = 0; i < PINNIX_KEY_SIZE; ++i) {
        k.kv_data[i] = static_cast<uint8_t>(0x10 + i);
        k.envelope[i] = static_cast<uint8_t>(0xA0 ^ i);
    }
    return k;
}

class KvData : public ::testing::Test {
  protected:
    void SetUp() override {
        pinnix_keys k = test_keys();
        pinnix_keys_install(&k);
        ASSERT_EQ(pinnix_kv_data_new(&list), 0);
    }
    void TearDown() override { pinnix_kv_data_free(list); }

    void set(const char *name, const std::string &value) {
        // The data pointer of a std::string is never null, so even an empty value is stored as
        // bytes and not as an integer.
        ASSERT_EQ(pinnix_kv_data_set(list, name, value.data(), static_cast<int32_t>(value.size())), 0);
    }
    // A null value pointer makes the length argument the integer itself.
    void set_int(const char *name, int32_t v) { ASSERT_EQ(pinnix_kv_data_set(list, name, nullptr, v), 0); }

    pinnix_kv_data *list = nullptr;
};

// has_value is needed to tell an empty byte value from the integer 0: both have an empty value and
// length 0.
struct Item {
    std::string name;
    bool has_value;
    std::string value;
    int32_t length;
    bool operator==(const Item &) const = default;
};

// Lets a failed comparison print readable items; byte values appear as a size only, as they can be
// binary or very long.
std::ostream &operator<<(std::ostream &os, const Item &i) {
    return os << i.name << "=" << (i.has_value ? "bytes[" + std::to_string(i.value.size()) + "]" : "int")
              << " " << i.length;
}

// Keeps the list order and copies values by length, so inner NUL bytes survive and position is
// part of the comparison.
std::vector<Item> items_of(const pinnix_kv_data *l) {
    std::vector<Item> out;
    for (uint64_t i = 0; i < l->count; ++i) {
        const pinnix_kv_data_item &it = l->items[i];
        out.push_back({it.name, it.value != nullptr,
                       it.value
                           ? std::string(static_cast<const char *>(it.value), static_cast<size_t>(it.length))
                           : std::string(),
                       it.length});
    }
    return out;
}

std::string b64(const std::string &bytes) {
    std::string out(vq_base64_encoded_size(bytes.size()), '\0');
    vq_base64_encode_buf(bytes.data(), bytes.size(), out.data());
    // The encoded size includes the terminating NUL, which must not become part of the string.
    out.resize(out.size() - 1);
    return out;
}

std::string unb64(const std::string &text) {
    std::string buf = text + '\0';
    // In and out: the text length goes in, and the decoded length, which is shorter, comes back.
    size_t len = text.size();
    vq_base64_decode_inplace(buf.data(), &len);
    buf.resize(len);
    return buf;
}

// version + AES-256-CBC(rest) under the test key, in base64: what a well-keyed encoder makes.
std::string seal(const std::string &version, const std::string &rest) {
    pinnix_keys k = test_keys();
    vq_aes ctx;
    EXPECT_EQ(vq_aes_init(&ctx, VQ_AES_CBC, VQ_AES_ENCRYPT, k.kv_data, VQ_AES_256, nullptr), 0);
    // Padding can add up to a whole block: 31 bytes become 32, and 32 become 48.
    std::string ct(rest.size() + 16, '\0');
    long long n = vq_aes_encrypt(&ctx, rest.data(), rest.size(), ct.data());
    EXPECT_GT(n, 0);
    ct.resize(static_cast<size_t>(n));
    return b64(version + ct);
}

// The plain payload behind an encoded string.
std::string open_payload(const std::string &encoded) {
    std::string raw = unb64(encoded);
    EXPECT_GT(raw.size(), 4u);
    pinnix_keys k = test_keys();
    vq_aes ctx;
    // Must use the same mode, key and last argument as seal, or the text would not open.
    EXPECT_EQ(vq_aes_init(&ctx, VQ_AES_CBC, VQ_AES_DECRYPT, k.kv_data, VQ_AES_256, nullptr), 0);
    std::string pt(raw.size(), '\0');
    long long n = vq_aes_decrypt(&ctx, raw.data() + 4, raw.size() - 4, pt.data());
    EXPECT_GT(n, 0);
    // A negative result would turn into a huge size, so a failure yields an empty payload and the
    // test goes on to report it.
    pt.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return raw.substr(0, 4) + pt;
}

// Encodes and decodes in one step. When either half fails, *out keeps its old content, so callers
// must not take it for a result.
std::string round_trip(const pinnix_kv_data *l, std::vector<Item> *out) {
    char *text = pinnix_kv_data_encode(l);
    EXPECT_NE(text, nullptr);
    if (!text) return "";
    std::string s = text;
    free(text);
    pinnix_kv_data *back = pinnix_kv_data_decode(s.data(), s.size());
    EXPECT_NE(back, nullptr);
    if (back) {
        *out = items_of(back);
        pinnix_kv_data_free(back);
    }
    return s;
}

const std::string kFiller = "0123456789abcdef";

// Names match without regard to case. A repeated set replaces the value where it stands: "ALPHA"
// changes the item still listed first as "Alpha".
TEST_F(KvData, SetKeepsFirstSpellingAndPlace) {
    set("Alpha", "one");
    set_int("beta", 7);
    set("ALPHA", "two");
    set_int("Beta", -3);
    set("gamma", "");
    EXPECT_EQ(
        items_of(list),
        (std::vector<Item>{{"Alpha", true, "two", 3}, {"beta", false, "", -3}, {"gamma", true, "", 0}}));
    // A value can become an integer and back.
    set_int("alpha", 9);
    set("BETA", "x");
    EXPECT_EQ(items_of(list),
              (std::vector<Item>{{"Alpha", false, "", 9}, {"beta", true, "x", 1}, {"gamma", true, "", 0}}));
}

// Nothing is reserved until the first set. The sixth item moves the capacity from 5 to 10 and the
// eleventh from 10 to 20.
TEST_F(KvData, CapacityGrowsFromFiveByDoubling) {
    EXPECT_EQ(list->capacity, 0u);
    std::vector<uint64_t> caps;
    for (int i = 0; i < 11; ++i) {
        set_int(("n" + std::to_string(i)).c_str(), i);
        caps.push_back(list->capacity);
    }
    EXPECT_EQ(caps, (std::vector<uint64_t>{5, 5, 5, 5, 5, 10, 10, 10, 10, 10, 20}));
}

TEST_F(KvData, BadArgumentsAndLookups) {
    EXPECT_EQ(pinnix_kv_data_new(nullptr), 2);
    EXPECT_EQ(pinnix_kv_data_free(nullptr), 2);
    EXPECT_EQ(pinnix_kv_data_set(nullptr, "a", "x", 1), 2);
    EXPECT_EQ(pinnix_kv_data_set(list, nullptr, "x", 1), 2);
    // A negative length is refused only with a value pointer; with null it is an ordinary integer,
    // as shown below.
    EXPECT_EQ(pinnix_kv_data_set(list, "a", "x", -1), 2);
    EXPECT_EQ(list->count, 0u);
    EXPECT_EQ(pinnix_kv_data_set(list, "a", nullptr, -1), 0);  // the integer -1

    set("name", std::string("v\0w", 3));
    // Values no lookup would produce, to show that a failed find leaves the outputs untouched
    // while get clears them.
    const void *value = reinterpret_cast<const void *>(1);
    int32_t length = 99;
    EXPECT_EQ(pinnix_kv_data_find(list, "missing", &value, &length), 4);
    EXPECT_EQ(value, reinterpret_cast<const void *>(1));
    EXPECT_EQ(length, 99);
    // A missing name looks just like the integer 0 here, so only find can tell the two apart.
    EXPECT_EQ(pinnix_kv_data_get(list, "missing", &value, &length), 0);
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(pinnix_kv_data_find(list, "NAME", &value, &length), 0);
    ASSERT_EQ(length, 3);
    EXPECT_EQ(memcmp(value, "v\0w", 3), 0);
    EXPECT_EQ(pinnix_kv_data_get(list, "A", &value, &length), 0);
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(length, -1);
    EXPECT_EQ(pinnix_kv_data_get(nullptr, "a", &value, &length), 2);
    EXPECT_EQ(pinnix_kv_data_find(list, nullptr, &value, &length), 2);
}

// Items come in the order they were first set, and done turns to 1 as soon as the last one has
// been handed out.
TEST_F(KvData, Iterator) {
    set("a", "1");
    set_int("b", 2);
    pinnix_kv_data_iterator *it = nullptr;
    EXPECT_EQ(pinnix_kv_data_iterator_new(nullptr, &it), 2);
    ASSERT_EQ(pinnix_kv_data_iterator_new(list, &it), 0);
    const char *name;
    const void *value;
    int32_t length;
    EXPECT_EQ(pinnix_kv_data_iterator_done(it), 0);
    ASSERT_EQ(pinnix_kv_data_iterator_next(it, &name, &value, &length), 0);
    EXPECT_STREQ(name, "a");
    EXPECT_EQ(length, 1);
    EXPECT_EQ(pinnix_kv_data_iterator_done(it), 0);
    ASSERT_EQ(pinnix_kv_data_iterator_next(it, &name, &value, &length), 0);
    EXPECT_STREQ(name, "b");
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(length, 2);
    EXPECT_EQ(pinnix_kv_data_iterator_done(it), 1);
    // Stepping past the end gives the same code as a null iterator, not a separate one.
    EXPECT_EQ(pinnix_kv_data_iterator_next(it, &name, &value, &length), 2);
    EXPECT_EQ(pinnix_kv_data_iterator_next(nullptr, &name, &value, &length), 2);
    EXPECT_EQ(pinnix_kv_data_iterator_done(nullptr), 2);
    EXPECT_EQ(pinnix_kv_data_iterator_free(it), 0);
    EXPECT_EQ(pinnix_kv_data_iterator_free(nullptr), 2);
}

TEST_F(KvData, PlainPayloadOfOneInteger) {
    set_int("a", 5);
    char *text = pinnix_kv_data_encode(list);
    ASSERT_NE(text, nullptr);
    std::string payload = open_payload(text);
    // "1.0|" is 4 bytes, "16|" is 3, the filler is 16 and "|1|1|a|0||5|" is 12, which makes 35.
    ASSERT_EQ(payload.size(), 4 + 3 + 16 + 12u);
    EXPECT_EQ(payload.substr(0, 7), "1.0|16|");
    for (char c : payload.substr(7, 16)) EXPECT_TRUE(c >= 0x20 && c <= 0x7E) << int(c);
    // Offset 23 is just behind the filler. The fields are count 1, name length 1, the name, value
    // length 0, an empty value and the integer 5.
    EXPECT_EQ(payload.substr(23), "|1|1|a|0||5|");
    // The encoded form is the version and the ciphertext in padded base64, nothing else.
    std::string raw = unb64(text);
    EXPECT_EQ(raw.substr(0, 4), "1.0|");
    // The 31 bytes after the version are padded to 32, two whole blocks.
    EXPECT_EQ((raw.size() - 4) % 16, 0u);
    EXPECT_EQ(b64(raw), text);

    // Two encodings made at once still differ: the filler generator moves on.
    char *again = pinnix_kv_data_encode(list);
    ASSERT_NE(again, nullptr);
    EXPECT_STRNE(text, again);
    // List and key are the same, so the filler is what makes the two texts differ.
    EXPECT_NE(open_payload(again).substr(7, 16), payload.substr(7, 16));
    free(text);
    free(again);
}

TEST_F(KvData, RoundTrips) {
    std::string big(100000, '\0');
    // 7 is odd, so the pattern runs through all 256 byte values, bars and NULs included. The
    // length fields, not the bars, must mark where the value ends.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + 3);
    set("Text", "hello|world|");
    set_int("neg", -1);
    set_int("min", INT32_MIN);
    set_int("max", INT32_MAX);
    set_int("zero", 0);
    set("empty", "");
    set("binary", std::string("\0\xff|\n", 4));
    set("big", big);
    set(std::string(300, 'N').c_str(), "long name");
    std::vector<Item> back;
    round_trip(list, &back);
    std::vector<Item> expect = items_of(list);
    // An empty value and the integer 0 are both written as "0||0|", so the decoder cannot tell
    // them apart.
    expect[5] = Item{"empty", false, "", 0};  // an empty value comes back as integer 0
    EXPECT_EQ(back, expect);

    pinnix_kv_data *empty = nullptr;
    ASSERT_EQ(pinnix_kv_data_new(&empty), 0);
    // back still holds the items of the first trip, so finding it empty proves that the decoded
    // list was read.
    round_trip(empty, &back);
    EXPECT_TRUE(back.empty());
    pinnix_kv_data_free(empty);
}

// -2 is written as 4294967296 - 2 = 4294967294, so no minus sign ever stands in that field.
TEST_F(KvData, NegativeIntegerIsWrittenAsItsUnsignedBits) {
    set_int("n", -2);
    char *text = pinnix_kv_data_encode(list);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(open_payload(text).substr(23), "|1|1|n|0||4294967294|");
    free(text);
}

TEST_F(KvData, NoKeyNoCodec) {
    set("a", "b");
    char *text = pinnix_kv_data_encode(list);
    ASSERT_NE(text, nullptr);
    pinnix_keys_install(nullptr);
    EXPECT_EQ(pinnix_kv_data_encode(list), nullptr);
    EXPECT_EQ(pinnix_kv_data_decode(text, strlen(text)), nullptr);
    // Another key: the string is refused.
    pinnix_keys other = test_keys();
    // A single changed bit is enough to make it a different key.
    other.kv_data[0] ^= 1;
    pinnix_keys_install(&other);
    EXPECT_EQ(pinnix_kv_data_decode(text, strlen(text)), nullptr);
    pinnix_keys k = test_keys();
    pinnix_keys_install(&k);
    // The same text opens again, so the refusals above came from the keys and not from the text.
    pinnix_kv_data *back = pinnix_kv_data_decode(text, strlen(text));
    ASSERT_NE(back, nullptr);
    pinnix_kv_data_free(back);
    free(text);
    EXPECT_EQ(pinnix_kv_data_encode(nullptr), nullptr);
}

TEST_F(KvData, DecodesCraftedPayloads) {
    // rest is the plaintext after the version. The cases cover a repeat that overwrites "a" in
    // another case, a repeat that keeps its place before "b", an empty filler with no items, an
    // empty name followed by bytes that are ignored, and bars inside a value.
    struct Case {
        std::string rest;
        std::vector<Item> items;
    } cases[] = {
        {"16|" + kFiller + "|1|1|a|0||5|", {{"a", false, "", 5}}},
        {"16|" + kFiller + "|2|1|a|3|xyz|3|1|A|0||4294967295|", {{"a", false, "", -1}}},
        {"16|" + kFiller + "|3|1|a|0||1|1|b|0||2|1|A|2|zz|2|", {{"a", true, "zz", 2}, {"b", false, "", 2}}},
        {"0||0|", {}},
        {"2|xy|1|0||0||7|trailing bytes", {{"", false, "", 7}}},
        {"16|" + kFiller + "|1|4|name|5|a|b|c|5|", {{"name", true, "a|b|c", 5}}},
    };
    for (const Case &c : cases) {
        // Short payloads get blanks up to 20 bytes, 24 with the version, because the decoder
        // refuses less. "0||0|" gets 15, which are passed over as trailing bytes.
        std::string text =
            seal("1.0|", c.rest + std::string(c.rest.size() < 20 ? 20 - c.rest.size() : 0, ' '));
        pinnix_kv_data *l = pinnix_kv_data_decode(text.data(), text.size());
        ASSERT_NE(l, nullptr) << c.rest;
        EXPECT_EQ(items_of(l), c.items) << c.rest;
        pinnix_kv_data_free(l);
    }
    // Blanks and line breaks inside the base64 text are passed over.
    std::string text = seal("1.0|", "16|" + kFiller + "|1|1|a|0||5|");
    std::string broken;
    for (size_t i = 0; i < text.size(); ++i) broken += (i % 10 == 9 ? "\r\n " : "") + std::string(1, text[i]);
    pinnix_kv_data *l = pinnix_kv_data_decode(broken.data(), broken.size());
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(items_of(l), (std::vector<Item>{{"a", false, "", 5}}));
    pinnix_kv_data_free(l);
}

TEST_F(KvData, DecodedRepeatsActLikeRepeatedSets) {
    // Names from a small pool in varying case: the decoded list must equal the list that
    // setting the items one by one gives.
    uint32_t seed = 12345;
    // A fixed seed repeats the same sequence on each run. The shift drops the low bits, which in
    // such a generator follow short cycles.
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
    // The count covers items as written, before repeats are merged.
    std::string rest = "16|" + kFiller + "|3000|";
    for (int i = 0; i < 3000; ++i) {
        std::string name = "key" + std::to_string(next() % 50);
        for (char &c : name)
            if (next() % 2) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
        std::string item = std::to_string(name.size()) + "|" + name + "|";
        if (next() % 2) {
            // One to five characters, never none, since an empty value would come back as an
            // integer and spoil the comparison.
            std::string v(next() % 5 + 1, static_cast<char>('a' + next() % 26));
            item += std::to_string(v.size()) + "|" + v + "|" + std::to_string(v.size()) + "|";
            set(name.c_str(), v);
        } else {
            // next() gives 24 bits, so n runs from -4194304 to 12582911 and both signs occur.
            int32_t n = static_cast<int32_t>(next()) - 0x400000;
            item += "0||" + std::to_string(static_cast<uint32_t>(n)) + "|";
            set_int(name.c_str(), n);
        }
        rest += item;
    }
    std::string text = seal("1.0|", rest);
    pinnix_kv_data *l = pinnix_kv_data_decode(text.data(), text.size());
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(items_of(l), items_of(list));
    // 3000 draws from 50 names hit every name, and spellings that differ in case have merged.
    EXPECT_EQ(l->count, 50u);
    pinnix_kv_data_free(l);
}

TEST_F(KvData, RefusesMalformedAndTamperedStrings) {
    const std::string head = "16|" + kFiller + "|";
    // The entries made with seal are encrypted correctly, so it is the decoder's reading of the
    // plaintext that must refuse them. The name with an inner NUL passes its length of 13, or the
    // literal would end at that NUL.
    std::vector<std::string> texts = {
        seal("1.1|", head + "1|1|a|0||5|"),                             // another version
        seal("1.0|", "16|0123|1|1|a|"),                                 // shorter than 24 bytes in all
        seal("1.0|", head + "1|9|a|0||5|"),                             // name longer than what follows
        seal("1.0|", head + "1|1|a|0||5"),                              // no bar after the integer
        seal("1.0|", head + "1|1|a|3|xy|3|"),                           // value runs past the end
        seal("1.0|", head + "1|1|a|3|xyz|4|"),                          // N differs from L
        seal("1.0|", head + "2|1|a|0||5|"),                             // fewer items than counted
        seal("1.0|", head + "2147483647|1|a|0||5|"),                    // a huge count is not reserved
        seal("1.0|", head + "-1|1|a|0||5|"),                            // negative count
        seal("1.0|", head + "1|-1|a|0||5|"),                            // negative name length
        seal("1.0|", head + "1|1|a|-3|xyz|3|"),                         // negative value length
        seal("1.0|", head + "1|1|a|0||-5|"),                            // the integer is unsigned
        seal("1.0|", head + "1|1|a|0||4294967296|"),                    // beyond 32 bits
        seal("1.0|", head + std::string("1|3|a\0b|0||5|", 13)),         // inner NUL in a name
        seal("1.0|", head + "1|1|aX0||5|"),                             // bar missing after the name
        seal("1.0|", head + "1|1|a|0|X5|"),                             // bar missing after L = 0
        seal("1.0|", head + "x|1|a|0||5|"),                             // count not a number
        seal("1.0|", head + "1|0000000000000000001|a|0||5|"),           // 19 digits
        seal("1.0|", "100|" + std::string(100, 'f') + "|1|1|a|0||5|"),  // filler of 100
        seal("1.0|", "16|" + kFiller + "X1|1|a|0||5|"),                 // bar missing after the filler
        seal("1.0|", "40|" + kFiller + "|0|"),                          // filler past the end
        b64("1.0|"),                                                    // nothing after the version
        b64("1.0|0123456789abcdef"),                                    // ciphertext not padded
        b64("1.0|0123456789abcde"),                                     // not a block multiple
        "",
        "!!!!",
    };
    // Texts that were once valid, then damaged.
    std::string good = seal("1.0|", head + "1|1|a|0||5|");
    // The valid text is 48 characters for 36 bytes. Dropping 4 leaves 33, of which 29 are
    // ciphertext, no whole number of blocks.
    std::string cut = good.substr(0, good.size() - 4);
    texts.push_back(cut);
    std::string raw = unb64(good);
    // Starts behind the version, so 32 damaged strings are added. In CBC one flipped bit garbles
    // its whole block, which here breaks either the header or the tail.
    for (size_t i = 4; i < raw.size(); ++i) {
        std::string flipped = raw;
        flipped[i] ^= 0x01;
        texts.push_back(b64(flipped));
    }
    // Turns "1.0|" into "1.1|" over an intact ciphertext, so only the version check can refuse it.
    raw[2] = '1';
    texts.push_back(b64(raw));
    for (size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(pinnix_kv_data_decode(texts[i].data(), texts[i].size()), nullptr) << i;
    }
    EXPECT_EQ(pinnix_kv_data_decode(nullptr, 5), nullptr);
    EXPECT_EQ(pinnix_kv_data_decode(good.data(), 0), nullptr);
    // The undamaged text must still open, or the refusals above would prove nothing.
    pinnix_kv_data *ok = pinnix_kv_data_decode(good.data(), good.size());
    ASSERT_NE(ok, nullptr);
    pinnix_kv_data_free(ok);
}

// Reads a decimal number that ends in a bar, and consumed includes the bar: "12|rest" gives 12 and
// 3. Code 2 means no bar was found in reach, which 18 digits still allow and 19 do not; code 3
// means the text before the bar is not a number or does not fit in 32 bits.
TEST(KvDataReadLength, Table) {
    struct Case {
        std::string text;
        int rc;
        uint64_t consumed;
        int32_t value;
    } cases[] = {
        {"0|", 0, 2, 0},
        {"12|rest", 0, 3, 12},
        {"2147483647|", 0, 11, INT32_MAX},
        {"-5|", 0, 3, -5},
        {"-2147483648|", 0, 12, INT32_MIN},
        {"000000000000000007|", 0, 19, 7},
        {"0000000000000000007|", 2, 0, 0},
        {"12", 2, 0, 0},
        {"|", 3, 0, 0},
        {"2147483648|", 3, 0, 0},
        {"1a|", 3, 0, 0},
        {"+1|", 3, 0, 0},
        {" 1|", 3, 0, 0},
    };
    for (const Case &c : cases) {
        uint64_t consumed = 0;
        int32_t value = 0;
        EXPECT_EQ(pinnix_kv_data_read_length(c.text.data(), c.text.data() + c.text.size(), &consumed, &value),
                  c.rc)
            << c.text;
        // The outputs are compared only on success; after an error the table makes no demand on
        // them.
        if (c.rc == 0) {
            EXPECT_EQ(consumed, c.consumed) << c.text;
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
    const char *t = "5|";
    uint64_t consumed;
    int32_t value;
    // "5|" is readable, so code 1 here comes from the arguments alone: an empty range, a reversed
    // one, a null start or a null output.
    EXPECT_EQ(pinnix_kv_data_read_length(t, t, &consumed, &value), 1);
    EXPECT_EQ(pinnix_kv_data_read_length(t + 1, t, &consumed, &value), 1);
    EXPECT_EQ(pinnix_kv_data_read_length(nullptr, t + 2, &consumed, &value), 1);
    EXPECT_EQ(pinnix_kv_data_read_length(t, t + 2, nullptr, &value), 1);
}

TEST(RandomFiller, PrintableAndMoving) {
    char a[64], b[64];
    pinnix_random_filler(a, sizeof a);
    pinnix_random_filler(b, sizeof b);
    for (char c : a) EXPECT_TRUE(c >= 0x20 && c <= 0x7E);
    // The buffers have no terminator, so the length must be given. Two fillers in a row must
    // differ.
    EXPECT_NE(std::string(a, sizeof a), std::string(b, sizeof b));
    // Nothing to compare: the test passes if the call with a null buffer returns.
    pinnix_random_filler(nullptr, 4);
}

}  // namespace
