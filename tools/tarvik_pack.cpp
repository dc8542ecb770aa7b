// tarvik-pack COMMAND ...: writes local update files from plain text, for tests, stand-in update
// services and local runs. Output files are written whole under a temporary name and renamed.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <openssl/rand.h>

#include "foundation/vq_bytebuf.h"
#include "scoring/deploy_keys.h"
#include "updates/mu_pack.h"

namespace {

const char kUsage[] =
    "usage: tarvik-pack COMMAND ...\n"
    "  data KEY IN OUT [CHECKSUM]     protected data-file blocks of IN under KEY (64 hex digits, or\n"
    "                                 \"random\"); with CHECKSUM also its checksum file\n"
    "  signatures DIR SERIAL IN [KEY] DIR/SERIAL.hs2.z.aes and DIR/SERIAL.cksum.txt from the entry\n"
    "                                 lines of IN (a random key unless one is given)\n"
    "  payload [-k CONFIG_DIR] IN OUT the meta-data list payload of IN under the deployment's\n"
    "                                 \"payload\" key (CONFIG_DIR/tarvik.keys, else the built-in one)\n"
    "  category IN OUT                a category file (the text as it is)\n"
    "  serial-set OUT TYPE [NAME MAJOR MINOR]...\n"
    "                                 a serial-set file (names may hold blanks)\n";

// Reaching the end of the input is not an error, so only bad() is tested afterwards; an empty file
// succeeds with an empty string.
bool read_file(const char *path, std::string *out) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    out->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return !f.bad();
}

// A reader of path sees either the previous file or the complete new one, since the name changes
// hands in a single rename. The temporary sits beside the target because rename cannot cross file
// systems.
bool write_file(const std::string &path, const char *data, size_t n) {
    std::string temp = path + ".tmp";
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = true;
    while (ok && n) {
        ssize_t w = write(fd, data, n);
        // A short write moves data forward and loops for the rest; 0 or -1 ends the loop as a
        // failure. With n of 0 the loop is skipped and an empty file is made.
        ok = w > 0;
        if (ok) {
            data += w;
            n -= static_cast<size_t>(w);
        }
    }
    // The system calls stand left of && so that they run even after a failed write; otherwise the
    // descriptor would stay open. The sync comes before the rename, so the final name is not given
    // to contents that failed to reach the disk.
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
    if (ok) ok = rename(temp.c_str(), path.c_str()) == 0;
    // Also covers a failed rename, which leaves the temporary behind.
    if (!ok) unlink(temp.c_str());
    return ok;
}

// An empty buffer may have no storage, so a valid pointer stands in for null.
bool write_buf(const std::string &path, const vq_bytebuf &b) {
    return write_file(path, b.data ? b.data : "", b.len);
}

// Returns the exit status for a failed command, so that callers can report and return in one
// statement.
int fail(const std::string &what) {
    fprintf(stderr, "tarvik-pack: %s\n", what.c_str());
    return 1;
}

// Fills all MU_PACK_KEY_SIZE bytes, from the random generator when text is null or "random" and
// from the parsed digits otherwise. False covers both a malformed key and a generator failure.
bool key_of(const char *text, uint8_t key[MU_PACK_KEY_SIZE]) {
    if (!text || strcmp(text, "random") == 0) return RAND_bytes(key, MU_PACK_KEY_SIZE) == 1;
    return mu_pack_parse_key(text, key);
}

// The data file and, when checksum is given, its checksum file.
int pack_data(const char *key_text, const char *in, const std::string &out, const std::string *checksum) {
    // One key serves both outputs: the data file is encoded with it and the checksum file is made
    // from it, which is how a random key remains known after the run.
    uint8_t key[MU_PACK_KEY_SIZE];
    if (!key_of(key_text, key)) return fail("a key is 64 hexadecimal digits or \"random\"");
    std::string text;
    if (!read_file(in, &text)) return fail(std::string("cannot read ") + in);
    vq_bytebuf file{}, sums{};
    char error[256] = "";
    int rc = 0;
    // Each branch is reached only when the steps before it succeeded, so the first failure sets
    // rc, later steps are skipped, and both buffers are released in one place below.
    if (mu_pack_data_file(key, MU_PACK_BLOCK_SIZE, text.data(), text.size(), &file, error, sizeof error) != 0)
        rc = fail(std::string("cannot encode: ") + error);
    else if (checksum && mu_pack_checksum(file.data, file.len, key, &sums) != 0)
        rc = fail("cannot make the checksum file");
    // The checksum file first: a data file is never left without the checksum that vouches for it.
    else if (checksum && !write_buf(*checksum, sums))
        rc = fail("cannot write " + *checksum);
    else if (!write_buf(out, file))
        rc = fail("cannot write " + out);
    vq_buffer_release(&file);
    vq_buffer_release(&sums);
    return rc;
}

int pack_payload(const char *config_dir, const char *in, const char *out) {
    // The keys are loaded before the lookup that follows; config_dir is null when the command line
    // has no -k.
    deploy_keys_load(config_dir);
    uint8_t key[DEPLOY_KEY_SIZE];
    if (!deploy_key_get(DEPLOY_KEY_PAYLOAD, key)) return fail("no payload key");
    std::string text;
    if (!read_file(in, &text)) return fail(std::string("cannot read ") + in);
    vq_bytebuf b{};
    char error[256] = "";
    int rc = mu_pack_payload(key, text.data(), text.size(), &b, error, sizeof error) != 0
                 ? fail(std::string("cannot encode: ") + error)
                 : (write_buf(out, b) ? 0 : fail(std::string("cannot write ") + out));
    vq_buffer_release(&b);
    return rc;
}

// Accepts decimal digits alone, up to the largest 32-bit value: 4294967295 passes and 4294967296
// does not. The length limit of 10 is tested first, which keeps strtoull within its range, and it
// also refuses 00000000001.
bool is_number(const char *text) {
    if (!*text) return false;
    for (const char *p = text; *p; ++p)
        if (*p < '0' || *p > '9') return false;
    return strlen(text) <= 10 && strtoull(text, nullptr, 10) <= 0xFFFFFFFFull;
}

int pack_serial_set(int argc, char **argv) {
    // OUT is argv[2] and TYPE is argv[3], with triples after them: argc 4 means no entries, 7
    // means one, and 8 is refused as an incomplete triple.
    if (argc < 4 || (argc - 4) % 3 != 0) return fail("serial-set OUT TYPE [NAME MAJOR MINOR]...");
    // The type is the first line of the file, so a line feed inside it would start a false entry.
    if (strlen(argv[3]) > 99 || strchr(argv[3], '\n')) return fail("a signature type has at most 99 characters");
    std::string text = std::string(argv[3]) + "\n";
    for (int i = 4; i < argc; i += 3) {
        // A name may hold blanks because the two numbers are the last words of the line: "my rules
        // 12 3" has the name "my rules", major 12 and minor 3. A line feed would break the
        // one-entry-per-line form.
        if (!*argv[i] || strlen(argv[i]) > 100 || strchr(argv[i], '\n') || !is_number(argv[i + 1]) ||
            !is_number(argv[i + 2]))
            return fail(std::string("bad entry ") + argv[i]);
        text += std::string(argv[i]) + " " + argv[i + 1] + " " + argv[i + 2] + "\n";
    }
    return write_file(argv[2], text.data(), text.size()) ? 0 : fail(std::string("cannot write ") + argv[2]);
}

}  // namespace

int main(int argc, char **argv) {
    // Help that was asked for goes to standard output with status 0; a missing command prints the
    // same text to standard error with status 2. Status 1 is kept for commands that fail while
    // running.
    if (argc < 2 || strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0) {
        fputs(kUsage, argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    const std::string command = argv[1];
    if (command == "data" && (argc == 5 || argc == 6)) {
        std::string checksum = argc == 6 ? argv[5] : "";
        // A null checksum pointer, not an empty string, tells pack_data to make no checksum file.
        return pack_data(argv[2], argv[3], argv[4], argc == 6 ? &checksum : nullptr);
    }
    if (command == "signatures" && (argc == 5 || argc == 6)) {
        // The serial becomes part of both file names, exactly as typed, so digits alone are let
        // through and leading zeros are kept.
        if (!is_number(argv[3])) return fail("a serial is a decimal number");
        std::string base = std::string(argv[2]) + "/" + argv[3];
        std::string checksum = base + ".cksum.txt";
        return pack_data(argc == 6 ? argv[5] : "random", argv[4], base + ".hs2.z.aes", &checksum);
    }
    if (command == "payload" && argc == 4) return pack_payload(nullptr, argv[2], argv[3]);
    if (command == "payload" && argc == 6 && strcmp(argv[2], "-k") == 0) return pack_payload(argv[3], argv[4], argv[5]);
    if (command == "category" && argc == 4) {
        std::string text;
        if (!read_file(argv[2], &text)) return fail(std::string("cannot read ") + argv[2]);
        return write_file(argv[3], text.data(), text.size()) ? 0 : fail(std::string("cannot write ") + argv[3]);
    }
    // Takes a variable number of arguments, so the count is checked inside.
    if (command == "serial-set") return pack_serial_set(argc, argv);
    // Reached for an unknown command and also for a known one with the wrong number of arguments.
    fputs(kUsage, stderr);
    return 2;
}
