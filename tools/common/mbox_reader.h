#pragma once
// The one mbox reader of the programs (tarvik and msgdump): splits the text of a file into its
// messages, so that both programs analyse the same bytes for the same file.
// - A text that starts with "From " is an mbox. Every chunk after a "From " line is one message,
//   running to the next "From " at the start of a line (the line end before it stays with the
//   message); a "From " line with nothing after it gives an empty message. Lines end in LF (or
//   CR LF); a file whose first line ends in a lone CR uses lone CRs as its line ends.
// - Any other text (an empty one included) is one message: the whole text.
// - The views point into the caller's text, which must outlive them; nothing is copied, nothing
//   is locked, and the cost is linear in the text.

#include <cstdint>
#include <string_view>
#include <vector>

enum class MboxKind : uint8_t {
    kSingleMessage = 0,  // not an mbox: the whole text is the message
    kMbox = 1,           // split at its "From " lines
};

// Appends the messages of text to messages; the kind says how the text was read.
MboxKind mbox_split(std::string_view text, std::vector<std::string_view> *messages);
