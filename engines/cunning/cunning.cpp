/*
 * Finds byte patterns in texts with one Aho-Corasick automaton per source. An import parses the
 * list line by line into one shared entry vector, gives each source the indices of its entries,
 * then builds the matchers and the sorted name index. A scan goes from cunning_scan_begin through
 * cunning_scan_content calls, which append entry indices and start offsets to the caller's
 * cunning_scan, to cunning_scan_next, which turns them back into signatures and patterns. Since
 * hits are indices, the engine that was scanned must stay in place until they have been read.
 */
#include "engines/cunning/cunning.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/vq_lenient.h"
#include "foundation/vq_safestr.h"

namespace {

// Marks a missing node or entry; the size checks in build and import keep real indices below it.
constexpr uint32_t k_none = UINT32_MAX;

struct entry {
    uint32_t id;
    uint32_t source;
    char signature[CUNNING_SIGNATURE_LENGTH + 1];
    std::string pattern;
    // Bounds on the length of the whole scanned text, not on the match position; a maximum below
    // the minimum means no bound.
    uint64_t minimum;
    uint64_t maximum;
};

// One automaton state. Edges of a node are contiguous and sorted by byte.
struct node {
    // State of the longest proper suffix of this node's string that is also in the trie, 0 when
    // only the empty one is.
    uint32_t fail;
    uint32_t output;  // the nearest state on the fail chain where a pattern ends, or none
    uint32_t entry;   // the entry whose pattern ends here, or none
    uint32_t edges;   // first edge
    // A node can have 256 children, one more than a uint8_t can count.
    uint16_t edge_count;
};

struct matcher {
    std::vector<uint32_t> entries;  // the source's entries in list order
    std::vector<node> nodes;        // node 0 is the root
    std::vector<uint8_t> edge_bytes;
    std::vector<uint32_t> edge_targets;
    // The root's edges spread over all byte values, k_none where there is no child.
    uint32_t root_next[256];
    uint64_t shortest = 0;
};

struct source {
    std::string name;
    matcher match;
};

}  // namespace

struct cunning_engine {
    std::vector<source> sources;
    std::vector<uint32_t> by_name;  // source indices sorted by name
    std::vector<entry> entries;
};

namespace {

uint32_t child(const matcher &m, uint32_t state, uint8_t byte) {
    if (state == 0) return m.root_next[byte];
    const node &n = m.nodes[state];
    const uint8_t *bytes = m.edge_bytes.data() + n.edges;
    uint32_t lo = 0, hi = n.edge_count;
    // Lower bound with unsigned bytes: lo ends at the first byte not below the wanted one, or at
    // edge_count when all are smaller, so both are tested before a target is read.
    while (lo < hi) {
        uint32_t mid = (lo + hi) / 2;
        if (bytes[mid] < byte)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo < n.edge_count && bytes[lo] == byte ? m.edge_targets[n.edges + lo] : k_none;
}

// The trie is made from the patterns in sorted order, so each node's children appear in byte
// order; duplicates sort by entry index and the first keeps the node.
bool build(matcher &m, const std::vector<entry> &entries) {
    // Upper bound on the nodes: the root plus one per pattern byte, as if no prefix were shared.
    uint64_t total = 1;
    for (uint32_t e : m.entries) total += entries[e].pattern.size();
    if (total >= k_none) return false;
    std::vector<uint32_t> order = m.entries;
    // std::string compares bytes as unsigned, like the search in child; a signed order would make
    // that search miss bytes from 0x80 up.
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        int c = entries[a].pattern.compare(entries[b].pattern);
        return c != 0 ? c < 0 : a < b;
    });
    m.nodes.clear();
    m.nodes.reserve(static_cast<size_t>(total));
    m.nodes.push_back(node{0, k_none, k_none, 0, 0});
    struct edge {
        uint32_t parent;
        uint32_t child;
        uint8_t byte;
    };
    std::vector<edge> edges;
    edges.reserve(static_cast<size_t>(total - 1));
    // path[d] is the node reached by the first d bytes of the current pattern, so path[0] is the
    // root.
    std::vector<uint32_t> path{0};
    const std::string *previous = nullptr;
    for (uint32_t e : order) {
        const std::string &p = entries[e].pattern;
        size_t common = 0;
        // In sorted order no earlier pattern shares a longer prefix than the direct predecessor,
        // so one comparison is enough.
        if (previous) {
            size_t limit = std::min(previous->size(), p.size());
            while (common < limit && (*previous)[common] == p[common]) ++common;
        }
        // After "abc", the pattern "abd" has common = 2: path shrinks to the root, "a" and "ab",
        // and a single new node is added for the "d".
        path.resize(common + 1);
        for (size_t d = common; d < p.size(); ++d) {
            uint32_t id = static_cast<uint32_t>(m.nodes.size());
            m.nodes.push_back(node{0, k_none, k_none, 0, 0});
            edges.push_back(edge{path[d], id, static_cast<uint8_t>(p[d])});
            path.push_back(id);
        }
        node &end = m.nodes[path[p.size()]];
        if (end.entry == k_none) end.entry = e;
        previous = &p;
    }
    // Edges grouped by parent, keeping their (byte) order.
    std::vector<uint32_t> counts(m.nodes.size() + 1, 0);
    // Counting sort: the tally is shifted by one so that the running sum makes counts[i] the first
    // edge of node i. Two edges from node 0 and one from node 1 give 0, 2, 3.
    for (const edge &x : edges) ++counts[x.parent + 1];
    for (size_t i = 1; i < counts.size(); ++i) counts[i] += counts[i - 1];
    m.edge_bytes.assign(edges.size(), 0);
    m.edge_targets.assign(edges.size(), 0);
    for (size_t i = 0; i < m.nodes.size(); ++i) {
        // Has to happen before the placing loop below, which moves counts[parent] past each edge
        // it stores.
        m.nodes[i].edges = counts[i];
        m.nodes[i].edge_count = static_cast<uint16_t>(counts[i + 1] - counts[i]);
    }
    for (const edge &x : edges) {
        uint32_t at = counts[x.parent]++;
        m.edge_bytes[at] = x.byte;
        m.edge_targets[at] = x.child;
    }
    // Needed before the breadth-first pass, because child answers for state 0 from this table.
    std::fill(std::begin(m.root_next), std::end(m.root_next), k_none);
    const node &root = m.nodes[0];
    for (uint32_t i = 0; i < root.edge_count; ++i)
        m.root_next[m.edge_bytes[root.edges + i]] = m.edge_targets[root.edges + i];

    // Fail and output links, breadth first.
    std::vector<uint32_t> queue;
    queue.reserve(m.nodes.size());
    queue.push_back(0);
    for (size_t head = 0; head < queue.size(); ++head) {
        uint32_t u = queue[head];
        const node un = m.nodes[u];
        for (uint32_t i = 0; i < un.edge_count; ++i) {
            uint8_t byte = m.edge_bytes[un.edges + i];
            uint32_t v = m.edge_targets[un.edges + i];
            uint32_t fail = 0;
            // Children of the root fail to the root. A search from state 0 would find v itself,
            // and a node that is its own fail link would trap the loop in run.
            if (u != 0) {
                // Tries ever shorter suffixes of u until one continues with byte. With "abc" and
                // "bc" listed, "ab" fails to "b", which has a child for "c", so "abc" fails to
                // "bc".
                for (uint32_t f = un.fail;; f = m.nodes[f].fail) {
                    uint32_t w = child(m, f, byte);
                    if (w != k_none) {
                        fail = w;
                        break;
                    }
                    if (f == 0) break;
                }
            }
            node &vn = m.nodes[v];
            vn.fail = fail;
            // The fail node is shallower than v, so breadth-first order has already settled its
            // output. In the example, output of "abc" is the "bc" node, and a scan reports both.
            vn.output = m.nodes[fail].entry != k_none ? fail : m.nodes[fail].output;
            queue.push_back(v);
        }
    }
    m.shortest = UINT64_MAX;
    for (uint32_t e : m.entries) m.shortest = std::min<uint64_t>(m.shortest, entries[e].pattern.size());
    return true;
}

bool counts_for(const entry &e, uint64_t len) {
    // Bounds 10 and 20 admit texts of 10 to 20 bytes; 1 and 0, which parse_line sets when the
    // fields are absent, admit every length.
    return e.maximum < e.minimum || (len >= e.minimum && len <= e.maximum);
}

// Records the counted hits of one source over the text, in end-position order and shortest
// first at each end, until the scan is full.
void run(const cunning_engine &engine, const matcher &m, cunning_scan *scan, const uint8_t *text,
         size_t len) {
    if (m.nodes.empty() || len < m.shortest) return;
    const std::vector<entry> &entries = engine.entries;
    // Large enough for any room, since cunning_scan_begin caps the limit at this size.
    uint32_t ring[CUNNING_HIT_LIMIT];
    uint32_t state = 0;
    for (size_t i = 0; i < len; ++i) {
        uint8_t byte = text[i];
        // Falls back until a suffix of the text read so far continues with byte; at the root an
        // unknown byte is dropped. A byte deepens the state by at most one and a fail step makes
        // it shallower, so fail steps cannot outnumber the bytes.
        for (;;) {
            uint32_t w = child(m, state, byte);
            if (w != k_none) {
                state = w;
                break;
            }
            if (state == 0) break;
            state = m.nodes[state].fail;
        }
        uint32_t t = m.nodes[state].entry != k_none ? state : m.nodes[state].output;
        if (t == k_none) continue;
        // The chain runs from the longest pattern to the shortest: keep the last `room` counted.
        uint32_t room = scan->limit - scan->recorded;
        uint64_t seen = 0;
        for (; t != k_none; t = m.nodes[t].output) {
            uint32_t e = m.nodes[t].entry;
            if (!counts_for(entries[e], len)) continue;
            // With room 2 and counted patterns of lengths 5, 3 and 1, the last overwrites the
            // first in slot 0. Reading back from seen - 1 gives 1, then 3, and the longest is
            // dropped.
            ring[seen % room] = e;
            ++seen;
        }
        uint64_t take = std::min<uint64_t>(seen, room);
        for (uint64_t k = 0; k < take; ++k) {
            uint32_t e = ring[(seen - 1 - k) % room];
            // i is the last byte of the match: a 3-byte pattern ending at i = 6 starts at 4.
            scan->hits[scan->recorded++] = cunning_hit{e, i + 1 - entries[e].pattern.size()};
        }
        if (scan->recorded >= scan->limit) return;
    }
}

// A whole-token unsigned number: decimal, "0x" hexadecimal or leading-"0" octal.
bool parse_number(std::string_view token, uint64_t *out) {
    // strtoull accepts a sign and would wrap "-1" to the largest value, so signs are refused
    // first. The length cap leaves room for the NUL in buf.
    if (token.empty() || token.size() > 64 || token[0] == '-' || token[0] == '+') return false;
    char buf[65];
    memcpy(buf, token.data(), token.size());
    buf[token.size()] = '\0';
    char *end = nullptr;
    int saved = errno;
    errno = 0;
    unsigned long long v = strtoull(buf, &end, 0);
    // The whole token must be used without overflow: "0x1F" gives 31 and "010" gives 8, but "08"
    // stops at the 8 and fails.
    bool ok = errno == 0 && end == buf + token.size();
    errno = saved;
    if (!ok) return false;
    *out = v;
    return true;
}

// One csl line into e (source name into name); false when it breaks any rule.
bool parse_line(const char *line, size_t len, entry *e, std::string_view *name) {
    if (len == 0 || line[0] == '#') return false;
    vq_tokenizer tok;
    vq_tokenizer_init(&tok, line, len);
    std::string_view t[8];
    size_t n = 0;
    size_t tlen = 0;
    while (const char *p = vq_tokenizer_next(&tok, &tlen, nullptr)) {
        // Refuses a ninth token before it could be written past the array.
        if (n == 8) return false;
        t[n++] = std::string_view(p, tlen);
    }
    // The fields are id, format version, source name, signature text and base64 pattern, then
    // optionally both length bounds; one bound alone is refused.
    if (n != 5 && n != 7) return false;
    uint64_t id = 0, version = 0;
    if (!parse_number(t[0], &id) || id > UINT32_MAX) return false;
    if (!parse_number(t[1], &version) || version != CUNNING_FORMAT_VERSION) return false;
    if (t[3].size() != CUNNING_SIGNATURE_LENGTH) return false;
    e->minimum = 1;
    e->maximum = 0;
    if (n == 7 && (!parse_number(t[5], &e->minimum) || !parse_number(t[6], &e->maximum))) return false;
    // The decoded pattern is never longer than its base64 text.
    e->pattern.assign(t[4].data(), t[4].size());
    // Adds an owned byte past the base64 text. plen leaves it out, and the resize below cuts it
    // off along with the rest of the tail.
    e->pattern.push_back('\0');
    size_t plen = t[4].size();
    vq_base64_decode_inplace(e->pattern.data(), &plen);
    if (plen < 1 || plen > CUNNING_PATTERN_MAX) return false;
    e->pattern.resize(plen);
    e->id = static_cast<uint32_t>(id);
    memcpy(e->signature, t[3].data(), CUNNING_SIGNATURE_LENGTH);
    e->signature[CUNNING_SIGNATURE_LENGTH] = '\0';
    *name = t[2];
    return true;
}

// Expects an empty engine and may leave it half built on false, so the caller has to discard it.
bool import(cunning_engine &engine, const char *text, size_t len) {
    std::unordered_map<std::string_view, uint32_t> known;  // views of the sources' names
    const char *end = text + len;
    for (const char *p = text; p < end;) {
        const char *q = p;
        while (q < end && *q != '\r' && *q != '\n') ++q;
        entry e{};
        std::string_view name;
        if (parse_line(p, static_cast<size_t>(q - p), &e, &name)) {
            auto found = known.find(name);
            uint32_t s;
            if (found != known.end()) {
                s = found->second;
            } else {
                s = static_cast<uint32_t>(engine.sources.size());
                // The name stays in the list text, which outlives the import.
                known.emplace(name, s);
                engine.sources.push_back(source{std::string(name), matcher{}});
            }
            if (engine.entries.size() >= k_none) return false;
            e.source = s;
            // size() is the index the entry receives from the push_back that follows, so the two
            // lines must keep this order.
            engine.sources[s].match.entries.push_back(static_cast<uint32_t>(engine.entries.size()));
            engine.entries.push_back(std::move(e));
        }
        // Skipping the whole run handles CR, LF and CRLF alike and passes over blank lines.
        p = q;
        while (p < end && (*p == '\r' || *p == '\n')) ++p;
    }
    // Matchers wait for the end of the list because lines of one source may be scattered through
    // it.
    for (source &s : engine.sources)
        if (!build(s.match, engine.entries)) return false;
    engine.by_name.resize(engine.sources.size());
    for (uint32_t i = 0; i < engine.by_name.size(); ++i) engine.by_name[i] = i;
    std::sort(engine.by_name.begin(), engine.by_name.end(),
              [&](uint32_t a, uint32_t b) { return engine.sources[a].name < engine.sources[b].name; });
    return true;
}

const source *find_source(const cunning_engine &engine, std::string_view name) {
    auto it = std::lower_bound(engine.by_name.begin(), engine.by_name.end(), name,
                               [&](uint32_t s, std::string_view n) { return engine.sources[s].name < n; });
    // lower_bound stops at the first name not below the wanted one, which may be a different name.
    if (it == engine.by_name.end() || engine.sources[*it].name != name) return nullptr;
    return &engine.sources[*it];
}

}  // namespace

bool cunning_init(cunning_engine **holder) {
    if (!holder) return false;
    *holder = new (std::nothrow) cunning_engine();
    return *holder != nullptr;
}

void cunning_deinit(cunning_engine **holder) {
    if (!holder) return;
    delete *holder;
    *holder = nullptr;
}

int cunning_import_csl(cunning_engine **holder, const char *text, size_t len) {
    if (!holder || (!text && len)) return -1;
    cunning_engine *built = new (std::nothrow) cunning_engine();
    if (!built) return -1;
    bool ok;
    try {
        ok = import(*built, text, len);
    } catch (const std::bad_alloc &) {
        ok = false;
    }
    if (!ok) {
        delete built;
        return -1;
    }
    // No scan may still be using the old engine, since it is freed at once.
    delete *holder;
    *holder = built;
    uint64_t n = built->entries.size();
    // Clamped so that a huge count cannot turn negative and look like a failure.
    return n > INT32_MAX ? INT32_MAX : static_cast<int>(n);
}

uint64_t cunning_entry_count(const cunning_engine *engine) {
    return engine ? engine->entries.size() : 0;
}

uint32_t cunning_source_count(const cunning_engine *engine) {
    return engine ? static_cast<uint32_t>(engine->sources.size()) : 0;
}

void cunning_scan_begin(const cunning_engine *engine, cunning_scan *scan, uint32_t limit) {
    if (!scan) return;
    scan->recorded = 0;
    scan->cursor = 0;
    // The cap keeps recorded inside hits, which is not cleared: entries from recorded on are
    // indeterminate.
    scan->limit = std::min(limit, CUNNING_HIT_LIMIT);
    scan->source_count = cunning_source_count(engine);
}

void cunning_scan_content(const cunning_engine *engine, cunning_scan *scan, const char *text, size_t len,
                          const vq_string *source_name) {
    // Having recorded below limit also gives run a room of at least 1, which it divides by. Calls
    // for several sources append to the same scan under one limit.
    if (!engine || !scan || !text || len == 0 || !source_name || scan->limit == 0 ||
        scan->recorded >= scan->limit)
        return;
    const source *s =
        find_source(*engine, std::string_view(source_name->data ? source_name->data : "", source_name->len));
    if (!s) return;
    run(*engine, s->match, scan, reinterpret_cast<const uint8_t *>(text), len);
}

int cunning_scan_next(const cunning_engine *engine, cunning_scan *scan,
                      char signature[CUNNING_SIGNATURE_LENGTH + 1], char **pattern, uint64_t *pattern_length,
                      uint64_t *start) {
    // Nulled first, so the caller can free it after any result.
    if (pattern) *pattern = nullptr;
    if (!engine || !scan || scan->cursor >= scan->recorded) return 0;
    const cunning_hit &hit = scan->hits[scan->cursor];
    const entry &e = engine->entries[hit.entry];
    if (pattern) {
        *pattern = static_cast<char *>(malloc(e.pattern.size() + 1));
        // The cursor has not moved yet, so another call tries the same hit again.
        if (!*pattern) return -1;
        memcpy(*pattern, e.pattern.data(), e.pattern.size());
        (*pattern)[e.pattern.size()] = '\0';
    }
    ++scan->cursor;
    if (signature) memcpy(signature, e.signature, CUNNING_SIGNATURE_LENGTH + 1);
    // A pattern can contain NUL bytes, so this length, not the terminator, tells where the copy
    // ends.
    if (pattern_length) *pattern_length = e.pattern.size();
    if (start) *start = hit.start;
    return 1;
}

void cunning_scan_end(const cunning_engine *, cunning_scan *scan) {
    if (!scan) return;
    scan->recorded = 0;
    scan->cursor = 0;
    // A zero limit makes later cunning_scan_content calls return at once until the scan is begun
    // again.
    scan->limit = 0;
}
