// tarvik-exports [LIBRARY]: loads the library with dlopen, as a host would, and prints every symbol
// it exports (demangled, one a line, sorted), read from the ELF dynamic symbol table of the file the
// loader mapped. Exit status 1 when the library does not load or cannot be read.
#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

namespace {

// A name that is not mangled C++, such as a plain C function's, makes __cxa_demangle report a
// non-zero status and comes back unchanged. The demangled text is allocated with malloc, so it is
// copied and then released with free.
std::string demangle(const char *name) {
    int status = 0;
    char *text = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    if (status != 0 || text == nullptr) return name;
    std::string out(text);
    std::free(text);
    return out;
}

// Returns true with nothing added when the file has no dynamic symbol table. After false, out may
// already hold names from a table read before the failure.
bool read_exports(const char *path, std::set<std::string> &out) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(sizeof(Elf64_Ehdr))) {
        close(fd);
        return false;
    }
    size_t size = static_cast<size_t>(st.st_size);
    void *map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    // The mapping outlives its descriptor, so from here on munmap is the one cleanup step left.
    close(fd);
    if (map == MAP_FAILED) return false;
    const auto *base = static_cast<const unsigned char *>(map);
    const auto *eh = reinterpret_cast<const Elf64_Ehdr *>(base);
    // The magic and class are tested before the header's fields are relied on as 64-bit ones. The
    // section table must end inside the file: 30 headers of 64 bytes at offset 60000 need a file
    // of at least 61920 bytes.
    bool ok = std::memcmp(eh->e_ident, ELFMAG, SELFMAG) == 0 && eh->e_ident[EI_CLASS] == ELFCLASS64 &&
              eh->e_shoff != 0 && eh->e_shoff + uint64_t{eh->e_shnum} * sizeof(Elf64_Shdr) <= size;
    if (ok) {
        const auto *sh = reinterpret_cast<const Elf64_Shdr *>(base + eh->e_shoff);
        for (unsigned i = 0; i < eh->e_shnum; ++i) {
            // For a dynamic symbol table, sh_link is the section index of the string table that
            // holds its names.
            if (sh[i].sh_type != SHT_DYNSYM || sh[i].sh_link >= eh->e_shnum) continue;
            const Elf64_Shdr &strtab = sh[sh[i].sh_link];
            if (sh[i].sh_offset + sh[i].sh_size > size || strtab.sh_offset + strtab.sh_size > size) {
                ok = false;
                break;
            }
            const auto *syms = reinterpret_cast<const Elf64_Sym *>(base + sh[i].sh_offset);
            const char *names = reinterpret_cast<const char *>(base + strtab.sh_offset);
            size_t count = sh[i].sh_size / sizeof(Elf64_Sym);
            // Entry 0 of an ELF symbol table is a reserved, undefined symbol.
            for (size_t k = 1; k < count; ++k) {
                const Elf64_Sym &s = syms[k];
                unsigned bind = ELF64_ST_BIND(s.st_info);
                // An undefined section index marks an import, which the library uses but does not
                // provide.
                if (s.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK)) continue;
                if (ELF64_ST_VISIBILITY(s.st_other) != STV_DEFAULT || s.st_name >= strtab.sh_size) continue;
                // The set sorts by demangled text and merges equal names, as when several
                // constructor variants of one class demangle alike, so the count printed by main
                // is of distinct names.
                out.insert(demangle(names + s.st_name));
            }
        }
    }
    munmap(map, size);
    return ok;
}

}  // namespace

int main(int argc, char **argv) {
    const char *path = argc > 1 ? argv[1] : TARVIK_DEFAULT_LIBRARY;
    // Kept mapped at dlclose: the sanitizers report their own blocks in an unloaded library as leaks.
    void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    // With RTLD_NOW an unresolved function fails the load here instead of at its first call.
    if (handle == nullptr) {
        std::fprintf(stderr, "tarvik-exports: cannot load %s: %s\n", path, dlerror());
        return 1;
    }
    struct link_map *lm = nullptr;
    // The link map gives the path the loader settled on. A bare library name is looked up in the
    // search path, so the argument itself need not be a file that open can find.
    if (dlinfo(handle, RTLD_DI_LINKMAP, &lm) != 0 || lm == nullptr) {
        std::fprintf(stderr, "tarvik-exports: %s\n", dlerror());
        return 1;
    }
    std::set<std::string> exports;
    if (!read_exports(lm->l_name, exports)) {
        std::fprintf(stderr, "tarvik-exports: cannot read the symbol table of %s\n", lm->l_name);
        return 1;
    }
    std::printf("%s: %zu exported symbols\n", lm->l_name, exports.size());
    for (const std::string &name : exports) std::printf("%s\n", name.c_str());
    dlclose(handle);
    return 0;
}
