#pragma once
// The stand-in server of the network tests: Apache on free 127.0.0.1 ports, started as a child
// of the test program from a configuration written into a temporary directory, with a
// test-time PKI made by the openssl command (no key is committed).
// - Plain port: static files under /files (byte ranges) and under /slow (4 KiB/s), per-path
//   statuses under /status
//   (401, 403, 404, 410, 503 with Retry-After), /redirect (302 to the plain /files/hello.txt),
//   /digest (Digest "tarvik", user joe, password pw), /post.cgi (echoes a POST body).
// - TLS port: the same tree; its /redirect goes to plain http. The root ("CN=Velquin Root")
//   publishes its CRL at https://localhost/vq_crl.pem, which publish_crl() fills with one of
//   the CRL variants (crl(): "valid", "revoked" lists the revoked host's certificate, "expired"
//   lists it too and expires a second after start, "corrupt"), or removes.
// - More TLS ports: revoked (a certificate the root revoked), chacha (TLS 1.3 with only
//   TLS_CHACHA20_POLY1305_SHA256), foreign (a certificate from another CA).
// - Proxy port: CONNECT and plain forwarding with Basic proxy authentication (joe:secret).
// - Update service (both ports): place() puts files under /hs1 (serial lists, complete and
//   incremental files, byte ranges); every /hs1/.../cksum/ path needs Digest ("tarvik", users
//   of add_digest_user); a file placed encoded is answered with "X-VQ-Content-Encoded: 1"
//   (encode() makes such a body); slow() makes one answer at 4 KiB/s. /retry/{120,0,4000,date,lower} answer 503 with Retry-After
//   120, 0, 4000, an HTTP-date and a lower-case retry-after.
// - Statistics and tracking (both ports): POSTs to vqstats/, sigtrack/update, sigtrack/report
//   and sigtrack/ipstats, and their Digest twins under /protected/, run service.cgi: it stores
//   the body (or the multipart parts "headers" and "payload") under store/ (made writable for
//   www-data) and answers what answer() chose for the path ("Thank You!" for vqstats, "0" for
//   report and ipstats, empty for update), optionally with a status; stored() reads them back,
//   a settings request's escaped body also decoded once.
//   choose() makes any path answer a chosen status, headers and body (e.g. 503 on a serial list).
// - requests.log: one line per request: method, URI, status, then the quoted User-Agent,
//   Range, Cache-Control, Pragma, Expect, Authorization and Accept-Encoding headers. The
//   server writes a line once the response is out, so requests on different connections can
//   land out of order; log() gives the lines in the order the requests arrived.
// - Refusing holds a loopback port that refuses connections.
// - Nothing listens beyond loopback. available() is false (with skip_text()) when apache2 or
//   one of its modules is missing.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace stand_in {

inline const char *skip_text() {
    return "apache2 (or squid) is not installed: scripts/install-deps installs it";
}

// Binds fd to a free loopback port and returns the port.
inline uint16_t bind_loopback(int fd) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

inline uint16_t free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    uint16_t port = bind_loopback(fd);
    close(fd);
    return port;
}

inline bool accepts(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// The body of a plain HTTP/1.0 GET of path on a loopback port; empty when nothing answers
// within two seconds.
inline std::string plain_get(uint16_t port, const std::string &path) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
        const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            char buf[4096];
            ssize_t n;
            while ((n = recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<size_t>(n));
        }
    }
    close(fd);
    size_t body = reply.find("\r\n\r\n");
    return body == std::string::npos ? std::string() : reply.substr(body + 4);
}

// A listening loopback socket that never accepts or answers: connections to it complete in the
// kernel, and nothing ever arrives on them.
struct Silent {
    int fd = -1;
    uint16_t port = 0;
    Silent() : fd(socket(AF_INET, SOCK_STREAM, 0)), port(bind_loopback(fd)) { listen(fd, 8); }
    ~Silent() { close(fd); }
    Silent(const Silent &) = delete;
    Silent &operator=(const Silent &) = delete;
};

// A loopback port bound without listening: connections to it are refused at once, and no
// other program (a parallel test's server) can take the port while this holds it.
struct Refusing {
    int fd = -1;
    uint16_t port = 0;
    Refusing() : fd(socket(AF_INET, SOCK_STREAM, 0)), port(bind_loopback(fd)) {}
    ~Refusing() { close(fd); }
    Refusing(const Refusing &) = delete;
    Refusing &operator=(const Refusing &) = delete;
};

// Waits up to ten seconds until every port accepts.
inline bool wait_for(std::initializer_list<uint16_t> ports) {
    for (int i = 0; i < 200; ++i) {
        bool all = true;
        for (uint16_t p : ports) all = all && accepts(p);
        if (all) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

inline std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string &path, const std::string &text, mode_t mode = 0644) {
    std::ofstream(path, std::ios::binary) << text;
    chmod(path.c_str(), mode);
}

inline bool run(const std::string &cmd) {
    return system(("{ " + cmd + "; } >/dev/null 2>&1").c_str()) == 0;
}

// Ends a server child and removes its directory.
inline void stop_child(pid_t &pid, const std::string &dir) {
    if (pid > 0) {
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
    }
    if (!dir.empty()) run("rm -rf '" + dir + "'");
}

constexpr const char *kModules = "/usr/lib/apache2/modules";

class Server {
  public:
    bool start() {
        const char *needed[] = {"mpm_event", "authz_core", "authn_core", "authn_file", "auth_basic",
                                "auth_digest", "authz_user", "alias", "headers", "rewrite",
                                "ssl", "proxy", "proxy_connect", "proxy_http", "cgid", "mime", "ratelimit", "env"};
        if (access("/usr/sbin/apache2", X_OK) != 0) return false;
        for (const char *m : needed)
            if (access((std::string(kModules) + "/mod_" + m + ".so").c_str(), R_OK) != 0) return false;
        char tmpl[] = "/tmp/tarvik-stand-in-XXXXXX";
        if (!mkdtemp(tmpl)) return false;
        dir = tmpl;
        chmod(dir.c_str(), 0755);
        mkdir((dir + "/htdocs").c_str(), 0755);
        mkdir((dir + "/htdocs/files").c_str(), 0755);
        write_file(dir + "/htdocs/files/hello.txt", "hello from the stand-in\n");
        write_file(dir + "/htdocs/files/large.bin", std::string(64 * 1024, 'x'));
        write_file(dir + "/htdocs/post.cgi",
                   "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\nprintf 'type=%s\\n' "
                   "\"$CONTENT_TYPE\"\ncat\n",
                   0755);
        if (!make_pki()) return false;
        mkdir((dir + "/htdocs/hs1").c_str(), 0755);
        mkdir((dir + "/answers").c_str(), 0755);
        mkdir((dir + "/chosen").c_str(), 0755);
        mkdir((dir + "/store").c_str(), 0777);
        chmod((dir + "/store").c_str(), 0777);  // the CGI runs as www-data
        write_file(dir + "/service.cgi", service_script(), 0755);
        // Digest "tarvik" joe:pw; proxy Basic joe:secret.
        if (!run("printf 'joe:tarvik:%s\\n' $(printf 'joe:tarvik:pw' | md5sum | cut -d' ' -f1) > '" + dir +
                 "/digest.pw'"))
            return false;
        if (!run("printf 'joe:%s\\n' $(openssl passwd -apr1 secret) > '" + dir + "/basic.pw'")) return false;
        chmod((dir + "/digest.pw").c_str(), 0644);
        chmod((dir + "/basic.pw").c_str(), 0644);
        // A port drawn here may be drawn by a parallel test program too before either server binds
        // it; the loser's Apache exits and its ports answer from the other server. Each server
        // serves its own directory name, so such a start is seen and tried again on new ports.
        write_file(dir + "/htdocs/files/stand-in-id", dir);
        for (int attempt = 0; attempt < 5; ++attempt) {
            plain = free_port();
            tls = free_port();
            proxy = free_port();
            tls_revoked = free_port();
            tls_chacha = free_port();
            tls_foreign = free_port();
            write_file(dir + "/httpd.conf", config());
            pid = fork();
            if (pid == 0) {
                execl("/usr/sbin/apache2", "apache2", "-f", (dir + "/httpd.conf").c_str(), "-DFOREGROUND",
                      static_cast<char *>(nullptr));
                _exit(127);
            }
            if (wait_for({plain, tls, proxy, tls_revoked, tls_chacha, tls_foreign}) &&
                plain_get(plain, "/files/stand-in-id") == dir) {
                truncate((dir + "/requests.log").c_str(), 0);  // the log starts with the tests' requests
                return true;
            }
            kill(pid, SIGTERM);
            int status = 0;
            waitpid(pid, &status, 0);
            pid = -1;
        }
        return false;
    }
    // A CRL variant's file: "valid", "revoked", "expired" or "corrupt".
    std::string crl(const std::string &variant) const { return dir + "/crl_" + variant + ".pem"; }
    // Serves the variant at /vq_crl.pem; an empty variant removes it (404).
    void publish_crl(const std::string &variant) const {
        std::string target = dir + "/htdocs/vq_crl.pem";
        if (variant.empty())
            unlink(target.c_str());
        else
            write_file(target, slurp(crl(variant)));
    }
    // Waits until the "expired" CRL has passed its next update.
    void wait_crl_expired() const {
        std::this_thread::sleep_until(pki_made + std::chrono::milliseconds(2100));
    }
    std::string foreign_ca_file() const { return dir + "/foreign_ca.pem"; }
    // Puts a file at a URL path (e.g. "hs1/srl_meta.txt"); encoded marks its answer with
    // "X-VQ-Content-Encoded: 1".
    void place(const std::string &path, const std::string &content, bool encoded = false) const {
        std::string file = dir + "/htdocs/" + path;
        run("mkdir -p \"$(dirname '" + file + "')\"");
        write_file(file, content);
        if (encoded)
            write_file(file + ".encoded", "");
        else
            unlink((file + ".encoded").c_str());
    }
    // A placed file under /hs1 answers at 4 KiB/s while slow is set.
    void slow(const std::string &path, bool on) const {
        std::string marker = dir + "/htdocs/" + path + ".slow";
        if (on)
            write_file(marker, "");
        else
            unlink(marker.c_str());
    }
    // base64 of AES-256-CBC under the 64-hex-digit key, zero IV: an encoded checksum body.
    std::string encode(const std::string &plain, const std::string &key_hex) const {
        write_file(dir + "/plain.tmp", plain);
        run("openssl enc -aes-256-cbc -K " + key_hex + " -iv 00000000000000000000000000000000 -base64 -in '" + dir +
            "/plain.tmp' -out '" + dir + "/encoded.tmp'");
        return slurp(dir + "/encoded.tmp");
    }
    // A Digest user of the realm "tarvik" (the file is read on every request).
    bool add_digest_user(const std::string &user, const std::string &password) const {
        return run("printf '%s:tarvik:%s\\n' '" + user + "' $(printf '%s' '" + user + ":tarvik:" + password +
                   "' | md5sum | cut -d' ' -f1) >> '" + dir + "/digest.pw'");
    }
    // What service.cgi answers for a path such as "sigtrack/report" or "protected/vqstats";
    // a status of 0 is 200.
    void answer(const std::string &path, const std::string &body, int status = 0) const {
        std::string name = store_name(path);
        write_file(dir + "/answers/" + name, body);
        if (status)
            write_file(dir + "/answers/" + name + ".status", std::to_string(status));
        else
            unlink((dir + "/answers/" + name + ".status").c_str());
    }
    // Any path (e.g. "hs1/srl_meta.txt") answers with this status, header lines ("Name: value",
    // one a line, names kept as written) and body until unchoose(); the request is stored too.
    void choose(const std::string &path, int status, const std::string &headers = "",
                const std::string &body = "") const {
        std::string file = dir + "/chosen/" + path;
        run("mkdir -p \"$(dirname '" + file + "')\"");
        write_file(file, body);
        write_file(file + ".headers", headers);
        write_file(file + ".status", std::to_string(status));
    }
    void unchoose(const std::string &path) const { unlink((dir + "/chosen/" + path + ".status").c_str()); }
    // The requests service.cgi stored for a path, oldest first: the body, or the "headers" and
    // "payload" parts of a multipart POST; a settings request (sigtrack/update) also decoded.
    struct Stored {
        std::string body, headers, payload, decoded;
    };
    std::vector<Stored> stored(const std::string &path) const {
        std::vector<Stored> out;
        std::string base = dir + "/store/" + store_name(path) + ".";
        for (int n = 1;; ++n) {
            std::string b = base + std::to_string(n);
            if (access((b + ".done").c_str(), F_OK) != 0) break;
            out.push_back({slurp(b + ".body"), slurp(b + ".headers"), slurp(b + ".payload"), slurp(b + ".decoded")});
        }
        return out;
    }
    void stop() { stop_child(pid, dir); }
    std::string log() const {
        // Each line starts with the request's arrival in microseconds: order by it, drop it.
        std::string text = slurp(dir + "/requests.log");
        std::vector<std::pair<unsigned long long, std::string>> lines;
        for (size_t at = 0; at < text.size();) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(at, end - at);
            at = end + 1;
            size_t blank = line.find(' ');
            if (blank == std::string::npos) continue;  // a line still being written
            lines.emplace_back(std::strtoull(line.c_str(), nullptr, 10), line.substr(blank + 1));
        }
        std::stable_sort(lines.begin(), lines.end(),
                         [](const auto &a, const auto &b) { return a.first < b.first; });
        std::string out;
        for (const auto &l : lines) out += l.second + "\n";
        return out;
    }
    // The log lines of requests whose URI starts with prefix; the server writes a line once
    // the response is out, so this waits up to a second for one.
    std::vector<std::string> lines_for(const std::string &uri) const {
        std::vector<std::string> out;
        for (int i = 0; i < 20 && out.empty(); ++i) {
            if (i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            out = scan(uri);
        }
        // A request answered after a challenge is logged a moment after the challenge: wait
        // until a rescan finds no more lines.
        for (int i = 0; i < 10 && !out.empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            std::vector<std::string> again = scan(uri);
            if (again.size() == out.size()) break;
            out = std::move(again);
        }
        return out;
    }
    std::vector<std::string> scan(const std::string &uri) const {
        std::vector<std::string> out;
        std::string text = log();
        size_t at = 0;
        while (at < text.size()) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(at, end - at);
            size_t blank = line.find(' ');
            if (blank != std::string::npos && line.compare(blank + 1, uri.size(), uri) == 0) out.push_back(line);
            at = end + 1;
        }
        return out;
    }
    std::string ca_file() const { return dir + "/ca.pem"; }
    // The statistics service of service.cgi: the bodies POSTed to vqstats/ and to its
    // Digest-protected twin STATS_PROTECTED_PATH, plain ones first, oldest first; the answer is
    // "Thank You!" unless set_stats_answer chose another body.
    static constexpr const char *STATS_PROTECTED_PATH = "/protected/vqstats";
    std::vector<std::string> stats_posts() const {
        std::vector<std::string> out;
        for (const char *path : {"vqstats", "protected/vqstats"})
            for (const Stored &s : stored(path)) out.push_back(s.body);
        return out;
    }
    void clear_stats_posts() const {
        run("rm -f '" + dir + "/store/'" + store_name("vqstats") + ".* '" + dir + "/store/'" +
            store_name("protected/vqstats") + ".*");
    }
    void set_stats_answer(const std::string &body) const { answer("vqstats", body); }
    void reset_stats_answer() const {
        run("rm -f '" + dir + "/answers/" + store_name("vqstats") + "' '" + dir + "/answers/" +
            store_name("vqstats") + ".status'");
    }

    std::string dir;
    uint16_t plain = 0, tls = 0, proxy = 0, tls_revoked = 0, tls_chacha = 0, tls_foreign = 0;
    std::chrono::steady_clock::time_point pki_made;
    pid_t pid = -1;

    // The tracking service's rule files are served from here, under /sigtrack/files.
    std::string tracking_dir() const { return dir + "/htdocs/sigtrack"; }

  private:
    // A localhost certificate (RSA: the client's cipher lists are ECDHE-RSA) signed by ca.
    bool host_cert(const std::string &name, const std::string &ca) {
        const std::string d = "'" + dir + "'";
        return run("openssl req -newkey rsa:2048 -nodes -subj '/CN=localhost' -keyout " + d + "/" + name +
                   ".key -out " + d + "/" + name + ".csr") &&
               run("openssl x509 -req -in " + d + "/" + name + ".csr -CA " + d + "/" + ca + ".pem -CAkey " + d + "/" +
                   ca + ".key -CAcreateserial -days 2 -extfile " + d + "/san.ext -out " + d + "/" + name + ".pem") &&
               chmod((dir + "/" + name + ".key").c_str(), 0644) == 0;
    }
    bool make_pki() {
        const std::string d = "'" + dir + "'";
        const std::string ca = "openssl ca -config " + d + "/ca.cnf -cert " + d + "/ca.pem -keyfile " + d + "/ca.key ";
        write_file(dir + "/ca.cnf", "[ca]\ndefault_ca = tca\n[tca]\ndatabase = " + dir + "/index.txt\ncrlnumber = " +
                                        dir + "/crlnumber\ndefault_md = sha256\ndefault_crl_days = 2\n");
        write_file(dir + "/index.txt", "");
        write_file(dir + "/crlnumber", "01\n");
        write_file(dir + "/crl_corrupt.pem", "-----BEGIN X509 CRL-----\nbm90IGEgQ1JM\n-----END X509 CRL-----\n");
        bool ok = run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=Velquin Root' -keyout " + d +
                      "/ca.key -out " + d + "/ca.pem -addext basicConstraints=critical,CA:TRUE "
                      "-addext crlDistributionPoints=URI:https://localhost/vq_crl.pem") &&
                  run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=Other Root' -keyout " + d +
                      "/foreign_ca.key -out " + d + "/foreign_ca.pem -addext basicConstraints=critical,CA:TRUE") &&
                  run("printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > " + d + "/san.ext") &&
                  host_cert("server", "ca") && host_cert("revoked", "ca") && host_cert("foreign", "foreign_ca") &&
                  run(ca + "-gencrl -out " + d + "/crl_valid.pem") && run(ca + "-revoke " + d + "/revoked.pem") &&
                  run(ca + "-gencrl -out " + d + "/crl_revoked.pem") &&
                  run(ca + "-gencrl -crlsec 1 -out " + d + "/crl_expired.pem");
        pki_made = std::chrono::steady_clock::now();
        return ok;
    }
    static std::string store_name(const std::string &path) {
        std::string name;
        for (char ch : path)
            if (ch != '/' || (!name.empty() && name.back() != '_')) name += ch == '/' ? '_' : ch;
        while (!name.empty() && name.back() == '_') name.pop_back();
        return name;
    }
    static std::string service_script() {
        return R"(#!/usr/bin/python3
import email.parser, os, sys, urllib.parse
root = os.environ["SERVICE_DIR"]
path = os.environ.get("REQUEST_URI", "/").split("?")[0]
name = "_".join(p for p in path.split("/") if p)
defaults = {"vqstats": "Thank You!", "sigtrack_report": "0", "sigtrack_ipstats": "0"}
body = sys.stdin.buffer.read(int(os.environ.get("CONTENT_LENGTH") or 0))
n = 1
while os.path.exists(os.path.join(root, "store", "%s.%d.done" % (name, n))):
    n += 1
base = os.path.join(root, "store", "%s.%d" % (name, n))
kind = os.environ.get("CONTENT_TYPE", "")
if kind.startswith("multipart/"):
    msg = email.parser.BytesParser().parsebytes(b"Content-Type: " + kind.encode() + b"\r\n\r\n" + body)
    for part in msg.get_payload():
        field = part.get_param("name", header="content-disposition")
        if field in ("headers", "payload"):
            with open(base + "." + field, "wb") as f:
                f.write(part.get_payload(decode=True) or b"")
else:
    with open(base + ".body", "wb") as f:
        f.write(body)
    if name.endswith("sigtrack_update"):
        # The settings request is escaped as one text: kept decoded once as well.
        with open(base + ".decoded", "wb") as f:
            f.write(urllib.parse.unquote_to_bytes(body.decode("latin-1")))
open(base + ".done", "w").close()
def read(p, default):
    try:
        with open(p, "rb") as f:
            return f.read()
    except OSError:
        return default
key = name[len("protected_"):] if name.startswith("protected_") else name
# A protected twin answers as its plain path unless it has an answer of its own.
chosen = name if os.path.exists(os.path.join(root, "answers", name)) else key
answer = read(os.path.join(root, "answers", chosen), defaults.get(key, "").encode())
status = read(os.path.join(root, "answers", chosen + ".status"), b"").strip()
headers = b""
chosen = os.path.join(root, "chosen") + path
if os.path.exists(chosen + ".status"):
    answer = read(chosen, b"")
    status = read(chosen + ".status", b"").strip()
    headers = b"".join(line + b"\r\n" for line in read(chosen + ".headers", b"").splitlines() if line)
out = sys.stdout.buffer
out.write(headers)
if status:
    out.write(b"Status: " + status + b"\r\n")
out.write(b"Content-Type: text/plain\r\n\r\n" + answer)
)";
    }
    std::string rules(uint16_t redirect_port, const char *scheme) const {
        return "RewriteEngine On\n"
               "RewriteCond \"" + dir + "/chosen%{REQUEST_URI}.status\" -f\n"
               "RewriteRule ^ \"" + dir + "/service.cgi\" [H=cgi-script,L]\n"
               "RewriteRule ^/status/401$ - [R=401,L]\n"
               "RewriteRule ^/status/403$ - [F,L]\n"
               "RewriteRule ^/status/404$ - [R=404,L]\n"
               "RewriteRule ^/status/410$ - [G,L]\n"
               "RewriteRule ^/status/503$ - [R=503,L]\n"
               "RewriteRule ^/retry/ - [R=503,L]\n"
               "RewriteRule ^/redirect$ " + std::string(scheme) + "://127.0.0.1:" + std::to_string(redirect_port) +
               "/files/hello.txt [R=302,L]\n";
    }
    std::string config() const {
        std::string c;
        for (const char *m : {"mpm_event", "authz_core", "authn_core", "authn_file", "auth_basic", "auth_digest",
                              "authz_user", "alias", "headers", "rewrite", "ssl", "proxy", "proxy_connect",
                              "proxy_http", "cgid", "mime", "ratelimit", "env"})
            c += "LoadModule " + std::string(m) + "_module " + kModules + "/mod_" + m + ".so\n";
        c += "ServerRoot \"" + dir + "\"\nServerName localhost\nPidFile \"" + dir + "/httpd.pid\"\n";
        c += "ErrorLog \"" + dir + "/error.log\"\nLogLevel warn\nScriptSock \"" + dir + "/cgid.sock\"\nTypesConfig /dev/null\n";
        c += "User www-data\nGroup www-data\nMutex file:" + dir + " default\n";
        c += "LogFormat \"%{begin:usec}t %m %U%q %>s \\\"%{User-Agent}i\\\" \\\"%{Range}i\\\" \\\"%{Cache-Control}i\\\" "
             "\\\"%{Pragma}i\\\" \\\"%{Expect}i\\\" \\\"%{Authorization}i\\\" \\\"%{Accept-Encoding}i\\\"\" req\n";
        c += "CustomLog \"" + dir + "/requests.log\" req\n";
        c += "Listen 127.0.0.1:" + std::to_string(plain) + "\nListen 127.0.0.1:" + std::to_string(tls) +
             "\nListen 127.0.0.1:" + std::to_string(proxy) + "\n";
        for (uint16_t p : {tls_revoked, tls_chacha, tls_foreign}) c += "Listen 127.0.0.1:" + std::to_string(p) + "\n";
        c += "DocumentRoot \"" + dir + "/htdocs\"\n";
        c += "<Directory \"" + dir + "/htdocs\">\n  Require all granted\n  Options +ExecCGI\n"
             "  AddHandler cgi-script .cgi\n</Directory>\n";
        c += "<Location /status/503>\n  Header always set Retry-After 120\n</Location>\n";
        for (const char *r : {"120", "0", "4000"})
            c += "<Location /retry/" + std::string(r) + ">\n  Header always set Retry-After " + r + "\n</Location>\n";
        c += "<Location /retry/date>\n  Header always set Retry-After \"Wed, 21 Oct 2037 07:28:00 GMT\"\n</Location>\n";
        c += "<Location /retry/lower>\n  Header always set retry-after 120\n</Location>\n";
        c += "<Directory \"" + dir + "/htdocs/hs1\">\n  <If \"-f '%{REQUEST_FILENAME}.encoded'\">\n"
             "    Header always set X-VQ-Content-Encoded 1\n  </If>\n"
             "  <If \"-f '%{REQUEST_FILENAME}.slow'\">\n    SetOutputFilter RATE_LIMIT\n    SetEnv rate-limit 4\n"
             "  </If>\n</Directory>\n";
        c += "<LocationMatch \"^/hs1/.*/cksum/\">\n  AuthType Digest\n  AuthName tarvik\n  AuthDigestProvider file\n"
             "  AuthUserFile \"" + dir + "/digest.pw\"\n  Require valid-user\n</LocationMatch>\n";
        c += "SetEnv SERVICE_DIR \"" + dir + "\"\n";
        c += "ScriptAliasMatch \"^/(protected/)?(vqstats|sigtrack/update|sigtrack/report|sigtrack/ipstats)/?$\" \"" +
             dir + "/service.cgi\"\n";
        c += "<Directory \"" + dir + "\">\n  <Files service.cgi>\n    Require all granted\n    Options +ExecCGI\n"
             "  </Files>\n</Directory>\n";
        c += "<Location /protected>\n  AuthType Digest\n  AuthName tarvik\n  AuthDigestProvider file\n"
             "  AuthUserFile \"" + dir + "/digest.pw\"\n  Require valid-user\n</Location>\n";
        c += "<Location /digest>\n  AuthType Digest\n  AuthName tarvik\n  AuthDigestProvider file\n"
             "  AuthUserFile \"" + dir + "/digest.pw\"\n  Require valid-user\n</Location>\n";
        c += "Alias /digest \"" + dir + "/htdocs/files\"\n";
        c += "Alias /slow \"" + dir + "/htdocs/files\"\n";
        c += "<Location /slow>\n  SetOutputFilter RATE_LIMIT\n  SetEnv rate-limit 4\n</Location>\n";
        c += "<VirtualHost 127.0.0.1:" + std::to_string(plain) + ">\n" + rules(plain, "http") + "</VirtualHost>\n";
        c += "<VirtualHost 127.0.0.1:" + std::to_string(tls) + ">\n  SSLEngine on\n  SSLCertificateFile \"" + dir +
             "/server.pem\"\n  SSLCertificateKeyFile \"" + dir + "/server.key\"\n" + rules(plain, "http") +
             "</VirtualHost>\n";
        auto tls_host = [&](uint16_t port, const std::string &name, const std::string &extra) {
            c += "<VirtualHost 127.0.0.1:" + std::to_string(port) + ">\n  SSLEngine on\n  SSLCertificateFile \"" + dir +
                 "/" + name + ".pem\"\n  SSLCertificateKeyFile \"" + dir + "/" + name + ".key\"\n" + extra +
                 "</VirtualHost>\n";
        };
        tls_host(tls_revoked, "revoked", "");
        tls_host(tls_chacha, "server",
                 "  SSLProtocol -all +TLSv1.3\n  SSLCipherSuite TLSv1.3 TLS_CHACHA20_POLY1305_SHA256\n");
        tls_host(tls_foreign, "foreign", "");
        c += "<VirtualHost 127.0.0.1:" + std::to_string(proxy) + ">\n  ProxyRequests On\n  AllowCONNECT " +
             std::to_string(plain) + " " + std::to_string(tls) + "\n  <Proxy \"*\">\n    AuthType Basic\n"
             "    AuthName proxy\n    AuthBasicProvider file\n    AuthUserFile \"" + dir + "/basic.pw\"\n"
             "    Require valid-user\n  </Proxy>\n</VirtualHost>\n";
        return c;
    }
};

// The tracking service's static side: rule files under tracking_dir()/files (plain GETs of
// /sigtrack/files/NAME); report posts go to service.cgi (stored("sigtrack/report")).
inline bool tracking_report_script(const Server &server) {
    const std::string d = server.tracking_dir();
    mkdir(d.c_str(), 0755);
    mkdir((d + "/files").c_str(), 0755);
    struct stat st {};
    return stat((d + "/files").c_str(), &st) == 0;
}

// Squid on a free 127.0.0.1 port, as a forwarding proxy that takes only NTLM, checked by its
// fake authenticator (any user and password pass the handshake).
class Squid {
  public:
    bool start() {
        const char *helper = "/usr/lib/squid/ntlm_fake_auth";
        if (access("/usr/sbin/squid", X_OK) != 0 || access(helper, X_OK) != 0) return false;
        char tmpl[] = "/tmp/tarvik-squid-XXXXXX";
        if (!mkdtemp(tmpl)) return false;
        dir = tmpl;
        chmod(dir.c_str(), 0777);
        port = free_port();
        write_file(dir + "/squid.conf",
                   "http_port 127.0.0.1:" + std::to_string(port) + "\npid_filename " + dir + "/squid.pid\ncache_log " +
                       dir + "/cache.log\naccess_log stdio:" + dir + "/access.log\ncache deny all\ncache_mem 8 MB\n" +
                       "coredump_dir " + dir + "\nshutdown_lifetime 0 seconds\npinger_enable off\n" + "auth_param ntlm program " +
                       helper + "\nauth_param ntlm children 2\nacl authed proxy_auth REQUIRED\n" +
                       "http_access allow authed\nhttp_access deny all\n");
        pid = fork();
        if (pid == 0) {
            execl("/usr/sbin/squid", "squid", "-N", "-f", (dir + "/squid.conf").c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        return wait_for({port});
    }
    void stop() { stop_child(pid, dir); }
    std::string dir;
    uint16_t port = 0;
    pid_t pid = -1;
};

// A test fixture with one server for its whole suite: server_ is null outside the suite, and
// available_ is false when the server could not start.
template <class Base>
class SuiteServer : public Base {
  protected:
    static void SetUpTestSuite() {
        server_ = new Server;
        available_ = server_->start();
    }
    static void TearDownTestSuite() {
        server_->stop();
        delete server_;
        server_ = nullptr;
    }
    static inline Server *server_ = nullptr;
    static inline bool available_ = false;
};

}  // namespace stand_in
