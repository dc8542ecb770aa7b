#pragma once
// The shared networking module and the small services of the update and reporting side:
// connections with a local bind address and proxy, name resolution, waits on sockets, the
// network settings text, directory creation, the installation id, the pid file, the
// clean-shutdown flag and the operating-system text.
// - One module per process, shared by reference count (net_subsystem_start/stop, on the
//   threads that start and stop its users). Its locks are made once and live as long as the
//   process, so a late net_random or stop check never meets a destroyed lock.
// - Settings come from the calling thread's pinned configuration: "micro-update timeout" (the
//   number of one-second wait steps), "ip resolve", "local address for m-u conns", "http proxy",
//   "micro-update hostname", "https port" and "enable ssl". Without a pin waits time out at once
//   and lookups use IPv4.
// - Socket results: 0 done, 1 stop requested, -1 failed with the reason in the caller's error
//   text (terminated, cut to its size). File operations log and return 0 or 1.
// - Name lookups go through a resolver that tests replace (net_set_resolver).

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "foundation/vq_mutex.h"

struct vq_strbuilder;

struct net_module {
    uint16_t port;  // "micro-update port" at start
    vq_mutex stop_lock;
    int32_t stop;
    uint16_t random[3];
    vq_mutex random_lock;
    char *local_name;  // cached fully qualified host name, guarded by random_lock
};

// getaddrinfo's contract for one host and family: 0 with the first address in *out, else its
// error code.
typedef int (*net_resolver_fn)(const char *host, int family, sockaddr_storage *out);
// Installs a resolver (null: the system's); tests only, before any lookup runs.
void net_set_resolver(net_resolver_fn resolver);

net_module *net_subsystem_start(const char *arguments);
void net_subsystem_stop();
// The references held; 0 when the module is not started.
int net_module_references();
// The module while it is started, else null.
net_module *net_module_current();
// The next number of the shared 48-bit generator, in [0, 1).
double net_random();
// The next 31-bit number of the shared generator.
int32_t net_random_u31();
void net_request_stop(net_module *module);
bool net_stop_requested(net_module *module);

int net_wait_socket(net_module *module, int socket, bool read, bool write, bool except, char *error,
                    size_t error_size);
int net_connect_wait(net_module *module, int socket, const sockaddr_storage *address, char *error,
                     size_t error_size);
// Opens a connection to the proxy, or to the update service's host; *out_socket is -1 on failure.
int net_connect(net_module *module, int *out_socket, char *error, size_t error_size);
// 0 resolved (a bracketed host loses its brackets), 1 not; *error gets the resolver's code.
int net_resolve_host(const char *host, sockaddr_storage *out, int *error);
// The local fully qualified host name, cut to size; empty for a null module or size 0.
void net_local_fqdn(net_module *module, char *out, size_t size);
// The text of the last socket error (errno), cut to size; returns buffer.
char *net_error_text(char *buffer, size_t size);
int net_close_socket(int socket);
// Appends the network settings lines (credentials never shown).
void net_log_configuration(net_module *module, vq_strbuilder *out);
// Creates every directory of path.
void make_directory_path(const char *path, char separator);

// 0 with the 16-character installation id (size above 16), 1 on failure.
int install_id_get(char *out, size_t size);
int install_id_read(uint32_t *out);
bool install_id_present();
// 0 or 1; *stale is 1 when a file of an earlier run was found and replaced.
int pid_file_create(int *stale);
int pid_file_remove();
int get_clean_shutdown();
void set_clean_shutdown(int clean);
// A new text describing the operating system; the caller frees it.
char *os_info_string();
