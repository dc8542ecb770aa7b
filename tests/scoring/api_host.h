/*
 * Supplies the engine with host callbacks that answer from plain in-memory structs. A test fills a
 * Message or Kv and passes its address as the opaque pointer; the getters read from it, while
 * set_envelope writes what the engine decoded into the got_ fields for the test to check. Most
 * returned pointers lead into those structs, so they must outlive the engine's use of them and
 * stay unchanged meanwhile. The callbacks reach the engine through boot, which has to come before
 * the engine calls under test, and shut_down ends the run.
 */
#pragma once
// A version-14 fake host for the scoring exports' tests: messages with data, an optional SMTP
// envelope, and KV objects of ordered pairs; the engine booted once over it.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "analysis/pinnix_envelope_data.h"
#include "config/cfe_startup.h"
#include "include/tarvik.h"
#include "scoring/bootstrap.h"
#include "tests/host/fake_host.h"

namespace api_host {

struct Kv {
    std::vector<std::pair<std::string, std::string>> pairs;
};

// A borrowed list and the index of the pair to hand out next. The Kv must outlive it.
struct Iter {
    const Kv *kv;
    size_t next;
};

struct Message {
    std::string data;
    host_message_t record{};
    void *user_data = nullptr;
    bool envelope = false;
    int family = HOST_AF_INET;
    sockaddr_in v4{};
    sockaddr_in6 v6{};
    std::string helo, from, host;
    std::vector<std::string> rcpts;
    std::vector<const char *> rcpt_ptrs;
    int rcpt_count_answer = -1;  // -1: the real count
    // What set_envelope got, decoded by the engine.
    bool got_envelope = false;
    int got_family = 0;
    std::string got_address, got_helo, got_from, got_host;
    std::vector<std::string> got_rcpts;
};

inline Message *msg(void *m) {
    return static_cast<Message *>(m);
}

inline Message make(const std::string &data) {
    Message m;
    m.data = data;
    return m;
}

// Setting envelope matters as much as the address: without it envelope_present answers 0 and
// client_address gives null.
inline void set_ipv4(Message &m, const char *address) {
    m.envelope = true;
    m.family = HOST_AF_INET;
    m.v4.sin_family = AF_INET;
    inet_pton(AF_INET, address, &m.v4.sin_addr);
}

inline void set_ipv6(Message &m, const char *address) {
    m.envelope = true;
    m.family = HOST_AF_INET6;
    m.v6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, address, &m.v6.sin6_addr);
}

inline int envelope_present(void *m) {
    return msg(m)->envelope;
}
// Copies everything into strings, so a test can check it after the engine's envelope is gone. A
// null string becomes "<null>", which keeps it apart from an empty one.
inline int set_envelope(void *m, void *e) {
    auto *d = static_cast<pinnix_envelope_data *>(e);
    Message *x = msg(m);
    x->got_envelope = true;
    x->got_family = d->family;
    char text[64] = "";
    // The envelope marks IPv4 as 2 and IPv6 as 23 on every platform, while AF_INET6 varies between
    // systems, so the local constants go only to inet_ntop. Another family or a null address
    // leaves got_address empty.
    if (d->family == 2 && d->address)
        inet_ntop(AF_INET, static_cast<pinnix_sockaddr_v4 *>(d->address)->address, text, sizeof text);
    if (d->family == 23 && d->address)
        inet_ntop(AF_INET6, static_cast<pinnix_sockaddr_v6 *>(d->address)->address, text, sizeof text);
    x->got_address = text;
    x->got_helo = d->helo ? d->helo : "<null>";
    x->got_from = d->mail_from ? d->mail_from : "<null>";
    x->got_host = d->host ? d->host : "<null>";
    // A second call replaces the recipients of the first instead of adding to them.
    x->got_rcpts.clear();
    for (uint32_t i = 0; i < d->recipient_count; ++i) x->got_rcpts.emplace_back(d->recipients[i]);
    return 0;
}
// An empty host stands for an absent one and is answered with null; helo and mail_from do the
// same.
inline const char *client_host_name(void *m) {
    return msg(m)->host.empty() ? nullptr : msg(m)->host.c_str();
}
inline const sockaddr *client_address(void *m) {
    Message *x = msg(m);
    if (!x->envelope) return nullptr;
    return x->family == HOST_AF_INET6 ? reinterpret_cast<const sockaddr *>(&x->v6)
                                      : reinterpret_cast<const sockaddr *>(&x->v4);
}
inline int client_family(void *m) {
    return msg(m)->family;
}
inline const char *helo(void *m) {
    return msg(m)->helo.empty() ? nullptr : msg(m)->helo.c_str();
}
inline const char *mail_from(void *m) {
    return msg(m)->from.empty() ? nullptr : msg(m)->from.c_str();
}
// Builds a null-terminated pointer array anew on each call, so a later call can invalidate the
// array returned before. No recipients gives null, not an empty array.
inline const char **recipients(void *m) {
    Message *x = msg(m);
    if (x->rcpts.empty()) return nullptr;
    x->rcpt_ptrs.clear();
    for (const std::string &r : x->rcpts) x->rcpt_ptrs.push_back(r.c_str());
    x->rcpt_ptrs.push_back(nullptr);
    return x->rcpt_ptrs.data();
}
// A value of 0 or more in rcpt_count_answer overrides the size, so a test can report a count that
// disagrees with the list: 5, say, with two recipients.
inline int recipient_count(void *m) {
    Message *x = msg(m);
    return x->rcpt_count_answer >= 0 ? x->rcpt_count_answer : static_cast<int>(x->rcpts.size());
}
// The record is refreshed on each call, so a change to data shows up at the next one. It borrows
// the bytes and doesn't copy them.
inline const host_message_t *message_record(void *m) {
    Message *x = msg(m);
    x->record.data = x->data.data();
    x->record.size = x->data.size();
    return &x->record;
}
inline void set_user_data(void *m, void *cell) {
    msg(m)->user_data = cell;
}
inline void *get_user_data(void *m) {
    return msg(m)->user_data;
}
// Appends without looking for the key, so duplicates stay, in order. The explicit length keeps
// zero bytes inside a value; a null value is stored as empty.
inline void kv_add(void *kv, const char *key, const char *value, uint32_t length) {
    static_cast<Kv *>(kv)->pairs.emplace_back(key, value ? std::string(value, length) : std::string());
}
inline void *kv_iter_begin(void *kv) {
    return new Iter{static_cast<const Kv *>(kv), 0};
}
inline void kv_iter_free(void *it) {
    delete static_cast<Iter *>(it);
}
// Call only while kv_iter_done returns 0, as the index isn't checked here. With two pairs, next
// goes 0, 1, 2 and the iteration is then done. The pointers lead into the stored pair, so a kv_add
// in between can invalidate them.
inline void kv_iter_next(void *it, const char **key, const char **value, uint32_t *length) {
    auto *i = static_cast<Iter *>(it);
    const auto &p = i->kv->pairs[i->next++];
    *key = p.first.c_str();
    *value = p.second.data();
    *length = static_cast<uint32_t>(p.second.size());
}
inline int kv_iter_done(void *it) {
    auto *i = static_cast<Iter *>(it);
    return i->next >= i->kv->pairs.size();
}

// Starts from the base fake table, so the entries not replaced here keep its answers.
inline host_sdi_v14_t table() {
    host_sdi_v14_t t = fake_host::table_v14();
    t.envelope_present = envelope_present;
    t.set_envelope = set_envelope;
    t.client_host_name = client_host_name;
    t.client_address = client_address;
    t.client_family = client_family;
    t.helo = helo;
    t.mail_from = mail_from;
    t.recipients = recipients;
    t.recipient_count = recipient_count;
    t.message_record = message_record;
    t.set_user_data = set_user_data;
    t.get_user_data = get_user_data;
    t.kv_add = kv_add;
    t.kv_iter_begin = kv_iter_begin;
    t.kv_iter_free = kv_iter_free;
    t.kv_iter_next = kv_iter_next;
    t.kv_iter_done = kv_iter_done;
    return t;
}

// Boots the engine over this host for a test suite; shut_down takes it down again. Log capture
// and scoring services stay the suite's own.
inline void boot() {
    // Static, so the table handed over by address outlives this call.
    static host_sdi_v14_t t;
    t = table();
    // A failed ASSERT leaves only this function: the bootstrap is skipped, but the caller goes on
    // unless it checks for the failure.
    ASSERT_EQ(TARVIK_BOOT_SDI(14, &t), 14);
    ASSERT_EQ(VQ_Tarv_bootstrap_initialization("/nonexistent-tarvik", nullptr, nullptr, 0), 0);
}

// Takes scoring down before the configuration, and withdraws the host table last, so it is still
// registered while both shut down.
inline void shut_down() {
    scoring_shutdown();
    *cfe_bootstrap_flag() = 0;
    cfe_shutdown();
    TARVIK_BOOT_SDI(14, nullptr);
}

}  // namespace api_host
