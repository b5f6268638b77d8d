// adrsvc-emud: the services emulator as a foreground daemon (usage below).
#include <fcntl.h>
#include <getopt.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "adrsvc_emu.h"
#include "printable.h"

namespace {

constexpr const char *usage =
    "Usage: adrsvc-emud [OPTIONS]\n"
    "Serves the address-configuration (35), VRRP (70) and context-resolution (36)\n"
    "services of a switch over the host transport, from a switch description.\n"
    "\n"
    "Options:\n"
    "  -c, --config FILE     serve this switch description (JSON, docs/emulator.md);\n"
    "                        default: the built-in sample switch\n"
    "  -d, --transport DIR   serve on this transport directory; default:\n"
    "                        $ADRSVC_TRANSPORT_DIR, else the host platform's default\n"
    "  -t, --trace           print every request handled and its outcome on standard\n"
    "                        output, one JSON line each\n"
    "      --record FILE     write every request and its reply (or reject) to FILE,\n"
    "                        one JSON line each, for --replay; FILE must not exist\n"
    "      --append          with --record: add to FILE, which may exist (a file of\n"
    "                        this user's own, never a link)\n"
    "      --replay FILE     serve nothing but the recording FILE: a recorded request\n"
    "                        gets its recorded reply, any other a reject and a line on\n"
    "                        standard error (not with -c)\n"
    "  -m, --socket-mode MODE\n"
    "                        permission bits of the service sockets, octal; default\n"
    "                        0666 (every local user may ask; callers check who answers)\n"
    "  -g, --socket-group GROUP\n"
    "                        group of the service sockets (name or number), for a mode\n"
    "                        such as 0660 that lets only that group ask\n"
    "      --print-sample    print the built-in sample description and exit\n"
    "  -h, --help            print this help and exit\n"
    "  -V, --version         print the version and exit\n"
    "\n"
    "Prints \"adrsvc-emud: serving DIR\" on standard error once its sockets are bound;\n"
    "standard output holds only the --trace lines. SIGTERM and SIGINT stop it cleanly\n"
    "(sockets removed); SIGHUP reads the description again and keeps serving the old\n"
    "one when the new one is refused; SIGUSR1 prints a status line on standard error\n"
    "(connections, what each service refused or dropped).\n"
    "Exit status: 0 after a clean stop, 1 when it cannot start, 2 for bad usage.\n";

// The text may quote an argument as it was typed, so it passes through printable before it reaches
// a terminal. The result is the exit status for bad usage, which main returns directly.
int bad_usage(const std::string &what) {
    std::fprintf(stderr, "adrsvc-emud: %s (try --help)\n", adrsvc::emu::printable(what).c_str());
    return 2;
}

// An octal mode of at most 0777, or -1.
long parse_mode(const char *text) {
    const size_t n = std::strlen(text);
    // strspn has to cover the whole text, because strtol alone would accept a sign, leading blanks
    // or trailing letters. The limit of four digits also rules out overflow.
    if (n == 0 || n > 4 || std::strspn(text, "01234567") != n) return -1;
    const long mode = std::strtol(text, nullptr, 8);
    // "0660" gives 432 and passes; "1777" gives 1023, above 511 (0777), and is refused.
    return mode <= 0777 ? mode : -1;
}

// A group name or number, or -1.
long parse_group(const char *text) {
    // Names win over numbers: a group named "100" is found here before the text is tried as group
    // number 100.
    if (const group *g = getgrnam(text)) return static_cast<long>(g->gr_gid);
    const size_t n = std::strlen(text);
    // Ten digits fit a long long, so the conversion below cannot overflow; signs and blanks are
    // refused here.
    if (n == 0 || n > 10 || std::strspn(text, "0123456789") != n) return -1;
    const long long gid = std::strtoll(text, nullptr, 10);
    // 4294967295 is refused too: as a 32-bit group number it is the -1 that chown takes as "leave
    // the group unchanged".
    return gid < UINT32_MAX ? static_cast<long>(gid) : -1;
}

// The recording: a file made now, never one that exists (another user's
// link or file where it is asked for would have the daemon write, or empty,
// what it leads to); with appending, one that exists may be added to when
// it is this user's own regular file with no other name. -1 with the reason.
int open_record(const char *path, bool appending, std::string *why) {
    const int flags =
        O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (appending ? O_APPEND : O_EXCL);
    const int fd = open(path, flags, 0644);
    if (fd < 0) {
        *why = errno == EEXIST  ? "exists; --record makes a new file (--append adds to one)"
               : errno == ELOOP ? "a symbolic link, refused"
                                : std::strerror(errno);
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1) {
        *why = "not a regular file of this user's own with one name, refused";
        close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, appending ? O_APPEND : 0);
    return fd;
}

// Output that could not be written fails the run.
int finish(int rc) {
    // stdio buffers its output, so a full disk may show only at the flush; ferror also catches a
    // write that failed before it.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "adrsvc-emud: cannot write standard output: %s\n",
                     std::strerror(errno));
        return 1;
    }
    return rc;
}

}  // namespace

int main(int argc, char **argv) {
    enum { print_sample = 256, version, record, replay, append };
    const option longs[] = {{"config", required_argument, nullptr, 'c'},
                            {"transport", required_argument, nullptr, 'd'},
                            {"trace", no_argument, nullptr, 't'},
                            {"socket-mode", required_argument, nullptr, 'm'},
                            {"socket-group", required_argument, nullptr, 'g'},
                            {"print-sample", no_argument, nullptr, print_sample},
                            {"record", required_argument, nullptr, record},
                            {"replay", required_argument, nullptr, replay},
                            {"append", no_argument, nullptr, append},
                            {"help", no_argument, nullptr, 'h'},
                            {"version", no_argument, nullptr, version},
                            {nullptr, 0, nullptr, 0}};
    const char *config = nullptr;
    const char *dir = nullptr;
    const char *record_path = nullptr;
    const char *replay_path = nullptr;
    bool trace = false, appending = false;
    long mode = 0666, group = -1;
    opterr = 0;
    for (int opt; (opt = getopt_long(argc, argv, ":c:d:tm:g:hV", longs, nullptr)) != -1;) {
        switch (opt) {
            case 'c':
                config = optarg;
                break;
            case 'd':
                if (!*optarg) return bad_usage("-d: the transport directory is empty");
                dir = optarg;
                break;
            case 't':
                trace = true;
                break;
            case 'm':
                mode = parse_mode(optarg);
                if (mode < 0)
                    return bad_usage(std::string("--socket-mode: not an octal mode up to 0777: '") +
                                     optarg + "'");
                break;
            case 'g':
                group = parse_group(optarg);
                if (group < 0)
                    return bad_usage(std::string("--socket-group: no such group: '") + optarg +
                                     "'");
                break;
            case record:
                record_path = optarg;
                break;
            case replay:
                replay_path = optarg;
                break;
            case append:
                appending = true;
                break;
            case print_sample:
                std::fputs(adrsvc_emu_sample_config(), stdout);
                return finish(0);
            case 'h':
                std::fputs(usage, stdout);
                return finish(0);
            case version:
            case 'V':
                std::printf("adrsvc-emud %s\n", ADRSVC_TOOL_VERSION);
                return finish(0);
            case ':':
                return bad_usage(std::string("missing value for ") + argv[optind - 1]);
            default:
                return bad_usage(std::string("unknown option '") + argv[optind - 1] + "'");
        }
    }
    if (optind != argc) return bad_usage(std::string("unexpected argument '") + argv[optind] + "'");
    if (replay_path && config)
        return bad_usage("--replay serves its recording only; -c is not taken with it");
    if (appending && !record_path) return bad_usage("--append goes with --record");
    if (dir) adrsvc_host_set_transport_dir(dir);
    adrsvc_emu_set_socket_access(static_cast<unsigned>(mode), group);

    // Blocked before the service threads start, so only sigwait sees them.
    sigset_t handled;
    sigemptyset(&handled);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) sigaddset(&handled, sig);
    pthread_sigmask(SIG_BLOCK, &handled, nullptr);

    int record_fd = -1;
    if (record_path) {
        std::string why;
        record_fd = open_record(record_path, appending, &why);
        if (record_fd < 0) {
            std::fprintf(stderr, "adrsvc-emud: %s\n",
                         adrsvc::emu::printable(std::string(record_path) + ": " + why).c_str());
            return 1;
        }
    }
    char error[512];
    adrsvc_emu *emu = replay_path ? adrsvc_emu_start_replay(replay_path, error, sizeof error)
                                  : adrsvc_emu_start(config, error, sizeof error);
    if (!emu) {
        std::fprintf(stderr, "adrsvc-emud: %s\n", error);
        return 1;
    }
    // Status lines go to standard error: standard output is the trace's
    // alone, one JSON object a line, for a reader such as jq.
    std::fprintf(stderr, "adrsvc-emud: serving %s\n", adrsvc_host_transport_dir());
    if (trace) adrsvc_emu_set_trace(emu, STDOUT_FILENO);
    if (record_fd >= 0) adrsvc_emu_set_record(emu, record_fd);
    for (int sig = 0; sigwait(&handled, &sig) == 0 && (sig == SIGHUP || sig == SIGUSR1);) {
        if (sig == SIGUSR1) {
            char status[1024];
            if (adrsvc_emu_status(emu, status, sizeof status) >= 0)
                std::fprintf(stderr, "adrsvc-emud: status: %s\n", status);
        } else if (adrsvc_emu_reload(emu, config, error, sizeof error) == 0) {
            std::fprintf(stderr, "adrsvc-emud: reloaded %s\n",
                         config ? adrsvc::emu::printable(config).c_str() : "the sample switch");
        } else {
            std::fprintf(stderr,
                         "adrsvc-emud: reload refused, still serving the old description: %s\n",
                         error);
        }
    }
    adrsvc_emu_stop(emu);
    if (record_fd >= 0) close(record_fd);
    return 0;
}
