#pragma once
// The stand-in server of the network tests: Apache on free 127.0.0.1 ports, started as a child
// of the test program from a configuration written into a temporary directory, with a
// test-time PKI made by the openssl command (no key is committed).
// - Plain port: static files under /files (byte ranges) and under /slow (4 KiB/s), per-path
//   statuses under /status
//   (401, 403, 404, 410, 503 with Retry-After), /redirect (302 to the plain /files/hello.txt),
//   /digest (Digest "tarvik", user joe, password pw), /post.cgi (echoes a POST body).
// - TLS port: the same tree; its /redirect goes to plain http.
// - Proxy port: CONNECT and plain forwarding with Basic proxy authentication (joe:secret).
// - requests.log: one line per request: method, URI, status, then the quoted User-Agent,
//   Range, Cache-Control, Pragma, Expect, Authorization and Accept-Encoding headers.
// - Nothing listens beyond loopback. available() is false (with skip_text()) when apache2 or
//   one of its modules is missing.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace stand_in {

inline const char *skip_text() {
    return "apache2 (or squid) is not installed: scripts/install-deps installs it";
}

inline uint16_t free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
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

// A listening loopback socket that never accepts or answers: connections to it complete in the
// kernel, and nothing ever arrives on them.
struct Silent {
    int fd = -1;
    uint16_t port = 0;
    Silent() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(fd, 8);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Silent() { close(fd); }
    Silent(const Silent &) = delete;
    Silent &operator=(const Silent &) = delete;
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
        // Digest "tarvik" joe:pw; proxy Basic joe:secret.
        if (!run("printf 'joe:tarvik:%s\\n' $(printf 'joe:tarvik:pw' | md5sum | cut -d' ' -f1) > '" + dir +
                 "/digest.pw'"))
            return false;
        if (!run("printf 'joe:%s\\n' $(openssl passwd -apr1 secret) > '" + dir + "/basic.pw'")) return false;
        chmod((dir + "/digest.pw").c_str(), 0644);
        chmod((dir + "/basic.pw").c_str(), 0644);
        plain = free_port();
        tls = free_port();
        proxy = free_port();
        write_file(dir + "/httpd.conf", config());
        pid = fork();
        if (pid == 0) {
            execl("/usr/sbin/apache2", "apache2", "-f", (dir + "/httpd.conf").c_str(), "-DFOREGROUND",
                  static_cast<char *>(nullptr));
            _exit(127);
        }
        return wait_for({plain, tls, proxy});
    }
    void stop() { stop_child(pid, dir); }
    std::string log() const { return slurp(dir + "/requests.log"); }
    // The log lines of requests whose URI starts with prefix; the server writes a line once
    // the response is out, so this waits up to a second for one.
    std::vector<std::string> lines_for(const std::string &uri) const {
        std::vector<std::string> out;
        for (int i = 0; i < 20 && out.empty(); ++i) {
            if (i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            out = scan(uri);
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

    std::string dir;
    uint16_t plain = 0, tls = 0, proxy = 0;
    pid_t pid = -1;

    // The tracking service: static rule files under /sigtrack/files and the report script at
    // /sigtrack/report (tracking_report_script writes it).
    std::string tracking_dir() const { return dir + "/htdocs/sigtrack"; }

  private:
    std::string tracking_config() const {
        return "<Directory \"" + dir + "/htdocs/sigtrack\">\n  <Files \"report\">\n    SetHandler cgi-script\n"
               "  </Files>\n</Directory>\n";
    }
    bool make_pki() {
        const std::string d = "'" + dir + "'";
        return run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=Velquin Root' -keyout " + d +
                   "/ca.key -out " + d + "/ca.pem -addext basicConstraints=critical,CA:TRUE") &&
               run("openssl req -newkey rsa:2048 -nodes -subj '/CN=localhost' -keyout " + d + "/server.key -out " + d +
                   "/server.csr") &&
               run("printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > " + d + "/san.ext") &&
               run("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
                   "/ca.key -CAcreateserial -days 2 -extfile " + d + "/san.ext -out " + d + "/server.pem") &&
               chmod((dir + "/server.key").c_str(), 0644) == 0;
    }
    std::string rules(uint16_t redirect_port, const char *scheme) const {
        return "RewriteEngine On\n"
               "RewriteRule ^/status/401$ - [R=401,L]\n"
               "RewriteRule ^/status/403$ - [F,L]\n"
               "RewriteRule ^/status/404$ - [R=404,L]\n"
               "RewriteRule ^/status/410$ - [G,L]\n"
               "RewriteRule ^/status/503$ - [R=503,L]\n"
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
        c += "LogFormat \"%m %U%q %>s \\\"%{User-Agent}i\\\" \\\"%{Range}i\\\" \\\"%{Cache-Control}i\\\" "
             "\\\"%{Pragma}i\\\" \\\"%{Expect}i\\\" \\\"%{Authorization}i\\\" \\\"%{Accept-Encoding}i\\\"\" req\n";
        c += "CustomLog \"" + dir + "/requests.log\" req\n";
        c += "Listen 127.0.0.1:" + std::to_string(plain) + "\nListen 127.0.0.1:" + std::to_string(tls) +
             "\nListen 127.0.0.1:" + std::to_string(proxy) + "\n";
        c += "DocumentRoot \"" + dir + "/htdocs\"\n";
        c += "<Directory \"" + dir + "/htdocs\">\n  Require all granted\n  Options +ExecCGI\n"
             "  AddHandler cgi-script .cgi\n</Directory>\n";
        c += tracking_config();
        c += "<Location /status/503>\n  Header always set Retry-After 120\n</Location>\n";
        c += "<Location /digest>\n  AuthType Digest\n  AuthName tarvik\n  AuthDigestProvider file\n"
             "  AuthUserFile \"" + dir + "/digest.pw\"\n  Require valid-user\n</Location>\n";
        c += "Alias /digest \"" + dir + "/htdocs/files\"\n";
        c += "Alias /slow \"" + dir + "/htdocs/files\"\n";
        c += "<Location /slow>\n  SetOutputFilter RATE_LIMIT\n  SetEnv rate-limit 4\n</Location>\n";
        c += "<VirtualHost 127.0.0.1:" + std::to_string(plain) + ">\n" + rules(plain, "http") + "</VirtualHost>\n";
        c += "<VirtualHost 127.0.0.1:" + std::to_string(tls) + ">\n  SSLEngine on\n  SSLCertificateFile \"" + dir +
             "/server.pem\"\n  SSLCertificateKeyFile \"" + dir + "/server.key\"\n" + rules(plain, "http") +
             "</VirtualHost>\n";
        c += "<VirtualHost 127.0.0.1:" + std::to_string(proxy) + ">\n  ProxyRequests On\n  AllowCONNECT " +
             std::to_string(plain) + " " + std::to_string(tls) + "\n  <Proxy \"*\">\n    AuthType Basic\n"
             "    AuthName proxy\n    AuthBasicProvider file\n    AuthUserFile \"" + dir + "/basic.pw\"\n"
             "    Require valid-user\n  </Proxy>\n</VirtualHost>\n";
        return c;
    }
};

// The tracking report script: each POST is kept as posts/N.body (N from 1) with its content
// type in posts/N.type, and answered with the text of the file "answer" in the tracking
// directory ("status 503" answers HTTP 503). Nothing is answered while "answer" is missing.
inline bool tracking_report_script(const Server &server) {
    const std::string d = server.tracking_dir();
    mkdir(d.c_str(), 0755);
    mkdir((d + "/files").c_str(), 0755);
    mkdir((d + "/posts").c_str(), 0777);
    chmod((d + "/posts").c_str(), 0777);
    write_file(d + "/report",
               "#!/usr/bin/python3\nimport os, sys\nd = '" + d + "'\n"
               "body = sys.stdin.buffer.read()\nn = len(os.listdir(d + '/posts')) // 2 + 1\n"
               "open('%s/posts/%d.type' % (d, n), 'w').write(os.environ.get('CONTENT_TYPE', ''))\n"
               "open('%s/posts/%d.body' % (d, n), 'wb').write(body)\n"
               "try:\n    answer = open(d + '/answer').read()\nexcept OSError:\n    answer = ''\n"
               "if answer.startswith('status '):\n"
               "    sys.stdout.write('Status: %s\\r\\nContent-Type: text/plain\\r\\n\\r\\n' % answer[7:])\n"
               "else:\n    sys.stdout.write('Content-Type: text/plain\\r\\n\\r\\n' + answer)\n",
               0755);
    return access((d + "/report").c_str(), X_OK) == 0;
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

}  // namespace stand_in
