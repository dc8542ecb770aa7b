// The result forms: a scored message's verdict (score, header, attributes, signatures, output
// data, features, the serialised result) taken from the engine and printed as text or JSON.
#include <charconv>
#include <cstdarg>
#include <cstdio>

#include "tools/tarvik/tarvik_tool.h"

namespace tarvik_tool {

// ---- Text helpers ----

bool parse_int(const std::string &text, long long &out) {
    const char *end = text.data() + text.size();
    auto r = std::from_chars(text.data(), end, out);
    return r.ec == std::errc() && r.ptr == end && !text.empty();
}

namespace {

std::string json_text(const char *text) {
    std::string out = "\"";
    for (const char *c = text ? text : ""; *c; ++c) {
        // Where char is signed, bytes from 0x80 up would be negative and pass the test for control
        // characters. The unsigned value keeps them out of that branch, so they are copied
        // unchanged.
        unsigned char u = static_cast<unsigned char>(*c);
        if (u == '"' || u == '\\') {
            out += '\\';
            out += *c;
        } else if (u < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", u);
            out += buf;
        } else {
            out += *c;
        }
    }
    return out + "\"";
}

void append(std::string &out, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Formats twice, first to measure and then to write in place, so the text can be of any length an
// int can count. The arguments must not point into out, because the resize may move its storage
// before they are read.
void append(std::string &out, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list again;
    // The measuring pass uses up ap, so the writing pass needs its own copy of the argument list.
    va_copy(again, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    if (n > 0) {
        size_t at = out.size();
        // The extra byte holds the terminator that vsnprintf writes, and the second resize drops
        // it. Adding "xyz" to "ab" takes the size from 2 to 6, then to 5.
        out.resize(at + static_cast<size_t>(n) + 1);
        std::vsnprintf(out.data() + at, static_cast<size_t>(n) + 1, fmt, again);
        out.resize(at + static_cast<size_t>(n));
    }
    va_end(again);
}

// Turns a "category:sub-category" pair into the same pair followed by its names, so "5:2" becomes
// "5:2 NAME/SUBNAME". Text that does not parse, or that the engine cannot describe, comes back as
// it was.
std::string category_names(const char *pair) {
    long long cat = 0, sub = 0;
    std::string text = pair ? pair : "";
    size_t colon = text.find(':');
    // The range tests come before the casts below, which would otherwise turn an oversized number
    // into a different, possibly valid, category.
    if (colon == std::string::npos || !parse_int(text.substr(0, colon), cat) ||
        !parse_int(text.substr(colon + 1), sub) || cat < INT32_MIN || cat > INT32_MAX || sub < 0 ||
        sub > UINT32_MAX)
        return text;
    char *cname = nullptr, *sname = nullptr;
    if (need<int (*)(int, unsigned, char **, char **)>("VQ_Tarv_DescribeCategory")(
            static_cast<int>(cat), static_cast<unsigned>(sub), &cname, &sname) == 0) {
        text += std::string(" ") + (cname ? cname : "") + "/" + (sname ? sname : "");
        engine_free(cname);
        engine_free(sname);
    }
    return text;
}

}  // namespace

// ---- Results ----

std::string attribute_name(int id) {
    char *name = nullptr;
    // The return code is not looked at: name starts null, and a name still null afterwards gives
    // "?".
    need<int (*)(int, char **)>("VQ_Tarv_Describe_Attribute")(id, &name);
    std::string out = name ? name : "?";
    engine_free(name);
    return out;
}

namespace {

// Copies the engine's array into v and then releases it, so attrs must not be used after the call.
// A line reads "ID NAME VALUE", where the value is the text if there is one and the number
// otherwise.
void take_attributes(VQ_Tarv_Attribute *attrs, unsigned n, Verdict &v) {
    for (unsigned i = 0; i < n; ++i) {
        const VQ_Tarv_Attribute &a = attrs[i];
        std::string line = std::to_string(a.id) + " " + attribute_name(a.id) + " ";
        line += a.text ? a.text : std::to_string(a.number);
        v.attributes.push_back(line);
        // Attribute 1 carries the category pair as text, so it is also listed under categories
        // with its names resolved.
        if (a.id == 1 && a.text) v.categories.push_back(category_names(a.text));
    }
    need<void (*)(VQ_Tarv_Attribute *, unsigned)>("VQ_Tarv_Free_Result_Values")(attrs, n);
}

}  // namespace

// Takes ownership of result and frees it at the end, so the caller must not touch it again.
// Everything kept in v is a copy, made before the engine memory behind it is released.
void take_result(VQ_Tarv_Result *result, Verdict &v, const ResultQuery &query) {
    if (!result) return;
    VQ_Tarv_Attribute *attrs = nullptr;
    unsigned n = 0;
    if (query.attributes.empty()) {
        need<void (*)(const VQ_Tarv_Result *, VQ_Tarv_Attribute **, unsigned *)>("VQ_Tarv_Query_All_Results")(
            result, &attrs, &n);
        take_attributes(attrs, n, v);
    }
    // Each id gets its own query, so the lines follow the order in which the ids were given, and
    // an id given twice is listed twice. The pointer and count are reset because take_attributes
    // has already freed the previous array.
    for (int id : query.attributes) {
        attrs = nullptr;
        n = 0;
        need<void (*)(const VQ_Tarv_Result *, int, VQ_Tarv_Attribute **, unsigned *)>("VQ_Tarv_Query_Result")(
            result, id, &attrs, &n);
        take_attributes(attrs, n, v);
    }
    VQ_Tarv_Signature *sigs = nullptr;
    n = 0;
    if (query.scored < 0)
        need<void (*)(const VQ_Tarv_Result *, VQ_Tarv_Signature **, unsigned *)>(
            "VQ_Tarv_Query_All_Signatures41")(result, &sigs, &n);
    else
        need<void (*)(const VQ_Tarv_Result *, int, VQ_Tarv_Signature **, unsigned *)>(
            "VQ_Tarv_Query_Signatures41")(result, query.scored, &sigs, &n);
    for (unsigned i = 0; i < n; ++i) {
        const VQ_Tarv_Signature &g = sigs[i];
        std::string line;
        append(line, "%d %s %s %d:%d", g.type, g.name ? g.name : "", g.scored ? "scored" : "unscored",
               g.category, g.subcategory);
        if (g.text) line += std::string(" ") + g.text;
        v.signatures.push_back(line);
    }
    need<void (*)(VQ_Tarv_Signature *, unsigned)>("VQ_Tarv_Free_Result_Signatures41")(sigs, n);
    // The engine receives this host KV object as an opaque pointer, and its items are taken over
    // when the call returns 0.
    HostKV out;
    if (need<int (*)(const VQ_Tarv_Result *, void *)>("VQ_Tarv_Query_Output_Data41")(result, &out) == 0)
        v.output = out.items;
    if (char *xml = need<char *(*)(const VQ_Tarv_Result *)>("VQ_Tarv_Serialize_Result")(result)) {
        v.xml = xml;
        engine_free(xml);
    }
    // This has to come last, since every query above reads from result.
    need<void (*)(VQ_Tarv_Result *)>("VQ_Tarv_Free_Result")(result);
}

void take_header(char *header, Verdict &v) {
    if (!header) return;
    v.header = header;
    engine_free(header);
}

// The JSON form is a single line per message, because json_text escapes line breaks inside values.
// The text form prints values as they are, so a folded header spans several lines.
std::string verdict_text(const std::string &name, const Verdict &v, bool json) {
    std::string out;
    if (json) {
        append(out, "{\"message\":%s,\"rc\":%d", json_text(name.c_str()).c_str(), v.rc);
        if (v.scored) append(out, ",\"score\":%d", v.score);
        // Category stays at -1 unless the plain score filled it, so this numeric group is left out
        // for the other modes. Their categories come from the attribute texts instead.
        if (v.category >= 0)
            append(out, ",\"category\":%d,\"subcategory\":%d,\"rescan\":%d", v.category, v.subcategory,
                   v.rescan);
        out += ",\"header\":" + json_text(v.header.c_str());
        auto list = [&out](const char *key, const std::vector<std::string> &items) {
            out += std::string(",\"") + key + "\":[";
            for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + json_text(items[i].c_str());
            out += "]";
        };
        list("categories", v.categories);
        list("attributes", v.attributes);
        list("signatures", v.signatures);
        out += ",\"output\":{";
        for (size_t i = 0; i < v.output.size(); ++i)
            out += (i ? "," : "") + json_text(v.output[i].first.c_str()) + ":" +
                   json_text(v.output[i].second.c_str());
        out += "}";
        if (!v.features.empty()) {
            out += ",\"features\":[";
            for (size_t i = 0; i < v.features.size(); ++i)
                append(out, "%s{\"ip\":%d,\"text\":%s}", i ? "," : "", v.features[i].first,
                       json_text(v.features[i].second.c_str()).c_str());
            out += "]";
        }
        out += ",\"xml\":" + json_text(v.xml.c_str()) + "}\n";
        return out;
    }
    append(out, "%s\n", name.c_str());
    if (v.scored) append(out, "  score %d\n", v.score);
    // The text form mentions a return code when it is not zero, whereas the JSON form has it every
    // time.
    if (v.rc != 0) append(out, "  export returned %d\n", v.rc);
    if (v.category >= 0) append(out, "  category %d:%d rescan %d\n", v.category, v.subcategory, v.rescan);
    if (!v.header.empty()) append(out, "  header %s\n", v.header.c_str());
    for (const std::string &c : v.categories) append(out, "  category %s\n", c.c_str());
    for (const std::string &a : v.attributes) append(out, "  attribute %s\n", a.c_str());
    for (const std::string &g : v.signatures) append(out, "  signature %s\n", g.c_str());
    for (const auto &[k, val] : v.output) append(out, "  output %s=%s\n", k.c_str(), val.c_str());
    for (const auto &[ip, text] : v.features)
        append(out, "  feature %s %s\n", ip ? "ip" : "text", text.c_str());
    if (!v.xml.empty()) append(out, "  xml %s\n", v.xml.c_str());
    return out;
}

}  // namespace tarvik_tool
