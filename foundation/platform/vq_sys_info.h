#pragma once
// Process and system information, and the socket library's start and stop.
// - POSIX sockets need no start-up: vq_sys_sockets_start and vq_sys_sockets_stop do nothing
//   and succeed, so callers keep their start/stop pairing.
// - The operating-system description comes from uname.

#include <cstdint>

// 0: the sockets are usable.
int vq_sys_sockets_start();
// 0.
int vq_sys_sockets_stop();

uint32_t vq_sys_process_id();

enum : uint32_t {
    VQ_ARCH_UNKNOWN = 0,
    VQ_ARCH_X86 = 1,
    VQ_ARCH_X64 = 2,
    VQ_ARCH_IA64 = 3,
};

constexpr uint32_t VQ_OS_TEXT_MAX = 65;

struct vq_os_version {
    uint32_t architecture;  // VQ_ARCH_*, from the machine name
    uint32_t major;         // leading numbers of the release ("6.1.0-18-amd64": 6, 1, 0);
    uint32_t minor;         // a missing or over-long number gives 0
    uint32_t build;
    char system[VQ_OS_TEXT_MAX];   // "Linux"
    char release[VQ_OS_TEXT_MAX];  // "6.1.0-18-amd64"
    char version[VQ_OS_TEXT_MAX];  // the kernel's build text
    char machine[VQ_OS_TEXT_MAX];  // "x86_64"
};

// False (errno 22 for null, else uname's code) when the system cannot be asked; texts are cut
// to their fields and always NUL-terminated.
bool vq_sys_os_version(vq_os_version *out);
