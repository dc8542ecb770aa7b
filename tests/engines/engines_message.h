#pragma once
// What the cross-engine tests analyse: the example lists of rules/ loaded into an instance
// through the start-up list, and a message that every list-driven engine and both fingerprints
// find something in (Received headers with a public hop for splash and a listed bulk relay
// for the chipotle script, names and a listed URL for whiplash, switchback and the script, a
// text part for relish, cunning and eastbaysig, an executable attachment for ultra, a body for
// mishmash).

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "analysis/pinnix_instance.h"
#include "analysis/pinnix_registry.h"
#include "analysis/pinnix_frontend.h"
#include "foundation/vq_ip.h"
#include "foundation/vq_lenient.h"
#include "tests/engines/pe_image.h"

namespace engines_message {

inline std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::string rules_file(const char *name) {
    return read_file(std::string(TARVIK_SOURCE_DIR) + "/rules/" + name);
}

// The example lists, in an order that loads each one (the lgl tokens before their ebl list; the
// chipotle script looks its tables, suffixes and bulk senders up as it runs).
struct ExampleList {
    const char *kind;
    const char *file;
};
constexpr ExampleList k_lists[] = {{"rplv2", "example.rplv2"}, {"csl", "cunning.csl"},
                                   {"lgl", "eastbaysig-tokens.lgl"}, {"ebl", "eastbaysig.ebl"},
                                   {"wpl", "example.wpl"},     {"xrl", "example.xrl"},
                                   {"mfl", "example.mfl"},     {"cdfv1", "example.cdfv1"},
                                   {"esp", "example.esp"},     {"clfv2", "example.clfv2"}};

// Splash signs the client address through the front end's encoder; the product's needs the
// deployment keys, so the tests put the dotted address in plain.
inline void plain_ipv4(uint32_t address, sigstore_ip_text_t *out) {
    vq_ip_text dotted;
    vq_ipv4_format(address, &dotted);
    out->text.len = static_cast<size_t>(snprintf(out->buf, sizeof out->buf, "ip-%s", dotted.buf));
}
inline void install_frontend() {
    static const pinnix_frontend_hooks hooks{.encode_ipv4 = plain_ipv4};
    pinnix_frontend_install(&hooks);
}

inline int load(pinnix_instance *instance, const char *kind, const std::string &text) {
    vq_string t{text.data(), text.size()};
    return pinnix_instance_load_list(instance, pinnix_list_type_find(kind), false, &t, nullptr, nullptr);
}

inline void load_examples(pinnix_instance *instance) {
    for (const ExampleList &l : k_lists) ASSERT_EQ(load(instance, l.kind, rules_file(l.file)), PINNIX_LOAD_OK) << l.file;
}

inline std::string base64_lines(const std::string &bytes) {
    std::string out(vq_base64_encoded_size(bytes.size()), '\0');
    vq_base64_encode_buf(bytes.data(), bytes.size(), out.data());
    out.resize(out.size() - 1);
    std::string lines;
    for (size_t at = 0; at < out.size(); at += 76) lines += out.substr(at, 76) + "\r\n";
    return lines;
}

// A small executable of our own: a frame set-up, a call and a return at its entry point.
inline std::string executable() {
    return pe_image::pe(0x1000, {{0x1000, 0x200, 0x200, std::string("\x55\x8b\xec\x33\xc0\x40\x5d\xc3", 8)}});
}

inline std::string message(const std::string &attachment = executable()) {
    return "Received: from relay.example.org ([10.0.0.5]) by mx.example.org; Mon, 1 Jan 2024 10:00:01 +0000\r\n"
           "Received: from out.sender.com (out.sender.com [198.2.3.4]) by relay.example.org; "
           "Mon, 1 Jan 2024 10:00:00 +0000\r\n"
           "Received: from bulk.sender.com (bulk.sender.com [198.51.100.23]) by out.sender.com; "
           "Mon, 1 Jan 2024 09:59:59 +0000\r\n"
           "From: Lottery Office <office@prize-example.com>\r\nTo: b@example.com\r\n"
           "Subject: Urgent: $1,000,000 - An unbelievable offer\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
           "--b1\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n"
           "Claim now your prize, it is free! Lottery winner.\r\nSend a wire transfer today.\r\n"
           "Click here: http://claims.example.net/form to verify your account.\r\n"
           "The story: http://news.example.com/articles?id=1234\r\n"
           "--b1\r\nContent-Type: application/octet-stream; name=\"setup.exe\"\r\n"
           "Content-Disposition: attachment; filename=\"setup.exe\"\r\n"
           "Content-Transfer-Encoding: base64\r\n\r\n" +
           base64_lines(attachment) + "--b1--\r\n";
}

// Position of an engine in the run order (whiplash, mishmash, cunning, eastbaysig, ultra, imsig,
// relish, chipotle), or -1.
inline int run_position(uint32_t engine) {
    pinnix_run_record_array order = pinnix_run_order();
    for (uint64_t i = 0; i < order.count; ++i)
        if (order.items[i]->engine->id == engine) return static_cast<int>(i);
    return -1;
}

}  // namespace engines_message
