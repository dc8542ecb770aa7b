// The envelope and KV-data string exports: round trips through a version-14 fake host, the
// refusals, and the interface's family numbers inside the encoded envelope.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "analysis/pinnix_envelope_data.h"
#include "analysis/pinnix_kv_data.h"
#include "config/cfe_startup.h"
#include "scoring/bootstrap.h"
#include "tests/config/cfe_support.h"
#include "tests/scoring/api_host.h"

namespace {

// Sends envelopes and key-value data through the encoded-string exports and back, with api_host
// playing the host's side. A sample message is encoded, the text is decoded into a second, empty
// message or collection, and the values that one received are compared with the originals. Encoded
// text belongs to the library and goes back through VQ_Tarv_Free; this function copies it into a
// string first and then frees it. The last argument of the encoding calls chooses the protected
// form, and decoding has to ask for the same form.
std::string take(char *text) {
    std::string s = text ? text : "<null>";
    VQ_Tarv_Free(text);
    return s;
}

// The library is booted once for the whole suite and shut down after its last test; the tests
// share it and keep only their messages to themselves.
class EnvelopeExports : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        cfe_test::capture_logs();
        api_host::boot();
    }
    static void TearDownTestSuite() {
        api_host::shut_down();
        cfe_test::stop_capture();
    }
};

// Fills in everything except the client address, which each test sets itself as IPv4 or IPv6.
api_host::Message sample() {
    api_host::Message m = api_host::make("Subject: x\r\n\r\nbody\r\n");
    m.helo = "mx.example.org";
    m.from = "<a@example.org>";
    m.host = "client.example.org";
    m.rcpts = {"<b@example.net>", "<c@example.net>"};
    return m;
}

TEST_F(EnvelopeExports, RoundTripsPlainAndProtected) {
    // Both forms are tried with both address families, four round trips in all.
    for (int protect : {0, 1}) {
        for (bool v6 : {false, true}) {
            api_host::Message m = sample();
            if (v6)
                api_host::set_ipv6(m, "2001:db8::5");
            else
                api_host::set_ipv4(m, "192.0.2.7");
            char *encoded = nullptr;
            ASSERT_EQ(VQ_Tarv_EnvelopeGetEncodedString40(&m, &encoded, protect), 0);
            ASSERT_NE(encoded, nullptr);
            std::string text = take(encoded);
            if (protect) {
                // Blanks break the base64 text every 120 characters.
                size_t blank = text.find(' ');
                if (text.size() > 120) {
                    // Groups are 120 characters long, so the first blank is at index 120, counted
                    // from 0. A text of 120 characters or fewer needs none.
                    EXPECT_EQ(blank, 120u);
                }
            }
            // The record inside carries the interface's family numbers.
            pinnix_envelope_data *d = nullptr;
            // The last argument here asks for the plain form, the reverse of the export's protect
            // flag, hence the comparison with 0.
            ASSERT_EQ(pinnix_envelope_decode(text.c_str(), &d, protect == 0), 0);
            // The encoded record uses 2 for IPv4 and 23 for IPv6 on every platform. Linux itself
            // numbers IPv6 as 10, so copying the system's constant would fail here.
            EXPECT_EQ(d->family, v6 ? 23 : 2);
            // The family decides which address structure is behind the pointer, and the structure
            // repeats the family in its own field; both have to agree.
            uint16_t inner = v6 ? static_cast<pinnix_sockaddr_v6 *>(d->address)->family
                                : static_cast<pinnix_sockaddr_v4 *>(d->address)->family;
            EXPECT_EQ(inner, v6 ? 23 : 2);
            pinnix_envelope_data_free(&d);

            // Decoding goes into an empty message, so every value checked below must have come out
            // of the text.
            api_host::Message other = api_host::make("");
            ASSERT_EQ(VQ_Tarv_InitEnvelopeFromEncodedString41(&other, text.c_str(), protect), 0);
            ASSERT_TRUE(other.got_envelope);
            EXPECT_EQ(other.got_family, v6 ? 23 : 2);
            EXPECT_EQ(other.got_address, v6 ? "2001:db8::5" : "192.0.2.7");
            EXPECT_EQ(other.got_helo, "mx.example.org");
            EXPECT_EQ(other.got_from, "<a@example.org>");
            EXPECT_EQ(other.got_host, "client.example.org");
            EXPECT_EQ(other.got_rcpts, (std::vector<std::string>{"<b@example.net>", "<c@example.net>"}));
            // The other form does not read it.
            EXPECT_EQ(VQ_Tarv_InitEnvelopeFromEncodedString41(&other, text.c_str(), !protect), 1);
        }
    }
}

TEST_F(EnvelopeExports, Refusals) {
    api_host::Message m = sample();
    api_host::set_ipv4(m, "192.0.2.7");
    // Without a place for the result the call is refused.
    EXPECT_EQ(VQ_Tarv_EnvelopeGetEncodedString40(&m, nullptr, 1), 1);
    m.family = 7;  // neither IPv4 nor IPv6
    char *encoded = nullptr;
    EXPECT_EQ(VQ_Tarv_EnvelopeGetEncodedString40(&m, &encoded, 1), 1);
    // A refused encoding leaves no text behind that would have to be freed.
    EXPECT_EQ(encoded, nullptr);
    EXPECT_EQ(VQ_Tarv_InitEnvelopeFromEncodedString41(&m, nullptr, 1), 1);
    EXPECT_EQ(VQ_Tarv_InitEnvelopeFromEncodedString41(&m, "", 0), 1);
    EXPECT_EQ(VQ_Tarv_InitEnvelopeFromEncodedString41(&m, "not an envelope", 0), 1);
    EXPECT_EQ(VQ_Tarv_InitEnvelopeFromEncodedString41(&m, "not an envelope", 1), 1);
    // None of the refused texts may hand the host part of an envelope.
    EXPECT_FALSE(m.got_envelope);
}

TEST_F(EnvelopeExports, RecipientCountBeyondTheArrayIsNotFollowed) {
    api_host::Message m = sample();
    api_host::set_ipv4(m, "192.0.2.7");
    // The host claims 50 recipients although its list has two, so the export has to stop where the
    // list ends.
    m.rcpt_count_answer = 50;
    char *encoded = nullptr;
    ASSERT_EQ(VQ_Tarv_EnvelopeGetEncodedString40(&m, &encoded, 0), 0);
    api_host::Message other = api_host::make("");
    ASSERT_EQ(VQ_Tarv_InitEnvelopeFromEncodedString41(&other, encoded, 0), 0);
    // The encoding succeeds with the two recipients that exist, and no made-up entries appear on
    // the other side.
    EXPECT_EQ(other.got_rcpts.size(), 2u);
    VQ_Tarv_Free(encoded);
}

TEST_F(EnvelopeExports, KvDataRoundTrip) {
    api_host::Kv kv;
    // "A" and "a" differ only in case, and the value of "b" contains a zero byte; its length is
    // given because a plain literal would end at that byte.
    kv.pairs = {{"A", "1"}, {"b", std::string("x\0y", 3)}, {"a", "2"}};
    char *encoded = nullptr;
    ASSERT_EQ(VQ_Tarv_KVDataGetEncodedString41(&kv, &encoded, 1), 0);
    ASSERT_NE(encoded, nullptr);
    std::string text = take(encoded);
    api_host::Kv back;
    ASSERT_EQ(VQ_Tarv_InitKVDataFromEncodedString41(text.c_str(), 1, &back), 0);
    // Names are compared without regard to case, so three pairs become two. The entry keeps its
    // first spelling, "A", and takes the later value, "2".
    ASSERT_EQ(back.pairs.size(), 2u);
    EXPECT_EQ(back.pairs[0].first, "A");
    EXPECT_EQ(back.pairs[0].second, "2");
    EXPECT_EQ(back.pairs[1].first, "b");
    EXPECT_EQ(back.pairs[1].second, std::string("x\0y", 3));

    api_host::Kv empty;
    // An empty collection is valid: it encodes to a text that decodes to no pairs, not to an
    // error.
    ASSERT_EQ(VQ_Tarv_KVDataGetEncodedString41(&empty, &encoded, 1), 0);
    api_host::Kv none;
    EXPECT_EQ(VQ_Tarv_InitKVDataFromEncodedString41(encoded, 1, &none), 0);
    EXPECT_TRUE(none.pairs.empty());
    VQ_Tarv_Free(encoded);
}

TEST_F(EnvelopeExports, KvDataRefusals) {
    api_host::Kv kv;
    kv.pairs = {{"k", "v"}};
    // Only its address matters: it is a recognisable value that shows whether a refused call wrote
    // to the output pointer.
    char sentinel = 0;
    char *encoded = &sentinel;
    // Key-value data has no plain form. Asking for one is refused before the output is touched, so
    // the pointer still has its old value.
    EXPECT_EQ(VQ_Tarv_KVDataGetEncodedString41(&kv, &encoded, 0), 1);
    EXPECT_EQ(encoded, &sentinel);
    EXPECT_EQ(VQ_Tarv_KVDataGetEncodedString41(&kv, nullptr, 1), 1);
    EXPECT_EQ(VQ_Tarv_KVDataGetEncodedString41(nullptr, &encoded, 1), 1);
    // A null source is refused differently: the output is set to null, so the caller's old pointer
    // is gone.
    EXPECT_EQ(encoded, nullptr);
    ASSERT_EQ(VQ_Tarv_KVDataGetEncodedString41(&kv, &encoded, 1), 0);
    api_host::Kv back;
    // The text is valid, but reading it as unprotected is refused, just as writing it that way
    // was.
    EXPECT_EQ(VQ_Tarv_InitKVDataFromEncodedString41(encoded, 0, &back), 1);
    EXPECT_EQ(VQ_Tarv_InitKVDataFromEncodedString41(encoded, 1, nullptr), 1);
    EXPECT_EQ(VQ_Tarv_InitKVDataFromEncodedString41(nullptr, 1, &back), 1);
    // A text that begins like a version number but has no proper content is refused as well.
    EXPECT_EQ(VQ_Tarv_InitKVDataFromEncodedString41("1.0|garbage", 1, &back), 1);
    // The same collection was offered to the failed decodings, and none of them may have added a
    // pair.
    EXPECT_TRUE(back.pairs.empty());
    VQ_Tarv_Free(encoded);
}

}  // namespace
