// The networking module, connections, name resolution, the installation id and the pid file.
#include "net/net_module.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "config/cfg_local_address.h"
#include "config/cfg_parse.h"
#include "config/cfg_pin.h"
#include "foundation/platform/vq_sys_info.h"
#include "foundation/vq_clock.h"
#include "foundation/vq_random.h"
#include "foundation/vq_safestr.h"
#include "foundation/vq_sha1.h"
#include "foundation/vq_strbuf.h"
#include "foundation/vq_textproc.h"
#include "foundation/vq_wsaerr.h"
#include "host/host_log.h"
#include "scoring/scoring_services.h"

namespace {

// Facility for most messages here. The pid file functions log under "INIT" and "SHUTDOWN" instead,
// and a failed install id creation logs once under each of "INIT" and this one.
constexpr const char *kFacility = "MICROUPDATE";
// Codes handed to log_message. They tell apart cases that share a text: a missing cache path has
// one code at start and another at shutdown, and make_one takes its code from the caller.
constexpr int kCodeSocketsStart = 2305;
constexpr int kCodeSocketsStop = 2308;
constexpr int kCodeFqdnConnect = 2266;
constexpr int kCodeFqdnSockname = 2265;
constexpr int kCodeFqdnLookup = 2264;
constexpr int kCodeNoCachePath = 2312;
constexpr int kCodeStaleRemove = 2313;
constexpr int kCodePidCreate = 2314;
constexpr int kCodeNoCachePathShutdown = 2315;
constexpr int kCodePidRemove = 2316;
constexpr int kCodePidMissing = 2317;
constexpr int kCodeIdCreate = 2318;
constexpr int kCodeIdMigrated = 2319;
constexpr int kCodeIdWrite = 2320;
constexpr int kCodeIdRead = 2321;
constexpr int kCodeIdPath = 2322;
constexpr int kCodeIdBase64 = 2323;
constexpr int kCodeMkdir = 2324;
constexpr int kCodeMkdirWhole = 2326;
constexpr size_t kPathMax = 4096;
constexpr size_t kHostMax = 1025;
constexpr const char *kInstallIdFile = "install_id.cfg";
constexpr const char *kPidFile = "tarvik.pid";
// Characters in the finished id without the terminator, so a caller's buffer needs at least 17
// bytes.
constexpr size_t kInstallIdLength = 16;

// The one module behind every pointer returned here. Its stop flag is guarded by stop_lock, while
// random_lock guards both the generator state and local_name.
net_module g_module;
// Starts not yet matched by a stop; read and changed only under g_start_lock.
int g_references = 0;
vq_mutex g_start_lock;
vq_once g_once = VQ_ONCE_INIT;
// Null means system_resolve.
std::atomic<net_resolver_fn> g_resolver{nullptr};
std::atomic<int> g_clean_shutdown{1};

// Runs through g_once, so the locks are set up a single time even when several threads make their
// first call together.
bool make_locks(void *) {
    vq_mutex_init(&g_start_lock);
    vq_mutex_init(&g_module.stop_lock);
    vq_mutex_init(&g_module.random_lock);
    return true;
}

// Called first by the functions that lock g_start_lock or g_module directly. Functions that take a
// module pointer rely on net_subsystem_start or net_module_current having run this before handing
// the pointer out.
void ensure_locks() {
    if (!vq_once_run(&g_once, make_locks, nullptr)) abort();
}

// Keeps a null pointer away from %s and makes an empty setting visible in messages.
const char *shown(const char *text) {
    return !text ? "<null>" : (*text ? text : "<empty>");
}

// Seconds a wait may last, used as a count of one-second polls. Without a configuration it is 0,
// and wait_events then reports "timed out" without polling at all.
uint32_t timeout_steps() {
    const cfg_table_t *config = cfg_current();
    return config ? config->mu_timeout : 0;
}

// Only the value 2 selects IPv6; any other value, or no configuration, means IPv4. Both families
// are never asked for at once, so system_resolve fails for a name that has addresses only in the
// other one.
int address_family() {
    const cfg_table_t *config = cfg_current();
    return config && config->ip_resolve == 2 ? AF_INET6 : AF_INET;
}

char separator() {
    const cfg_table_t *config = cfg_current();
    return config && config->separator ? config->separator : '/';
}

// connect, bind and getnameinfo want the length of the concrete address type, not of the storage.
// Anything that is not AF_INET6 is taken as IPv4.
socklen_t address_length(const sockaddr_storage *a) {
    return a->ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// The port sits in a different structure for each family and is stored in network byte order.
void set_port(sockaddr_storage *a, uint16_t port) {
    if (a->ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6 *>(a)->sin6_port = htons(port);
    else
        reinterpret_cast<sockaddr_in *>(a)->sin_port = htons(port);
}

// NI_NUMERICHOST formats the address without a name lookup, so this can be used in error paths
// without waiting on DNS.
void numeric_address(const sockaddr_storage *a, char *out, size_t size) {
    if (getnameinfo(reinterpret_cast<const sockaddr *>(a), address_length(a), out, static_cast<socklen_t>(size),
                    nullptr, 0, NI_NUMERICHOST) != 0)
        vq_strlcpy(out, size, "unknown");
}

// Returns 0 or the getaddrinfo code, and takes the first address of the list only. No service is
// passed, so the port stays unset until net_connect calls set_port.
int system_resolve(const char *host, int family, sockaddr_storage *out) {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *result = nullptr;
    int rc = getaddrinfo(host, nullptr, &hints, &result);
    if (rc != 0) return rc;
    if (!result) return EAI_NONAME;
    // The copy is bounded by the storage, and the bytes after a shorter address stay zero from the
    // memset.
    size_t n = result->ai_addrlen < sizeof *out ? result->ai_addrlen : sizeof *out;
    memset(out, 0, sizeof *out);
    memcpy(out, result->ai_addr, n);
    freeaddrinfo(result);
    return 0;
}

// The step loop of the waits: poll for the events one second at a time, at most "micro-update
// timeout" times, ending early on the stop flag.
int wait_events(net_module *module, int socket, short events, char *error, size_t error_size) {
    uint32_t steps = timeout_steps();
    // Returns 0 when poll reports something, 1 on a stop request and -1 with a text otherwise.
    // With a timeout of 30 there are up to 30 polls of 1000 ms, and since the flag is read before
    // each one, a stop is noticed after about a second at most.
    for (uint32_t i = 0; i < steps; ++i) {
        if (net_stop_requested(module)) return 1;
        pollfd p{socket, events, 0};
        int rc = poll(&p, 1, 1000);
        // poll also returns a positive count for POLLERR or POLLHUP, which were not asked for. A 0
        // from here therefore means "something happened", not "the socket works".
        if (rc > 0) return 0;
        // An interrupted poll is not an error, but it uses up a step, so frequent signals shorten
        // the total wait.
        if (rc < 0 && errno != EINTR) {
            net_error_text(error, error_size);
            return -1;
        }
    }
    vq_snprintf(error, error_size, "timed out");
    return -1;
}

// The path of name inside the directory text; false when it does not fit or there is none.
bool file_in(const char *dir, const char *name, char *out, size_t size) {
    // vq_snprintf gives 0 when the whole text fitted, so a path that would be cut is refused
    // rather than used.
    return dir && *dir && vq_snprintf(out, size, "%s%c%s", dir, separator(), name) == 0;
}

// Accepts a leading '/' or a drive letter with a colon, as in "C:". path[0] is tested before
// path[1] is read, so an empty string is not read past its terminator.
bool is_absolute(const char *path) {
    return path[0] == '/' || (path[0] && path[1] == ':' &&
                              ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')));
}

bool make_one(const char *dir, int code) {
    struct stat st {};
    if (stat(dir, &st) == 0 && S_ISDIR(st.st_mode)) return true;
    // EEXIST counts as success because another process may create the directory between the stat
    // and the mkdir.
    if (mkdir(dir, 0755) == 0 || errno == EEXIST) return true;
    log_message(HOST_LOG_WARNING, kFacility, code,
                "Can not create directory %s (Error %d). Expect errors saving micro-update files.", dir, errno);
    return false;
}

}  // namespace

// The release store pairs with the acquire load in net_resolve_host. Passing null brings
// system_resolve back.
void net_set_resolver(net_resolver_fn resolver) {
    g_resolver.store(resolver, std::memory_order_release);
}

// Only the first reference sets the module up; later calls just count and return the same pointer.
// Each start needs its own net_subsystem_stop.
net_module *net_subsystem_start(const char *) {
    ensure_locks();
    vq_mutex_lock(&g_start_lock);
    if (g_references++ == 0) {
        int rc = vq_sys_sockets_start();
        // A failed socket start is only logged. The caller still gets the module and still holds a
        // reference.
        if (rc != 0)
            log_message(HOST_LOG_ERR, kFacility, kCodeSocketsStart,
                        "Can not start networking subsystem (%s), expect network operations to fail",
                        vq_wsa_strerror(rc));
        const cfg_table_t *config = cfg_current();
        // The plain port is copied once here, so a changed mu_port takes effect only after the
        // last stop and a new start. net_connect reads the https and proxy ports from the
        // configuration on each call.
        g_module.port = static_cast<uint16_t>(config ? config->mu_port : 0);
        vq_mutex_lock(&g_module.stop_lock);
        // Clears a stop request left over from an earlier run, which would otherwise end every
        // wait at once.
        g_module.stop = 0;
        vq_mutex_unlock(&g_module.stop_lock);
        vq_mutex_lock(&g_module.random_lock);
        vq_rand48_seed(g_module.random, vq_clock_now(), vq_sys_process_id());
        // Forgets the cached host name so that net_local_fqdn determines it again in this run.
        free(g_module.local_name);
        g_module.local_name = nullptr;
        vq_mutex_unlock(&g_module.random_lock);
    }
    vq_mutex_unlock(&g_start_lock);
    return &g_module;
}

void net_subsystem_stop() {
    ensure_locks();
    vq_mutex_lock(&g_start_lock);
    // A stop without a matching start is ignored, so the count cannot go below zero. g_module is
    // static and its locks stay initialised, ready for another start.
    if (g_references > 0 && --g_references == 0) {
        vq_mutex_lock(&g_module.random_lock);
        free(g_module.local_name);
        g_module.local_name = nullptr;
        vq_mutex_unlock(&g_module.random_lock);
        int rc = vq_sys_sockets_stop();
        if (rc != 0)
            log_message(HOST_LOG_ERR, kFacility, kCodeSocketsStop, "Could not shut down networking subsystem (%s).",
                        vq_wsa_strerror(rc));
    }
    vq_mutex_unlock(&g_start_lock);
}

int net_module_references() {
    ensure_locks();
    vq_mutex_lock(&g_start_lock);
    int n = g_references;
    vq_mutex_unlock(&g_start_lock);
    return n;
}

// The answer is a snapshot: another thread may drop the last reference right after it. The pointer
// itself stays valid, as the module is never freed.
net_module *net_module_current() {
    return net_module_references() > 0 ? &g_module : nullptr;
}

// Drawing a number advances the shared generator state, so it happens under random_lock, the same
// lock that net_random_u31 takes.
double net_random() {
    ensure_locks();
    vq_mutex_lock(&g_module.random_lock);
    double r = vq_rand48_double(g_module.random);
    vq_mutex_unlock(&g_module.random_lock);
    return r;
}

int32_t net_random_u31() {
    ensure_locks();
    vq_mutex_lock(&g_module.random_lock);
    int32_t r = vq_rand48_u31(g_module.random);
    vq_mutex_unlock(&g_module.random_lock);
    return r;
}

// Wakes nobody directly; a running wait sees the flag at its next step. The flag stays set until a
// start that finds no references clears it.
void net_request_stop(net_module *module) {
    if (!module) return;
    vq_mutex_lock(&module->stop_lock);
    module->stop = 1;
    vq_mutex_unlock(&module->stop_lock);
}

// A null module counts as not stopped, so waits made without one run until an event, an error or
// the timeout.
bool net_stop_requested(net_module *module) {
    if (!module) return false;
    vq_mutex_lock(&module->stop_lock);
    bool stop = module->stop != 0;
    vq_mutex_unlock(&module->stop_lock);
    return stop;
}

// Returns what wait_events returns. The events are polled together, and the result does not tell
// which of them occurred.
int net_wait_socket(net_module *module, int socket, bool read, bool write, bool except, char *error,
                    size_t error_size) {
    short events = static_cast<short>((read ? POLLIN : 0) | (write ? POLLOUT : 0) | (except ? POLLPRI : 0));
    return wait_events(module, socket, events, error, error_size);
}

// Returns 0 when connected, 1 on a stop request and -1 with a text. The socket must already be
// non-blocking, otherwise connect itself blocks and neither the timeout nor the stop flag applies.
int net_connect_wait(net_module *module, int socket, const sockaddr_storage *address, char *error,
                     size_t error_size) {
    if (!address) {
        vq_snprintf(error, error_size, "no address");
        return -1;
    }
    if (connect(socket, reinterpret_cast<const sockaddr *>(address), address_length(address)) == 0) return 0;
    // EINPROGRESS is the normal answer of a non-blocking connect still under way; most other
    // values are final failures.
    if (errno != EINPROGRESS && errno != EWOULDBLOCK) {
        net_error_text(error, error_size);
        return -1;
    }
    int rc = wait_events(module, socket, POLLOUT, error, error_size);
    if (rc != 0) return rc;
    // Writable also when the connection failed: the socket's error tells.
    int so_error = 0;
    socklen_t len = sizeof so_error;
    // SO_ERROR yields the outcome of the finished connect and clears it. If the query itself
    // fails, its errno is reported as the connection error.
    if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) so_error = errno;
    if (so_error != 0) {
        vq_strerror_r(so_error, error, error_size);
        return -1;
    }
    return 0;
}

// Returns 0 or 1, with the resolver's own code in error. out is written only on success.
int net_resolve_host(const char *host, sockaddr_storage *out, int *error) {
    if (error) *error = 0;
    if (!host) {
        if (error) *error = EAI_NONAME;
        return 1;
    }
    char name[kHostMax];
    // A bracketed literal is reduced to its inside: "[::1]:80" becomes "::1", with n = 3. Text
    // before the '[' is dropped, and without a ']' everything after the '[' is used.
    const char *open = strchr(host, '[');
    if (open) {
        const char *close = strchr(open + 1, ']');
        size_t n = close ? static_cast<size_t>(close - open - 1) : strlen(open + 1);
        vq_strlncpy(name, sizeof name, open + 1, n);
    } else {
        vq_strlcpy(name, sizeof name, host);
    }
    sockaddr_storage address{};
    net_resolver_fn resolver = g_resolver.load(std::memory_order_acquire);
    int rc = (resolver ? resolver : system_resolve)(name, address_family(), &address);
    if (error) *error = rc;
    if (rc != 0) return 1;
    if (out) *out = address;
    return 0;
}

// Returns 0 with a connected socket, 1 when a stop was requested, and -1 with a text in error. A
// stop writes no text. The caller owns the socket, which stays non-blocking, and out_socket holds
// -1 on every other result.
int net_connect(net_module *module, int *out_socket, char *error, size_t error_size) {
    if (out_socket) *out_socket = -1;
    const cfg_table_t *config = cfg_current();
    const sockaddr_storage *bind_address = config ? config->local_address : nullptr;
    // The invalid address is a marker recognised by its pointer, so this test comes before the
    // address is read.
    if (bind_address == cfg_invalid_address()) {
        vq_snprintf(error, error_size, "Invalid local bind address specified at startup");
        return -1;
    }
    int family = bind_address ? bind_address->ss_family : address_family();
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    char text[512];
    if (fd < 0) {
        vq_snprintf(error, error_size, "Can not create socket--%s", net_error_text(text, sizeof text));
        return -1;
    }
    // The current flags are read first so that only O_NONBLOCK is added. net_connect_wait depends
    // on it for its timeout and stop checks.
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        vq_snprintf(error, error_size, "Could not make socket non-blocking");
        close(fd);
        return -1;
    }
    if (bind_address &&
        bind(fd, reinterpret_cast<const sockaddr *>(bind_address), address_length(bind_address)) != 0) {
        vq_snprintf(error, error_size, "Could not bind socket to %s (%s)", shown(config->local_address_text),
            net_error_text(text, sizeof text));
        close(fd);
        return -1;
    }
    // A proxy is used only when both host and port are set. This opens just the TCP connection; no
    // proxy request is sent here.
    bool proxy = config && config->http_proxy_host && config->http_proxy_port;
    const char *host = proxy ? config->http_proxy_host : (config ? config->mu_hostname : nullptr);
    // Three sources in order: the proxy's port, the https port when SSL is enabled, then the port
    // the module copied at start. With neither proxy nor SSL, a null module leaves port 0.
    int port = proxy ? config->http_proxy_port
                     : (config && config->enable_ssl ? static_cast<int>(config->https_port)
                                                     : (module ? module->port : 0));
    sockaddr_storage peer{};
    if (net_resolve_host(host, &peer, nullptr) != 0) {
        vq_snprintf(error, error_size, "Can not resolve %shostname %s", proxy ? "http proxy " : "", shown(host));
        close(fd);
        return -1;
    }
    log_message(HOST_LOG_DEBUG, kFacility, HOST_LOG_CODE_DEBUG, "Connecting to %s:%d", shown(host), port);
    // Has to follow the resolving, which fills the whole address and would overwrite a port set
    // earlier.
    set_port(&peer, static_cast<uint16_t>(port));
    // The reason goes into a local text first, so that it can be embedded in the longer message
    // with host, port and numeric address.
    int rc = net_connect_wait(module, fd, &peer, text, sizeof text);
    if (rc == 1) {
        close(fd);
        return 1;
    }
    if (rc != 0) {
        char numeric[INET6_ADDRSTRLEN + 1];
        numeric_address(&peer, numeric, sizeof numeric);
        vq_snprintf(error, error_size,
            proxy ? "Couldn't connect to http proxy host %s:%d (addr %s)--%s" : "Can not connect to host %s:%d (addr %s)--%s",
            shown(host), port, numeric, text);
        close(fd);
        return -1;
    }
    if (out_socket) *out_socket = fd;
    return 0;
}

// Tries the cached name, then gethostname, and asks the network only if that name has no dot and
// micro-updates are enabled. out gets an empty string when module is null.
void net_local_fqdn(net_module *module, char *out, size_t size) {
    if (!out || !size) return;
    out[0] = '\0';
    if (!module) return;
    vq_mutex_lock(&module->random_lock);
    if (module->local_name) {
        vq_strlcpy(out, size, module->local_name);
        vq_mutex_unlock(&module->random_lock);
        return;
    }
    // Released before the slow part: connecting can last as long as the configured timeout, and
    // net_random needs the same lock.
    vq_mutex_unlock(&module->random_lock);
    char name[kHostMax];
    if (gethostname(name, sizeof name) != 0) vq_strlcpy(name, sizeof name, "unknown");
    // gethostname need not terminate a name it had to cut.
    name[sizeof name - 1] = '\0';
    const cfg_table_t *config = cfg_current();
    bool updates = config && config->enable_micro_updates;
    bool any = updates || (config && (config->report_statistics || config->enable_fingerprint_tracking));
    // A name without a dot is not cached while all of these features are off, so a later call with
    // a changed configuration can still look for a better one.
    bool cache = strchr(name, '.') != nullptr || any;
    if (!strchr(name, '.') && updates) {
        // The name of the local end of a connection to the update service.
        char error[512];
        // The connection carries no data. It makes the system choose the local address used
        // towards the service, which getsockname then reports for the reverse lookup.
        int fd = -1;
        if (net_connect(module, &fd, error, sizeof error) != 0) {
            log_message(HOST_LOG_ERR, kFacility, kCodeFqdnConnect,
                        "Could not connect to micro-update host while attempting to determine local fully "
                        "qualified domain name (%s)",
                        error);
        } else {
            sockaddr_storage local{};
            socklen_t len = sizeof local;
            char text[256];
            if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &len) != 0) {
                log_message(HOST_LOG_ERR, kFacility, kCodeFqdnSockname, "Could not get socket name for socket (%s)",
                            net_error_text(text, sizeof text));
            } else {
                char found[kHostMax];
                // NI_NAMEREQD makes the call fail when no name exists, instead of returning the
                // address as digits. On failure the name from gethostname stays in use.
                int rc = getnameinfo(reinterpret_cast<sockaddr *>(&local), len, found, sizeof found, nullptr, 0,
                                     NI_NAMEREQD);
                if (rc == 0) {
                    vq_strlcpy(name, sizeof name, found);
                } else {
                    char numeric[INET6_ADDRSTRLEN + 1];
                    numeric_address(&local, numeric, sizeof numeric);
                    log_message(HOST_LOG_ERR, kFacility, kCodeFqdnLookup, "Could not perform name lookup for %s (%s)",
                                numeric, gai_strerror(rc));
                }
            }
            close(fd);
        }
    }
    if (!*name) vq_strlcpy(name, sizeof name, "unknown");
    if (cache) {
        vq_mutex_lock(&module->random_lock);
        // Checked again because another thread may have stored a name while the lock was free. The
        // first one stored is kept, and nothing is allocated for the second.
        if (!module->local_name) module->local_name = vq_strdup(name);
        vq_mutex_unlock(&module->random_lock);
    }
    vq_strlcpy(out, size, name);
}

char *net_error_text(char *buffer, size_t size) {
    if (!buffer || !size) return buffer;
    // errno is kept across the call, and the buffer is returned so that the function can stand
    // directly among the arguments of a message.
    int saved = errno;
    vq_strerror_r(saved, buffer, size);
    errno = saved;
    return buffer;
}

int net_close_socket(int socket) {
    return close(socket);
}

void net_log_configuration(net_module *, vq_strbuilder *out) {
    if (!out) return;
    const cfg_table_t *config = cfg_current();
    vq_strbuilder_appendf(out, "\tmicro-update host: %s\n", shown(config ? config->mu_hostname : nullptr));
    if (config && config->http_proxy_host && *config->http_proxy_host && config->http_proxy_port)
        vq_strbuilder_appendf(out, "\thttp proxy: %s on port %u\n", config->http_proxy_host,
                              static_cast<unsigned>(config->http_proxy_port));
    else
        vq_strbuilder_append_cstr(out, "\thttp proxy: none\n");
    // For both authentication kinds only the presence of credentials is printed, not the
    // credentials themselves.
    vq_strbuilder_appendf(out, "\thttp proxy basic authentication %senabled\n",
                          config && config->proxy_basic_credentials ? "" : "not ");
    vq_strbuilder_appendf(out, "\thttp proxy ntlm authentication %senabled\n",
                          config && config->proxy_ntlm_credentials ? "" : "not ");
    vq_strbuilder_appendf(out, "\tmicro-update connection timeout: %u seconds\n", config ? config->mu_timeout : 0);
    // Unlike the other lines this one ends without a newline, so whoever prints the text has to
    // supply it.
    vq_strbuilder_appendf(out, "\tlocal address for micro-update connections: %s",
                          config && config->local_address_text ? config->local_address_text : "none");
}

void make_directory_path(const char *path, char sep) {
    if (!path || !*path) return;
    char part[kPathMax];
    size_t n = strnlen(path, sizeof part);
    // A path of kPathMax characters or more is ignored without a message.
    if (n >= sizeof part) return;
    // Starts at 1 so that a leading separator does not produce an empty part. For "/a/b" the loop
    // makes "/a" at i = 2, and the call after the loop makes "/a/b".
    for (size_t i = 1; i < n; ++i) {
        if (path[i] != sep) continue;
        memcpy(part, path, i);
        part[i] = '\0';
        // A bare drive is no directory to make.
        if (i == 2 && part[1] == ':') continue;
        log_message(HOST_LOG_DEBUG, kFacility, HOST_LOG_CODE_DEBUG, "path=%s, subpath=%s", path, part);
        // Without the parent, the deeper levels would fail as well, so one warning is enough.
        if (!make_one(part, kCodeMkdir)) return;
    }
    make_one(path, kCodeMkdirWhole);
}

// Returns 0 with the number, or 1 for any failure, without logging. Callers decide whether a
// missing file matters.
int install_id_read(uint32_t *out) {
    const cfg_table_t *config = cfg_current();
    char path[kPathMax];
    if (!out || !config || !file_in(config->var_directory, kInstallIdFile, path, sizeof path)) return 1;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 1;
    char text[100];
    ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    if (got <= 0) return 1;
    uint64_t value = 0;
    ssize_t i = 0;
    // Reading stops at the first character that is no digit, so "123" followed by a newline gives
    // 123. The bound is got, because the text is not terminated.
    for (; i < got && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + static_cast<uint64_t>(text[i] - '0');
        // Checked after each digit, so the 64-bit value cannot overflow however long the digits
        // run. 4294967295 is accepted and 4294967296 refused.
        if (value > UINT32_MAX) return 1;
    }
    // Without this, text that begins with a non-digit would pass as id 0, which is itself a valid
    // number.
    if (i == 0) return 1;
    *out = static_cast<uint32_t>(value);
    return 0;
}

// True only if the file can be read and parsed, not merely if it exists.
bool install_id_present() {
    uint32_t id = 0;
    return install_id_read(&id) == 0;
}

// Builds the id from the stored number and the absolute cache directory: it joins them, hashes the
// text and keeps the first 16 characters of the encoded hash. The same number with another cache
// directory therefore gives another id.
int install_id_get(char *out, size_t size) {
    if (!out || size <= kInstallIdLength) return 1;
    out[0] = '\0';
    const cfg_table_t *config = cfg_current();
    char path[kPathMax];
    if (!config || !file_in(config->var_directory, kInstallIdFile, path, sizeof path)) return 1;
    // Must come before the existence test below; otherwise a file still at its old place would be
    // missed and a new number drawn.
    if (cfg_move_to_var_dir(kInstallIdFile))
        log_message(HOST_LOG_INFO, kFacility, kCodeIdMigrated, "Migrated %s to %s dir", kInstallIdFile,
                    config->var_directory);
    uint32_t number = 0;
    // A number is drawn only when no file is found. A file that exists but cannot be read or
    // parsed is an error, so a damaged one is not silently replaced.
    if (access(path, F_OK) != 0) {
        number = static_cast<uint32_t>(net_random_u31());
        char text[16];
        int n = snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(number));
        int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
        // A partial write counts as a failure, as the digits that did get written would read back
        // as a different number.
        bool ok = fd >= 0 && write(fd, text, static_cast<size_t>(n)) == n;
        if (fd >= 0 && close(fd) != 0) ok = false;
        if (!ok) {
            log_message(HOST_LOG_ERR, "INIT", kCodeIdCreate, "failed to create %s", path);
            log_message(HOST_LOG_ERR, kFacility, kCodeIdWrite, "Failed to write install id to %s", path);
            return 1;
        }
    } else if (install_id_read(&number) != 0) {
        log_message(HOST_LOG_ERR, kFacility, kCodeIdRead, "Failed to read install id from %s", path);
        return 1;
    }
    const char *cache = config->mu_cache_path ? config->mu_cache_path : "";
    char directory[kPathMax];
    // A relative cache path is resolved against the working directory, so the id then also depends
    // on where the process runs.
    if (is_absolute(cache)) {
        vq_strlcpy(directory, sizeof directory, cache);
    } else {
        char cwd[kPathMax];
        if (!getcwd(cwd, sizeof cwd) ||
            vq_snprintf(directory, sizeof directory, "%s%c%s", cwd, separator(), cache) != 0) {
            log_message(HOST_LOG_ERR, kFacility, kCodeIdPath,
                        "Failed to build an absolute path string to the micro-updates directory");
            return 1;
        }
    }
    // The extra 16 bytes cover the dash, up to ten digits and the terminator after the longest
    // directory text.
    char text[kPathMax + 16];
    // For example, directory "/var/cache" and number 42 give "/var/cache-42". Any change to this
    // format changes the id of existing installations.
    vq_snprintf(text, sizeof text, "%s-%lu", directory, static_cast<unsigned long>(number));
    char *hex = vq_sha1_hex(text, strlen(text));
    char encoded[128];
    // The hex text is encoded, not the raw digest: 40 characters become 56, well within the
    // buffer. The 16 characters kept stand for the first 12 hex digits, which is 48 bits of the
    // hash.
    bool ok = hex && VQ_TEXTPROC_en_base64_size(strlen(hex)) <= sizeof encoded &&
              VQ_TEXTPROC_en_base64(hex, strlen(hex), encoded) != nullptr && strlen(encoded) >= kInstallIdLength;
    free(hex);
    if (!ok) {
        log_message(HOST_LOG_ERR, kFacility, kCodeIdBase64, "Failed to base 64 encode the hashed install string");
        return 1;
    }
    memcpy(out, encoded, kInstallIdLength);
    out[kInstallIdLength] = '\0';
    return 0;
}

// Returns 0 when the file was made or read-only mode is on, else 1. stale becomes 1 if an earlier
// file was found, even when removing it then fails.
int pid_file_create(int *stale) {
    if (stale) *stale = 0;
    const cfg_table_t *config = cfg_current();
    if (!config) {
        log_message(HOST_LOG_ERR, "INIT", kCodeNoCachePath, "Could not read micro-update cache path from configuration.");
        return 1;
    }
    // Read-only mode touches nothing on disk, and a leftover file is not looked for or reported
    // either.
    if (config->enable_read_only != 0) return 0;
    char path[kPathMax];
    if (!file_in(config->mu_cache_path, kPidFile, path, sizeof path)) {
        log_message(HOST_LOG_ERR, "INIT", kCodeNoCachePath, "Could not read micro-update cache path from configuration.");
        return 1;
    }
    struct stat st {};
    // lstat looks at the entry itself, so a link whose target is gone is found too, and the unlink
    // below removes the link rather than its target.
    if (lstat(path, &st) == 0) {
        if (stale) *stale = 1;
        log_message(HOST_LOG_DEBUG, "INIT", HOST_LOG_CODE_DEBUG, "removing stale %s", path);
        if (unlink(path) != 0) {
            log_message(HOST_LOG_ERR, "INIT", kCodeStaleRemove, "failed to remove stale %s", path);
            return 1;
        }
    }
    // Never through a link planted at the path, and never over a file another process made.
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    char text[32];
    int n = snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
    bool ok = fd >= 0 && write(fd, text, static_cast<size_t>(n)) == n;
    if (fd >= 0 && close(fd) != 0) ok = false;
    if (!ok) {
        // With O_EXCL an open descriptor proves that this call created the file, so removing it is
        // right. If open failed, the entry may belong to another process and is left alone.
        if (fd >= 0) unlink(path);
        log_message(HOST_LOG_ERR, "INIT", kCodePidCreate, "failed to create %s", path);
        return 1;
    }
    return 0;
}

int pid_file_remove() {
    const cfg_table_t *config = cfg_current();
    char path[kPathMax];
    // path is filled only when read-only mode is off. The read-only return below has to stay ahead
    // of the first use of path.
    if (!config || (config->enable_read_only == 0 && !file_in(config->mu_cache_path, kPidFile, path, sizeof path))) {
        log_message(HOST_LOG_ERR, "SHUTDOWN", kCodeNoCachePathShutdown,
                    "Could not read micro-update cache path from configuration.");
        return 1;
    }
    if (config->enable_read_only != 0) return 0;
    struct stat st {};
    // A missing file is reported as a failure, since pid_file_create should have left one and
    // something else must have removed it.
    if (lstat(path, &st) != 0) {
        log_message(HOST_LOG_ERR, "SHUTDOWN", kCodePidMissing, "Cannot find %s.", path);
        return 1;
    }
    log_message(HOST_LOG_DEBUG, "SHUTDOWN", HOST_LOG_CODE_DEBUG, "Removing %s.", path);
    if (unlink(path) != 0) {
        log_message(HOST_LOG_ERR, "SHUTDOWN", kCodePidRemove, "Failed to remove %s.", path);
        return 1;
    }
    return 0;
}

// Gives 1 until set_clean_shutdown stores another value. The acquire load pairs with its release
// store, so writes made before that store are visible to a reader that sees the new value.
int get_clean_shutdown() {
    return g_clean_shutdown.load(std::memory_order_acquire);
}

void set_clean_shutdown(int clean) {
    g_clean_shutdown.store(clean, std::memory_order_release);
}

char *os_info_string() {
    return scoring_os_info_uname();
}
