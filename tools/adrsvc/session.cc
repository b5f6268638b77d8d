#include "session.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "adrsvc_emu.h"
#include "adrsvc_host.h"
#include "cli.h"

namespace adrsvc_tool {

namespace {

[[noreturn]] void system_failure(const std::string &what) {
    fail(what, ADRSVC_ERR_SYSTEM_ERRNO(errno));
}

// "adrsvc.XXXXXX", as mkdtemp makes it.
constexpr char private_dir_prefix[] = "adrsvc.";
constexpr size_t private_dir_name_len = sizeof private_dir_prefix - 1 + 6;
// A private directory unlocked this long after its last change belongs to
// no running adrsvc: a run locks its own right after making it.
constexpr time_t stale_after_seconds = 10;

// Removes every entry of the directory open as fd: the emulator's sockets,
// its staging directories (".bind-*", each holding the socket it binds) and
// its owner's directory, with what they hold, down to `depth` levels. Raw
// system calls only, which are safe in a signal handler.
void remove_entries(int fd, int depth) {
    alignas(8) char buf[4096];
    for (long n; (n = syscall(SYS_getdents64, fd, buf, sizeof buf)) > 0;) {
        for (long off = 0; off < n;) {
            const auto *entry = reinterpret_cast<const dirent64 *>(buf + off);
            off += entry->d_reclen;
            const char *name = entry->d_name;
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
            if (unlinkat(fd, name, 0) == 0 || errno != EISDIR || depth == 0) continue;
            const int sub = openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) continue;
            remove_entries(sub, depth - 1);
            close(sub);
            unlinkat(fd, name, AT_REMOVEDIR);
        }
    }
}

// Empties the directory open as fd and removes it (its name `name` in
// parent_fd). A thread of the emulator may still be binding while a signal
// handler does this: what it made meanwhile makes the removal fail, and the
// directory is emptied again; once it is gone, nothing more can be made in
// it.
void remove_dir(int parent_fd, const char *name, int fd) {
    constexpr int staging_depth = 1;
    for (int pass = 0; pass < 100; ++pass) {
        remove_entries(fd, staging_depth);
        if (unlinkat(parent_fd, name, AT_REMOVEDIR) == 0 || errno != ENOTEMPTY) return;
        lseek(fd, 0, SEEK_SET);
    }
}

// The private directory as the signal handler removes it: through its
// descriptor, which also holds the lock that tells a running adrsvc's
// directory from a stale one.
volatile sig_atomic_t private_dir_fd = -1;
char private_dir_path[4096];

void remove_private_dir() {
    const int fd = private_dir_fd;
    if (fd < 0) return;
    private_dir_fd = -1;
    remove_dir(AT_FDCWD, private_dir_path, fd);
    close(fd);
}

extern "C" void on_ending_signal(int sig) {
    remove_private_dir();
    signal(sig, SIG_DFL);
    raise(sig);  // delivered, by its default action, once the handler returns
}

// The signals whose default action ends the process (SIGKILL aside, which
// cannot be caught; SIGPIPE is ignored by main).
bool ends_the_process(int sig) {
    switch (sig) {
        case SIGKILL:
        case SIGPIPE:
        case SIGCHLD:
        case SIGCONT:
        case SIGSTOP:
        case SIGTSTP:
        case SIGTTIN:
        case SIGTTOU:
        case SIGURG:
        case SIGWINCH:
            return false;
        default:
            return sig < 32 || (sig >= SIGRTMIN && sig <= SIGRTMAX);
    }
}

void guard_private_dir(const std::string &dir) {
    if (dir.size() >= sizeof private_dir_path) return;
    std::memcpy(private_dir_path, dir.c_str(), dir.size() + 1);
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return;
    flock(fd, LOCK_EX | LOCK_NB);
    private_dir_fd = fd;
    struct sigaction sa {};
    sa.sa_handler = on_ending_signal;
    sigfillset(&sa.sa_mask);
    for (int sig = 1; sig <= SIGRTMAX; ++sig) {
        struct sigaction old {};
        // A signal ignored from the start (nohup) keeps being ignored.
        if (!ends_the_process(sig) || sigaction(sig, nullptr, &old) != 0 ||
            old.sa_handler == SIG_IGN)
            continue;
        sigaction(sig, &sa, nullptr);
    }
}

// Removes this user's private directories in base that no running adrsvc
// holds: those of runs killed outright (SIGKILL), which could not clean up.
void remove_stale_private_dirs(const std::string &base) {
    DIR *d = opendir(base.c_str());
    if (!d) return;
    const time_t now = std::time(nullptr);
    while (const dirent *entry = readdir(d)) {
        const char *name = entry->d_name;
        if (std::strncmp(name, private_dir_prefix, sizeof private_dir_prefix - 1) != 0 ||
            std::strlen(name) != private_dir_name_len)
            continue;
        const int fd = openat(dirfd(d), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st {};
        if (fstat(fd, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 07777) == 0700 &&
            now - st.st_mtime > stale_after_seconds && flock(fd, LOCK_EX | LOCK_NB) == 0) {
            remove_dir(dirfd(d), name, fd);
        }
        close(fd);
    }
    closedir(d);
}

// A directory for the private transport: $TMPDIR when set, else a memory
// file system (sockets made and removed there cost no disk journal).
std::string private_dir_base() {
    const char *tmpdir = std::getenv("TMPDIR");
    if (tmpdir && *tmpdir) return tmpdir;
    for (const char *base :
         {static_cast<const char *>(std::getenv("XDG_RUNTIME_DIR")), "/dev/shm"}) {
        struct stat st {};
        if (base && *base && stat(base, &st) == 0 && S_ISDIR(st.st_mode) &&
            access(base, W_OK | X_OK) == 0)
            return base;
    }
    return "/tmp";
}

// Whether a probe's errno says only that no service answers (as opposed to
// a directory the transport refuses).
bool nobody_answers(int err) { return err == ENOENT || err == ECONNREFUSED; }

}  // namespace

Session::Session(ServicesChoice choice) : choice_(std::move(choice)) {}

Session::~Session() {
    if (open_) adrsvc_host_close(endpoint_);
    if (emu_) adrsvc_emu_stop(emu_);
    if (!temp_dir_.empty()) {
        if (private_dir_fd >= 0) {
            remove_private_dir();
        } else {
            std::error_code ignored;
            std::filesystem::remove_all(temp_dir_, ignored);
        }
    }
}

void Session::start_emulator() {
    // The emulator's threads take their memory from the one arena: an arena
    // of their own each would cost more to make and unmap than this short
    // run gains by it.
    mallopt(M_ARENA_MAX, 1);
    const std::string base = private_dir_base();
    remove_stale_private_dirs(base);
    std::string pattern = base + "/" + private_dir_prefix + "XXXXXX";
    if (!mkdtemp(pattern.data())) system_failure("cannot make a transport directory in " + pattern);
    temp_dir_ = pattern;
    guard_private_dir(temp_dir_);
    if (adrsvc_host_set_transport_dir(temp_dir_.c_str()) != 0)
        system_failure("cannot use the transport directory " + temp_dir_);
    char error[512] = "";
    const std::string &config = choice_.config_path;
    emu_ = adrsvc_emu_start(config.empty() ? nullptr : config.c_str(), error, sizeof error);
    if (!emu_) {
        // A switch description the emulator refuses is bad input.
        if (!config.empty()) throw UsageError(error);
        throw QueryError(std::string("cannot start the services emulator: ") + error);
    }
    if (config.empty() && !choice_.quiet)
        std::fputs("adrsvc: answering from the built-in sample switch (see --transport)\n", stderr);
}

uint32_t Session::endpoint(uint32_t service) {
    if (open_) return endpoint_;
    std::string dir = choice_.transport_dir;
    bool named = !dir.empty();
    if (!named && choice_.config_path.empty() && !choice_.sample) {
        char buf[4096];
        const int from = adrsvc_host_default_transport_dir(buf, sizeof buf);
        if (from >= 0) dir = buf;
        named = from == 1;
    }
    if (!dir.empty()) {
        char why[512] = "";
        if (adrsvc_host_probe_transport_service(dir.c_str(), service, why, sizeof why) == 0) {
            external_dir_ = dir;
        } else {
            // Services named on the command line or in the environment, or
            // a default directory that exists (services are set up on this
            // machine), and none answer there: say why rather than answer
            // from elsewhere. Only a machine without that directory gets
            // the sample.
            const int err = errno;
            struct stat st {};
            if (named || lstat(dir.c_str(), &st) == 0 || errno != ENOENT)
                throw QueryError(
                    std::string(nobody_answers(err) ? "no services at " : "cannot use ") + why +
                        (named ? "" : " (--sample: the built-in sample switch)"),
                    ADRSVC_ERR_SYSTEM_ERRNO(err));
        }
    }
    if (external_dir_.empty()) {
        start_emulator();
    } else if (adrsvc_host_set_transport_dir(external_dir_.c_str()) != 0) {
        system_failure("cannot use the transport directory " + external_dir_);
    }
    if (adrsvc_host_open(&endpoint_) != 0)
        system_failure("cannot open the transport in " + std::string(adrsvc_host_transport_dir()));
    open_ = true;
    if (choice_.timeout_ms) adrsvc_host_set_wait_cap_ms(endpoint_, choice_.timeout_ms);
    return endpoint_;
}

}  // namespace adrsvc_tool
