// tarvik: a host program for trying the engine from the shell. It loads libtarvik.so with
// dlopen, boots it with a service table of its own, brings it up with a configuration
// directory and a state directory, and runs one subcommand (see k_usages; --help shows them).
// - Installed, it finds its library and configuration beside itself (../lib, ../share/tarvik/etc);
//   in the build tree it uses the paths it was built with. --lib and --config-dir override both.
// - Every export is looked up by name when a subcommand needs it; a missing one ends the
//   program with a message naming it (exit 2).
// - The program works in a temporary directory of its own, removed at exit, so the engine's
//   relative paths (state files, pid file) never land in the caller's directory.
// - Exit status: 0 done, 1 a message could not be read, an export returned non-zero, the
//   engine logged ERR 2909 or 2910 for a message, or a pipeline rule failed; 2 usage or
//   loading errors.
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "tools/tarvik/tarvik_tool.h"

using namespace tarvik_tool;

namespace {

// ---- Working directory ----

int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
    return remove(path);
}

void remove_workdir() {
    if (!g_workdir.empty()) nftw(g_workdir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string absolute(const std::string &path) {
    if (path.empty() || path[0] == '/') return path;
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) return path;
    return std::string(cwd) + "/" + path;
}

struct CommandUsage {
    const char *command;
    const char *text;  // its lines of the usage
};

const CommandUsage k_usages[] = {
    {"version", "  version                     interface versions and the engine version\n"},
    {"config", "  config --set K=V | --query  the external configuration API\n"},
    {"score",
     "  score [OPTIONS] FILE|DIR|MBOX ...   score each message; options: --mode\n"
     "                              message|content|sender|score|features, --form 0|40|41|42,\n"
     "                              --engines MASK, --kv K=V, --header-edit OP:LINE, --json,\n"
     "                              --client ADDR, --client-name NAME, --helo NAME, --sender ADDR,\n"
     "                              --wait-before SECONDS (a pause after start-up, before the first\n"
     "                              message),\n"
     "                              --rcpt ADDR, --context NAMES, --attribute ID (those attributes\n"
     "                              only), --signatures all|scored|unscored, --threads N, --bench\n"
     "                              (messages per second and p50/p99 latency instead of the results),\n"
     "                              --start-checks (the engine comes up and down through the check\n"
     "                              table: single_gene, the whitelist and no-content checks,\n"
     "                              hotstuff_loader),\n"
     "                              --threshold N (the spam threshold for the outbreak filter)\n"},
    {"categories", "  categories [N]              category names, or the sub-category names of N\n"},
    {"envelope", "  envelope encode [--protect] ENVELOPE-OPTIONS | decode [--protect] TEXT\n"},
    {"kv", "  kv encode K=V ... | decode TEXT   KV-data strings (protected form)\n"},
    {"checks",
     "  checks FILE|DIR|MBOX ...    empty_init, single_gene, the whitelist checks, no_content,\n"
     "                              msgscore_0 to msgscore_100 on each message, and hotstuff_loader\n"
     "  checks --manifests          the host-framework manifests\n"},
    {"header", "  header [--result] LINE      an analysis header parsed back\n"},
    {"ip", "  ip [--form 0|40|41|42] [--context NAMES] ADDRESS   IP scoring\n"},
};

const char k_global_usage[] =
    "usage: tarvik [--lib PATH] [--config-dir DIR] [--state-dir DIR] [--boot plain|11|12|13|14]\n"
    "              [--log-level 0-7] [--fxm] [--mu-info] [--rls FILE] [--hold SECONDS]\n"
    "              COMMAND ...    (tarvik COMMAND --help: one command)\n"
    "  --mu-info: VQ_Microupdate_Info after hotstuff_loader's init; --rls FILE: each rls hand-off\n"
    "  written to FILE; --hold SECONDS: the engine and its threads stay up after the last message\n"
    "  (checks, and score --start-checks)\n";

const CommandUsage *find_usage(const std::string &command) {
    for (const CommandUsage &u : k_usages)
        if (command == u.command) return &u;
    return nullptr;
}

// Installed, the program sits in bin/ beside lib/ and share/tarvik/etc: those win over the build
// tree's paths it was compiled with, when they are there.
void installed_defaults() {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return;
    self[n] = '\0';
    std::string dir(self);
    dir.erase(dir.rfind('/') + 1);
    struct stat st {};
    std::string library = dir + TARVIK_INSTALLED_LIBRARY;
    std::string config = dir + TARVIK_INSTALLED_CONFIG_DIR;
    if (stat(library.c_str(), &st) == 0 && S_ISREG(st.st_mode)) g_opt.library = library;
    if (stat(config.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) g_opt.config_dir = config;
}

}  // namespace

namespace tarvik_tool {

std::string g_command;

void print_usage(const std::string &command, FILE *out) {
    if (const CommandUsage *u = find_usage(command)) {
        std::fprintf(out, "usage: tarvik [GLOBAL OPTIONS] %s ...\n%s", command.c_str(), u->text);
        return;
    }
    std::fputs(k_global_usage, out);
    for (const CommandUsage &u : k_usages) std::fputs(u.text, out);
    std::fprintf(out, "defaults: --lib %s --config-dir %s\n", g_opt.library.c_str(), g_opt.config_dir.c_str());
}

}  // namespace tarvik_tool

int main(int argc, char **argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    installed_defaults();
    size_t i = 0;
    for (; i < args.size() && args[i].compare(0, 2, "--") == 0; ++i) {
        const std::string &a = args[i];
        if (a == "--help") {
            print_usage("", stdout);
            return 0;
        }
        if (i + 1 >= args.size()) break;
        if (a == "--lib")
            g_opt.library = absolute(args[++i]);
        else if (a == "--config-dir")
            g_opt.config_dir = absolute(args[++i]);
        else if (a == "--state-dir")
            g_opt.state_dir = absolute(args[++i]);
        else if (a == "--boot")
            g_opt.boot = args[++i];
        else if (a == "--fxm") {
            g_opt.fxm = true;
        } else if (a == "--mu-info") {
            g_opt.mu_info = true;
        } else if (a == "--rls") {
            g_opt.rls_file = absolute(args[++i]);
        } else if (a == "--hold") {
            long long seconds;
            if (!parse_int(args[++i], seconds) || seconds < 0 || seconds > 86400) die(2, "--hold takes 0 to 86400");
            g_opt.hold_seconds = static_cast<unsigned>(seconds);
        } else if (a == "--log-level") {
            long long level;
            if (!parse_int(args[++i], level) || level < 0 || level > 7) die(2, "--log-level takes 0 to 7");
            g_opt.log_level = static_cast<int>(level);
        } else
            break;
    }
    if (i >= args.size()) {
        print_usage("", stderr);
        return 2;
    }
    std::string command = args[i];
    std::vector<std::string> rest(args.begin() + static_cast<long>(i) + 1, args.end());
    if (command == "help") {
        print_usage(rest.empty() ? "" : rest[0], stdout);
        return 0;
    }
    if (!find_usage(command)) {
        std::fprintf(stderr, "tarvik: unknown command '%s'\n", command.c_str());
        print_usage("", stderr);
        return 2;
    }
    g_command = command;
    for (const std::string &a : rest)
        if (a == "--help") {
            print_usage(command, stdout);
            return 0;
        }
    g_cwd = absolute(".");

    char tmpl[] = "/tmp/tarvik.XXXXXX";
    if (!mkdtemp(tmpl)) die(2, "cannot make a working directory: %s", std::strerror(errno));
    g_workdir = tmpl;
    std::atexit(remove_workdir);
    if (chdir(g_workdir.c_str()) != 0) die(2, "cannot enter %s", g_workdir.c_str());

    g_lib = dlopen(g_opt.library.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!g_lib) die(2, "cannot load %s: %s", g_opt.library.c_str(), dlerror());

    if (command == "version") return cmd_version();
    if (command == "checks" && !rest.empty() && rest[0] == "--manifests") return cmd_manifests();
    boot();
    if (command == "checks") return cmd_checks(rest);
    if (g_opt.fxm) register_fxm();
    bootstrap();
    if (command == "config") return cmd_config(rest);
    if (command == "header") return cmd_header(rest);
    if (command == "score") return cmd_score(rest);
    if (command == "categories") return cmd_categories(rest);
    if (command == "envelope") return cmd_envelope(rest);
    if (command == "kv") return cmd_kv(rest);
    if (command == "ip") return cmd_ip(rest);
    print_usage("", stderr);
    return 2;
}
