#include "foundation/platform/vq_sys_info.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "foundation/vq_safestr.h"

int vq_sys_sockets_start() {
    return 0;
}

int vq_sys_sockets_stop() {
    return 0;
}

uint32_t vq_sys_process_id() {
    return static_cast<uint32_t>(getpid());
}

static uint32_t architecture_of(const char *machine) {
    if (strcmp(machine, "x86_64") == 0 || strcmp(machine, "amd64") == 0) return VQ_ARCH_X64;
    if (strcmp(machine, "ia64") == 0) return VQ_ARCH_IA64;
    if (strlen(machine) == 4 && machine[0] == 'i' && machine[1] >= '3' && machine[1] <= '6' &&
        strcmp(machine + 2, "86") == 0)
        return VQ_ARCH_X86;
    return VQ_ARCH_UNKNOWN;
}

// Reads "major.minor.build" from the front of the release text; each number ends at the first
// byte that is not a digit, and a number that is missing or does not fit gives 0.
static void parse_release(const char *release, vq_os_version *out) {
    uint32_t *fields[3] = {&out->major, &out->minor, &out->build};
    const char *p = release;
    const char *end = release + strlen(release);
    for (uint32_t *field : fields) {
        uint32_t value = 0;
        auto [next, ec] = std::from_chars(p, end, value, 10);
        if (ec != std::errc()) {
            // Skip an over-long number's digits so the next field starts in the right place.
            while (next < end && *next >= '0' && *next <= '9') next++;
            value = 0;
        }
        *field = value;
        if (next == p || next >= end || *next != '.') return;
        p = next + 1;
    }
}

bool vq_sys_os_version(vq_os_version *out) {
    if (!out) {
        errno = EINVAL;
        return false;
    }
    memset(out, 0, sizeof(*out));
    utsname u{};
    if (uname(&u) != 0) return false;
    vq_strlcpy(out->system, sizeof(out->system), u.sysname);
    vq_strlcpy(out->release, sizeof(out->release), u.release);
    vq_strlcpy(out->version, sizeof(out->version), u.version);
    vq_strlcpy(out->machine, sizeof(out->machine), u.machine);
    out->architecture = architecture_of(out->machine);
    parse_release(out->release, out);
    return true;
}
