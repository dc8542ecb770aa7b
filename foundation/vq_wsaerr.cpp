/*
 * Finds the text of a Windows Sockets error code by binary search in a constant table.
 * Compile-time checks guard the table's size and order, because a search in an unsorted table
 * would miss entries without any sign. An unmatched code gets a fixed text, so the result is never
 * null.
 */
#include "foundation/vq_wsaerr.h"

#include <algorithm>
#include <iterator>

namespace {

// text points to a string literal, so callers may keep the pointer but must not free it.
struct wsa_text {
    int32_t code;
    const char *text;
};

// Ordered by code for the binary search.
constexpr wsa_text kTexts[] = {
    {0, "No error"},
    {10004, "Interrupted system call"},
    {10009, "Bad file number"},
    {10013, "Permission denied"},
    {10014, "Bad address"},
    {10022, "Invalid argument"},
    {10024, "Too many open sockets"},
    {10035, "Operation would block"},
    {10036, "Operation now in progress"},
    {10037, "Operation already in progress"},
    {10038, "Socket operation on non-socket"},
    {10039, "Destination address required"},
    {10040, "Message too long"},
    {10041, "Protocol wrong type for socket"},
    {10042, "Bad protocol option"},
    {10043, "Protocol not supported"},
    {10044, "Socket type not supported"},
    {10045, "Operation not supported on socket"},
    {10046, "Protocol family not supported"},
    {10047, "Address family not supported"},
    {10048, "Address already in use"},
    {10049, "Can't assign requested address"},
    {10050, "Network is down"},
    {10051, "Network is unreachable"},
    {10052, "Net connection reset"},
    {10053, "Software caused connection abort"},
    {10054, "Connection reset by peer"},
    {10055, "No buffer space available"},
    {10056, "Socket is already connected"},
    {10057, "Socket is not connected"},
    {10058, "Can't send after socket shutdown"},
    {10059, "Too many references, can't splice"},
    {10060, "Connection timed out"},
    {10061, "Connection refused"},
    {10062, "Too many levels of symbolic links"},
    {10063, "File name too long"},
    {10064, "Host is down"},
    {10065, "No route to host"},
    {10066, "Directory not empty"},
    {10067, "Too many processes"},
    {10068, "Too many users"},
    {10069, "Disc quota exceeded"},
    {10070, "Stale NFS file handle"},
    {10071, "Too many levels of remote in path"},
    {10091, "Network subsystem is unavailable"},
    {10092, "Winsock version not supported"},
    {10093, "Winsock not yet initialized"},
    {10101, "Graceful disconnect in progress"},
    {10107, "System call failure"},
    {11001, "Host not found"},
    {11002, "Non-authoritative host not found"},
    {11003, "Non-recoverable errors"},
    {11004, "Valid name, no data record of requested type"},
};
// Adding or dropping a row stops the build until this number is changed too, which catches a row
// lost by accident.
static_assert(std::size(kTexts) == 53);

// The comparison is strict, so a duplicate code is rejected as well; the search would only ever
// reach the first of two equal rows. The loop starts at 1 because each row is compared with the
// one before it.
constexpr bool sorted() {
    for (size_t i = 1; i < std::size(kTexts); ++i)
        if (kTexts[i - 1].code >= kTexts[i].code) return false;
    return true;
}
static_assert(sorted());

}  // namespace

const char *vq_wsa_strerror(int32_t code) {
    const wsa_text *end = std::end(kTexts);
    // Stops at the first row whose code is not below the one sought. 10005 stops at the row for
    // 10009, the codes differ, and the fallback text is returned.
    const wsa_text *it = std::lower_bound(std::begin(kTexts), end, code,
                                          [](const wsa_text &e, int32_t c) { return e.code < c; });
    // The end test must come first: a code above the last row, such as 11005, gives end, which
    // must not be dereferenced.
    return it != end && it->code == code ? it->text : "Unknown Error";
}
