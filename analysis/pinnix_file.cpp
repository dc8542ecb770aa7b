/*
 * Splits a path at its last separator into views of the caller's text, and deletes unowned file
 * records. For "a/b\c.tar.gz" the split gives directory "a/b", name "c.tar.gz" and extension "gz";
 * the text must outlive the record.
 */
#include "analysis/pinnix_file.h"

#include <cstdlib>

namespace {

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

}  // namespace

void pinnix_file_split_path(pinnix_file *file, const vq_string *path) {
    if (!file) return;
    file->path = file->name = file->extension = file->directory = vq_string{};
    if (!path || !path->data || path->len == 0) return;
    const char *p = path->data;
    const size_t n = path->len;
    file->path = *path;
    size_t cut = n;  // the name starts here
    while (cut > 0 && !is_separator(p[cut - 1])) --cut;
    if (cut < n) {
        file->name = vq_string{p + cut, n - cut};
        const char *dot = nullptr;
        for (size_t i = cut; i < n; ++i)
            if (p[i] == '.') dot = p + i;
        if (dot) file->extension = vq_string{dot + 1, static_cast<size_t>(p + n - dot - 1)};
    }
    if (cut > 0) {
        size_t end = cut;
        while (end > 0 && is_separator(p[end - 1])) --end;
        // For "/x" end reaches 0, so the directory is empty but not missing.
        file->directory = vq_string{p, end};
    }
}

void pinnix_file_delete(pinnix_file *file) {
    if (!file) return;
    free(const_cast<char *>(file->member_number.data));
    pinnix_kv_data_free(file->conversion);
    delete file;
}
