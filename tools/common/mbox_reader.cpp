#include "tools/common/mbox_reader.h"

namespace {

constexpr std::string_view kFrom = "From ";

// The line end of the first line: a lone CR when one comes before any LF, else LF.
char line_end_of(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') return '\n';
        if (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')) return '\r';
    }
    return '\n';
}

}  // namespace

MboxKind mbox_split(std::string_view text, std::vector<std::string_view> *messages) {
    if (text.substr(0, kFrom.size()) != kFrom) {
        messages->push_back(text);
        return MboxKind::kSingleMessage;
    }
    const char eol = line_end_of(text);
    const std::string_view separator = eol == '\n' ? "\nFrom " : "\rFrom ";
    size_t at = 0;  // the start of a "From " line
    while (at < text.size()) {
        size_t line_end = text.find(eol, at);
        size_t start = line_end == std::string_view::npos ? text.size() : line_end + 1;
        // From the line end on, so that a "From " line right after this one ends an empty message.
        size_t next = text.find(separator, start - 1);
        size_t end = next == std::string_view::npos ? text.size() : next + 1;
        messages->push_back(text.substr(start, end - start));
        at = end;
    }
    return MboxKind::kMbox;
}
