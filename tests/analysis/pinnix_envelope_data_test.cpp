/*
 * Tests how an envelope (client address, helo, host, sender, recipients) is turned into text and
 * read back. After the version, the plain form holds fields made of a length, a bar and the bytes;
 * the encoded form keeps the first four bytes, encrypts the rest with the installed envelope key
 * and wraps the whole in base64. Helpers build such texts by hand, so the decoder also meets
 * malformed and older ones. The installed keys are shared state, set again before each fixture
 * test. Envelope and Decoded free their data on destruction.
 */
#include "analysis/pinnix_envelope_data.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "analysis/pinnix_keys.h"
#include "foundation/vq_aes.h"
#include "foundation/vq_ip.h"
#include "foundation/vq_lenient.h"
#include "foundation/vq_time.h"

namespace {

// Fixed formulas cut to a byte, so each call gives the same keys; the tests rely on this when the
// fixture installs them and seal encrypts with a separate copy.
pinnix_keys test_keys() {
    pinnix_keys k;
    for (size_t i = 0; i < PINNIX_KEY_SIZE; ++i) {
        k.kv_data[i] = static_cast<uint8_t>(3 * i + 1);
        k.envelope[i] = static_cast<uint8_t>(0xC3 ^ (5 * i));
    }
    return k;
}

// An envelope built from test values, freed with the library's own free function.
struct Envelope {
    pinnix_envelope_data *env;

    Envelope(const char *address, const char *helo, const char *host, const char *from,
             std::vector<std::string> rcpts) {
        // The parts are made with calloc or strdup because the library's free function releases
        // them in the destructor. Zeroed memory also leaves address null and family 0 when no
        // address is given.
        env = static_cast<pinnix_envelope_data *>(calloc(1, sizeof(pinnix_envelope_data)));
        if (address) {
            vq_ip ip;
            vq_string a{address, strlen(address)};
            EXPECT_TRUE(vq_ip_parse(&a, &ip)) << address;
            if (ip.kind == VQ_IP_V4) {
                auto *sa = static_cast<pinnix_sockaddr_v4 *>(calloc(1, sizeof(pinnix_sockaddr_v4)));
                sa->family = 2;
                vq_ipv4_store(ip.v4, sa->address);
                env->address = sa;
                env->family = 2;
            } else {
                auto *sa = static_cast<pinnix_sockaddr_v6 *>(calloc(1, sizeof(pinnix_sockaddr_v6)));
                sa->family = 23;
                memcpy(sa->address, ip.v6, 16);
                env->address = sa;
                env->family = 23;
            }
        }
        env->helo = helo ? strdup(helo) : nullptr;
        env->host = host ? strdup(host) : nullptr;
        env->mail_from = from ? strdup(from) : nullptr;
        env->recipient_count = static_cast<uint32_t>(rcpts.size());
        // One slot more than there are recipients: calloc leaves it null, which ends the list that
        // the recipients helper checks.
        env->recipients = static_cast<char **>(calloc(rcpts.size() + 1, sizeof(char *)));
        for (size_t i = 0; i < rcpts.size(); ++i) env->recipients[i] = strdup(rcpts[i].c_str());
    }
    ~Envelope() { pinnix_envelope_data_free(&env); }
};

std::string address_text(const pinnix_envelope_data *env) {
    if (!env->address) return "";
    char buf[64];
    const void *raw =
        env->family == 2
            ? static_cast<const void *>(static_cast<pinnix_sockaddr_v4 *>(env->address)->address)
            : static_cast<const void *>(static_cast<pinnix_sockaddr_v6 *>(env->address)->address);
    EXPECT_NE(vq_inet_ntop(env->family, raw, buf, sizeof buf), nullptr);
    return buf;
}

std::vector<std::string> recipients(const pinnix_envelope_data *env) {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < env->recipient_count; ++i) out.push_back(env->recipients[i]);
    EXPECT_EQ(env->recipients[env->recipient_count], nullptr);
    return out;
}

std::string encode(const pinnix_envelope_data *env, bool plain, uint64_t width = 0) {
    char *text = nullptr;
    EXPECT_EQ(pinnix_envelope_encode(env, &text, plain, width), 0);
    std::string s = text ? text : "";
    free(text);
    return s;
}

// Length, bar, bytes: helo becomes 4|helo. Since the length is given first, a value may itself
// contain a bar.
std::string field(const std::string &s) {
    return std::to_string(s.size()) + "|" + s;
}

// Fields are joined by a bar with none at the end, so a and bc give 1|a|2|bc.
std::string fields(const std::vector<std::string> &parts) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) out += (i ? "|" : "") + field(parts[i]);
    return out;
}

const std::string kFiller = "ABCDEFGHIJKLMNOP";

std::string b64(const std::string &bytes) {
    std::string out(vq_base64_encoded_size(bytes.size()), '\0');
    vq_base64_encode_buf(bytes.data(), bytes.size(), out.data());
    out.resize(out.size() - 1);
    return out;
}

// The encoded form of a plain text, made with the test envelope key.
std::string seal(const std::string &plain) {
    pinnix_keys k = test_keys();
    vq_aes ctx;
    EXPECT_EQ(vq_aes_init(&ctx, VQ_AES_CBC, VQ_AES_ENCRYPT, k.envelope, VQ_AES_256, nullptr), 0);
    // Room for the padding: CBC output is a whole number of 16-byte blocks and can exceed its
    // input by up to 16 bytes. The true length comes back in n.
    std::string ct(plain.size() + 16, '\0');
    // Encryption starts at offset 4, leaving the version prefix such as 1.1| readable in front of
    // the ciphertext. plain must therefore hold at least four bytes, or the length passed here
    // would wrap around.
    long long n = vq_aes_encrypt(&ctx, plain.data() + 4, plain.size() - 4, ct.data());
    EXPECT_GT(n, 0);
    ct.resize(static_cast<size_t>(n));
    return b64(plain.substr(0, 4) + ct);
}

struct Decoded {
    int rc;
    pinnix_envelope_data *env = nullptr;
    // A value no test expects, so a decoder that left the time alone would show; version 1.0 texts
    // must set it to 0.
    uint32_t time = 12345;
    Decoded(const std::string &text, bool plain, bool want_time = true) {
        rc = pinnix_envelope_data_decode(vq_string{text.data(), text.size()}, &env, plain,
                                         want_time ? &time : nullptr);
    }
    ~Decoded() { pinnix_envelope_data_free(&env); }
};

class EnvelopeData : public ::testing::Test {
  protected:
    // Keys stay installed after a test ends, and PlainFormNeedsNoKey finishes with a changed one,
    // so each test starts by putting the right keys back.
    void SetUp() override {
        pinnix_keys k = test_keys();
        pinnix_keys_install(&k);
    }
};

TEST_F(EnvelopeData, Ipv6WithTwoRecipientsRoundTrips) {
    Envelope e("2001:db8::25", "mx.example.org", "mail.example.org", "sender@example.org",
               {"a@example.net", "b@example.net"});
    for (bool plain : {false, true}) {
        std::string text = encode(e.env, plain);
        Decoded d(text, plain);
        ASSERT_EQ(d.rc, 0) << text;
        EXPECT_EQ(d.env->family, 23);
        ASSERT_NE(d.env->address, nullptr);
        auto *sa = static_cast<pinnix_sockaddr_v6 *>(d.env->address);
        EXPECT_EQ(sa->family, 23);
        EXPECT_EQ(sa->port, 0);
        EXPECT_EQ(sa->flow_info, 0u);
        EXPECT_EQ(sa->scope_id, 0u);
        EXPECT_EQ(memcmp(sa->address, static_cast<pinnix_sockaddr_v6 *>(e.env->address)->address, 16), 0);
        EXPECT_STREQ(d.env->helo, "mx.example.org");
        EXPECT_STREQ(d.env->host, "mail.example.org");
        EXPECT_STREQ(d.env->mail_from, "sender@example.org");
        EXPECT_EQ(recipients(d.env), (std::vector<std::string>{"a@example.net", "b@example.net"}));
        // The encoder's clock: time() reads a coarser one that can lag it across a second.
        vq_timeval tv{0, 0};
        vq_gettimeofday(&tv);
        uint32_t now = static_cast<uint32_t>(tv.tv_sec);
        EXPECT_LE(d.time, now);
        EXPECT_GE(d.time + 5, now);
    }
}

TEST_F(EnvelopeData, Ipv4RecordLayout) {
    Envelope e("192.0.2.7", nullptr, nullptr, nullptr, {});
    Decoded d(encode(e.env, false), false);
    ASSERT_EQ(d.rc, 0);
    EXPECT_EQ(d.env->family, 2);
    auto *sa = static_cast<pinnix_sockaddr_v4 *>(d.env->address);
    EXPECT_EQ(sa->family, 2);
    EXPECT_EQ(sa->port, 0);
    const uint8_t expect[4] = {192, 0, 2, 7};
    EXPECT_EQ(memcmp(sa->address, expect, 4), 0);
    for (uint8_t z : sa->zero) EXPECT_EQ(z, 0);
    // Missing texts travel as empty fields.
    EXPECT_STREQ(d.env->helo, "");
    EXPECT_STREQ(d.env->host, "");
    EXPECT_STREQ(d.env->mail_from, "");
    EXPECT_EQ(d.env->recipient_count, 0u);
    ASSERT_NE(d.env->recipients, nullptr);
    EXPECT_EQ(d.env->recipients[0], nullptr);
}

TEST_F(EnvelopeData, PlainFormNeedsNoKey) {
    Envelope e("10.1.2.3", "helo", "host", "from", {"r1"});
    pinnix_keys_install(nullptr);
    std::string text = encode(e.env, true);
    // The filler changes with each encoding, so its 16 characters are copied from the text itself
    // and just their place is checked: 1.1|16| takes offsets 0 to 6, the filler 7 to 22, and the
    // closing bar is at 23.
    ASSERT_EQ(text.substr(0, 24), "1.1|16|" + text.substr(7, 16) + "|");
    for (char c : text.substr(7, 16)) EXPECT_TRUE(c >= 0x20 && c <= 0x7E);
    const std::string rest = "|4|helo|10|4;10.1.2.3|4|host|4|from|1|1|2|r1|10|";
    EXPECT_EQ(text.substr(23, rest.size()), rest);
    EXPECT_EQ(text.size(), 23 + rest.size() + 10);
    Decoded d(text, true);
    EXPECT_EQ(d.rc, 0);

    // The encoded form does need it.
    char *out = reinterpret_cast<char *>(1);
    // A missing key gives 2 here, apart from the 1 used for bad arguments; decoding without a key
    // reports 1.
    EXPECT_EQ(pinnix_envelope_encode(e.env, &out, false, 0), 2);
    pinnix_keys k = test_keys();
    pinnix_keys_install(&k);
    std::string sealed = encode(e.env, false);
    pinnix_keys_install(nullptr);
    EXPECT_EQ(Decoded(sealed, false).rc, 1);
    pinnix_keys_install(&k);
    EXPECT_EQ(Decoded(sealed, false).rc, 0);
    pinnix_keys other = k;
    // One flipped bit in the last of the 32 key bytes must be enough for the text to be refused.
    other.envelope[31] ^= 0x80;
    pinnix_keys_install(&other);
    EXPECT_EQ(Decoded(sealed, false).rc, 1);
}

TEST_F(EnvelopeData, TwoEncodingsDiffer) {
    Envelope e("10.1.2.3", "helo", "host", "from", {"r1"});
    EXPECT_NE(encode(e.env, true).substr(7, 16), encode(e.env, true).substr(7, 16));
    EXPECT_NE(encode(e.env, false), encode(e.env, false));
}

TEST_F(EnvelopeData, WidthBreaksTheBase64Text) {
    std::vector<std::string> many;
    for (int i = 0; i < 10; ++i) many.push_back("recipient" + std::to_string(i) + "@example.com");
    Envelope e("198.51.100.20", "client.example.com", "client.example.com", "bounce@example.com", many);
    std::string text = encode(e.env, false, 120);
    ASSERT_GT(text.size(), 360u);
    size_t pos = 0, chunks = 0;
    for (;;) {
        size_t blank = text.find(' ', pos);
        std::string chunk = text.substr(pos, blank == std::string::npos ? std::string::npos : blank - pos);
        ++chunks;
        if (blank == std::string::npos) {
            EXPECT_GE(chunk.size(), 1u);
            EXPECT_LE(chunk.size(), 120u);
            break;
        }
        // Chunks before the last are exactly 120 long; the last has 1 to 120, so no blank is left
        // at the end of the text.
        EXPECT_EQ(chunk.size(), 120u);
        pos = blank + 1;
    }
    EXPECT_GE(chunks, 4u);
    EXPECT_NE(text.back(), ' ');
    Decoded d(text, false);
    ASSERT_EQ(d.rc, 0);
    EXPECT_EQ(recipients(d.env), many);

    // A width of the whole text or more inserts nothing.
    std::string whole = encode(e.env, false, 100000);
    EXPECT_EQ(whole.find(' '), std::string::npos);
    // Comparable although these are two separate encodings: the filler is 16 characters and the
    // time ten digits in both, so the base64 lengths agree and the difference is the chunks - 1
    // blanks.
    EXPECT_EQ(whole.size(), text.size() - (chunks - 1));
}

TEST_F(EnvelopeData, LongFieldsRoundTrip) {
    std::string helo100(100, 'h');
    std::string srs = "SRS0=HHH=TT=example.org=" + std::string(5000, 'u') + "@forwarder.example";
    Envelope e("::ffff:192.0.2.1", helo100.c_str(), std::string(300, 'n').c_str(), srs.c_str(),
               {srs, std::string(1000, 'r') + "@x"});
    for (bool plain : {true, false}) {
        Decoded d(encode(e.env, plain), plain);
        ASSERT_EQ(d.rc, 0);
        EXPECT_EQ(d.env->helo, helo100);
        EXPECT_EQ(d.env->host, std::string(300, 'n'));
        EXPECT_EQ(d.env->mail_from, srs);
        EXPECT_EQ(recipients(d.env), (std::vector<std::string>{srs, std::string(1000, 'r') + "@x"}));
        EXPECT_EQ(address_text(d.env), "::ffff:192.0.2.1");
        EXPECT_EQ(d.env->family, 23);
    }
}

TEST_F(EnvelopeData, EncodeRefusesBadArguments) {
    Envelope none(nullptr, "h", "h", "f", {"r"});
    char *out = nullptr;
    EXPECT_EQ(pinnix_envelope_encode(none.env, &out, true, 0), 1);
    EXPECT_EQ(pinnix_envelope_encode(none.env, &out, false, 0), 1);
    Envelope e("10.0.0.1", "h", "h", "f", {"r"});
    EXPECT_EQ(pinnix_envelope_encode(nullptr, &out, true, 0), 1);
    EXPECT_EQ(pinnix_envelope_encode(e.env, nullptr, true, 0), 1);
    e.env->family = 10;  // the native IPv6 number is not ours
    EXPECT_EQ(pinnix_envelope_encode(e.env, &out, true, 0), 1);
    EXPECT_EQ(out, nullptr);
}

TEST_F(EnvelopeData, Version10IsReadByItsOwnRules) {
    const std::string head = "1.0|" + field(kFiller) + "|" + field("helo.example");
    const std::string tail = "|" + fields({"client.example", "from@example", "2", "r1@x", "r2@x"});
    std::string v4 = head + "|" + field("2;192.0.2.9") + tail;
    for (bool plain : {true, false}) {
        Decoded d(plain ? v4 : seal(v4), plain);
        ASSERT_EQ(d.rc, 0) << plain;
        EXPECT_EQ(d.env->family, 2);
        EXPECT_EQ(address_text(d.env), "192.0.2.9");
        EXPECT_EQ(d.time, 0u);
        EXPECT_STREQ(d.env->helo, "helo.example");
        EXPECT_STREQ(d.env->host, "client.example");
        EXPECT_STREQ(d.env->mail_from, "from@example");
        EXPECT_EQ(recipients(d.env), (std::vector<std::string>{"r1@x", "r2@x"}));
    }
    // Any other number means IPv6 in version 1.0.
    struct Case {
        std::string address;
        int rc;
        int32_t family;
    } cases[] = {
        {"23;2001:db8::1", 0, 23}, {"6;2001:db8::1", 0, 23}, {"4;192.0.2.9", 1, 0},
        {"23;192.0.2.9", 1, 0},    {"x;2001:db8::1", 1, 0},  {"", 0, 0},
    };
    for (const Case &c : cases) {
        Decoded d(head + "|" + field(c.address) + tail, true);
        EXPECT_EQ(d.rc, c.rc) << c.address;
        if (d.rc == 0) {
            EXPECT_EQ(d.env->family, c.family) << c.address;
        }
    }
}

TEST_F(EnvelopeData, Version11AddressAndTimeFields) {
    auto text = [](const std::string &address, const std::string &time) {
        return "1.1|" + fields({kFiller, "helo", address, "host", "from", "1", "rcpt", time});
    };
    struct Case {
        std::string address, time;
        int rc;
        uint32_t time_value;
    } cases[] = {
        {"4;192.0.2.1", "1700000000", 0, 1700000000u},
        {"6;2001:db8::2", "-1", 0, 0xFFFFFFFFu},
        {"4;192.0.2.1", "4294967295", 0, 0xFFFFFFFFu},
        {"4;192.0.2.1", "-2147483648", 0, 0x80000000u},
        {"4;192.0.2.1", "0", 0, 0},
        {"", "5", 0, 5},
        {"4;192.0.2.1", "-2147483649", 1, 0},
        {"4;192.0.2.1", "4294967296", 1, 0},
        {"4;192.0.2.1", "12x", 1, 0},
        {"4;192.0.2.1", "", 1, 0},
        {"4;192.0.2.1", "+5", 1, 0},
        {"2;192.0.2.1", "5", 1, 0},
        {"6;192.0.2.1", "5", 1, 0},
        {"4;2001:db8::2", "5", 1, 0},
        {"4;192.0.2.256", "5", 1, 0},
        {"004;192.0.2.1", "5", 1, 0},  // ";" later than the third character
        {";192.0.2.1", "5", 1, 0},
        {"4192.0.2.1", "5", 1, 0},
        {std::string("4;192.0.2.1\0junk", 16), "5", 1, 0},
        {"4; 192.0.2.1", "5", 1, 0},
    };
    // The time may be written signed or unsigned as long as it fits in 32 bits, from -2147483648
    // to 4294967295, and is stored modulo 2^32: -1 becomes 0xFFFFFFFF and -2147483648 becomes
    // 0x80000000. One step outside either end is refused, as are a plus sign, trailing characters
    // and an empty field.
    for (const Case &c : cases) {
        std::string t = text(c.address, c.time);
        Decoded d(t, true);
        EXPECT_EQ(d.rc, c.rc) << c.address << " " << c.time;
        if (d.rc == 0) {
            EXPECT_EQ(d.time, c.time_value) << c.time;
        }
        // The time is only read when asked for.
        if (c.rc == 1 && c.address.rfind("4;192.0.2.1", 0) == 0 && c.address.size() == 11) {
            EXPECT_EQ(Decoded(t, true, false).rc, 0) << c.time;
        }
    }
    // Without its time field a version 1.1 text fails when the time is asked for.
    std::string no_time = "1.1|" + fields({kFiller, "helo", "4;192.0.2.1", "host", "from", "1", "rcpt"});
    EXPECT_EQ(Decoded(no_time, true).rc, 1);
    EXPECT_EQ(Decoded(no_time, true, false).rc, 0);
}

TEST_F(EnvelopeData, RefusesMalformedTexts) {
    const std::string good =
        "1.1|" + fields({kFiller, "helo", "4;192.0.2.1", "host", "from", "2", "r1", "r2", "5"});
    ASSERT_EQ(Decoded(good, true).rc, 0);
    std::string shortest = "1.1|" + fields({"x", "123456789", "", "h", "f", "0", "1"});
    // 38 bytes is the least that is accepted: 4 for the version, 28 for the seven fields and 6
    // bars between them. The list below holds the same text with one helo character less, 37
    // bytes, which is refused although its fields are well formed.
    ASSERT_EQ(shortest.size(), 38u);
    EXPECT_EQ(Decoded(shortest, true).rc, 0);
    std::vector<std::string> bad = {
        "",
        "1.1|",
        "1.2|" + good.substr(4),
        "2.1|" + good.substr(4),
        "1.1|" + fields({"x", "12345678", "", "h", "f", "0", "1"}),  // 37 bytes in all
        good.substr(0, good.size() - 9),                             // the second recipient cut short
        "1.1|" + fields({kFiller, "helo", "4;192.0.2.1", "host", "from", "3", "r1", "r2", "5"}),
        "1.1|" + fields({kFiller, "helo", "4;192.0.2.1", "host", "from", "4294967295", "r1", "5"}),
        "1.1|" + fields({kFiller, "helo", "4;192.0.2.1", "host", "from", "-1", "r1", "5"}),
        "1.1|" + fields({kFiller, "helo", "4;192.0.2.1", "host", "from", "two", "r1", "5"}),
        "1.1|" + fields({kFiller, "helo", "4;192.0.2.1", "host", "from", "4294967296", "5"}),
        "1.1|16|" + kFiller + "|99|helo|11|4;192.0.2.1|4|host|4|from|0||1|5",
        "1.1|16|" + kFiller + "|x|helo|11|4;192.0.2.1|4|host|4|from|1|0|1|5",
        "1.1|16|" + kFiller + "|-4|helo|11|4;192.0.2.1|4|host|4|from|1|0|1|5",
        "1.1|16|" + kFiller + "|0000000000000000004|helo|11|4;192.0.2.1|4|host|4|from|1|0|1|5",
        "1.1|16|" + kFiller + "|4|helo|11|4;192.0.2.1|4|host|4|from",
    };
    for (size_t i = 0; i < bad.size(); ++i) {
        Decoded d(bad[i], true);
        EXPECT_EQ(d.rc, 1) << i << ": " << bad[i];
        EXPECT_EQ(d.env, nullptr);
    }
    // Encoded texts: damaged base64, damaged ciphertext, a plain text read as encoded.
    std::string sealed = seal(good);
    // Shows that seal makes texts the decoder accepts, so the damaged copies fail because of the
    // damage.
    ASSERT_EQ(Decoded(sealed, false).rc, 0);
    std::vector<std::string> bad_sealed = {
        sealed.substr(0, sealed.size() - 4), good,     "!!!!!!", b64("1.1|"),
        b64("1.1|0123456789abcdef"),         b64(good)};
    std::string raw(sealed.size(), '\0');
    {
        std::string copy = sealed + '\0';
        size_t len = sealed.size();
        vq_base64_decode_inplace(copy.data(), &len);
        raw = copy.substr(0, len);
    }
    // Starts at 4 because the bytes before are the readable version. One bit is flipped in one
    // byte at a time, so every position after the version gets its own bad text.
    for (size_t i = 4; i < raw.size(); ++i) {
        std::string flipped = raw;
        flipped[i] ^= 0x40;
        bad_sealed.push_back(b64(flipped));
    }
    for (size_t i = 0; i < bad_sealed.size(); ++i) EXPECT_EQ(Decoded(bad_sealed[i], false).rc, 1) << i;

    pinnix_envelope_data *out = nullptr;
    EXPECT_EQ(pinnix_envelope_decode(good.c_str(), nullptr, true), 1);
    EXPECT_EQ(pinnix_envelope_decode(nullptr, &out, true), 1);
    EXPECT_EQ(pinnix_envelope_decode("", &out, true), 1);
    EXPECT_EQ(pinnix_envelope_decode(good.c_str(), &out, true), 0);
    ASSERT_NE(out, nullptr);
    pinnix_envelope_data_free(&out);
    // Freeing also clears the caller's pointer, so the second call finds null and has nothing to
    // release; a null argument is accepted too.
    EXPECT_EQ(out, nullptr);
    pinnix_envelope_data_free(&out);
    pinnix_envelope_data_free(nullptr);
}

TEST_F(EnvelopeData, HugeRecipientCountReservesNothing) {
    // Four billion recipients announced, one present: refused after reading what is there.
    std::string t = "1.1|" + fields({kFiller, "helo", "4;192.0.2.1", "host", "from", "4000000000", "r1"});
    // The time is not asked for, so the refusal comes from the missing recipients and not from the
    // missing time field.
    EXPECT_EQ(Decoded(t, true, false).rc, 1);
}

// Return codes seen here: 1 for bad arguments, 2 when no bar follows within 18 digits, 3 when the
// length is empty, holds something other than digits or is as large as 2147483648, and 4 when the
// value does not fit the text or the buffer. The buffer needs one byte beyond the value: hello
// fits in 6 and not in 5.
TEST(EnvelopeReadField, Table) {
    struct Case {
        std::string text;
        uint64_t buffer_size;
        int rc;
        uint64_t consumed;
        std::string value;
    } cases[] = {
        {"5|hello|rest", 100, 0, 8, "hello"},
        {"0||x", 100, 0, 3, ""},
        {"5|hello", 100, 0, 8, "hello"},  // the separator is counted at the end too
        {"5|hello", 6, 0, 8, "hello"},
        {"5|hello", 5, 4, 0, ""},
        {"6|hello", 100, 4, 0, ""},
        {"5", 100, 2, 0, ""},
        {"0000000000000000005|hello", 100, 2, 0, ""},
        {"000000000000000005|hello", 100, 0, 25, "hello"},
        {"|hello", 100, 3, 0, ""},
        {"-5|hello", 100, 3, 0, ""},
        {"2147483648|x", 100, 3, 0, ""},
        {"5x|hello", 100, 3, 0, ""},
        {std::string("3|a\0c|", 6), 100, 0, 6, std::string("a\0c", 3)},
    };
    for (const Case &c : cases) {
        char buffer[128];
        // Filled with Z so that the zero byte checked after the value must have been written by
        // the call.
        memset(buffer, 'Z', sizeof buffer);
        uint64_t consumed = 0;
        int rc = pinnix_envelope_read_field(c.text.data(), c.text.data() + c.text.size(), &consumed, buffer,
                                            c.buffer_size);
        EXPECT_EQ(rc, c.rc) << c.text;
        if (rc == 0) {
            // consumed covers the digits, the bar, the value and one separator, even if the text
            // ends first: 5|hello is 7 bytes but gives 2 + 5 + 1 = 8. A reader moving by it can
            // therefore land one past the end.
            EXPECT_EQ(consumed, c.consumed) << c.text;
            EXPECT_EQ(std::string(buffer, c.value.size()), c.value);
            EXPECT_EQ(buffer[c.value.size()], '\0');
        }
    }
    char buffer[8];
    uint64_t consumed;
    const char *t = "1|a";
    // An empty range counts as a bad argument, as does a buffer of size 0 further down, which has
    // no room even for the closing zero byte.
    EXPECT_EQ(pinnix_envelope_read_field(t, t, &consumed, buffer, sizeof buffer), 1);
    EXPECT_EQ(pinnix_envelope_read_field(nullptr, t + 3, &consumed, buffer, sizeof buffer), 1);
    EXPECT_EQ(pinnix_envelope_read_field(t, t + 3, nullptr, buffer, sizeof buffer), 1);
    EXPECT_EQ(pinnix_envelope_read_field(t, t + 3, &consumed, nullptr, sizeof buffer), 1);
    EXPECT_EQ(pinnix_envelope_read_field(t, t + 3, &consumed, buffer, 0), 1);
}

}  // namespace
