#include "session.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "adrsvc_emu.h"
#include "adrsvc_host.h"
#include "cli.h"

namespace adrsvc_tool {

namespace {

[[noreturn]] void system_failure(const std::string &what) {
    fail(what, ADRSVC_ERR_SYSTEM_ERRNO(errno));
}

// The private directory as the signal handler removes it: through a
// descriptor and raw system calls, which are safe in a handler.
volatile sig_atomic_t private_dir_fd = -1;
char private_dir_path[4096];
constexpr int cleanup_signals[] = {SIGINT, SIGTERM, SIGHUP};

void remove_private_dir() {
    const int fd = private_dir_fd;
    if (fd < 0) return;
    private_dir_fd = -1;
    alignas(8) char buf[4096];
    for (long n; (n = syscall(SYS_getdents64, fd, buf, sizeof buf)) > 0;) {
        for (long off = 0; off < n;) {
            const auto *entry = reinterpret_cast<const dirent64 *>(buf + off);
            const char *name = entry->d_name;
            if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) unlinkat(fd, name, 0);
            off += entry->d_reclen;
        }
    }
    close(fd);
    rmdir(private_dir_path);
}

extern "C" void on_cleanup_signal(int sig) {
    remove_private_dir();
    signal(sig, SIG_DFL);
    raise(sig);
}

void guard_private_dir(const std::string &dir) {
    if (dir.size() >= sizeof private_dir_path) return;
    std::memcpy(private_dir_path, dir.c_str(), dir.size() + 1);
    private_dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    struct sigaction sa {};
    sa.sa_handler = on_cleanup_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : cleanup_signals) sigaddset(&sa.sa_mask, sig);
    for (int sig : cleanup_signals) sigaction(sig, &sa, nullptr);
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

}  // namespace

Session::Session(std::string config_path, std::string transport_dir, bool quiet)
    : config_path_(std::move(config_path)),
      transport_dir_(std::move(transport_dir)),
      quiet_(quiet) {
    // The library's own default: running services named by the environment.
    const char *env = std::getenv("ADRSVC_TRANSPORT_DIR");
    if (transport_dir_.empty() && config_path_.empty() && env && *env) transport_dir_ = env;
}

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
    std::string pattern = private_dir_base() + "/adrsvc.XXXXXX";
    if (!mkdtemp(pattern.data())) system_failure("cannot make a transport directory in " + pattern);
    temp_dir_ = pattern;
    guard_private_dir(temp_dir_);
    if (adrsvc_host_set_transport_dir(temp_dir_.c_str()) != 0)
        system_failure("cannot use the transport directory " + temp_dir_);
    char error[512] = "";
    emu_ = adrsvc_emu_start(config_path_.empty() ? nullptr : config_path_.c_str(), error,
                            sizeof error);
    if (!emu_) {
        // A switch description the emulator refuses is bad input.
        if (!config_path_.empty()) throw UsageError(error);
        throw QueryError(std::string("cannot start the services emulator: ") + error);
    }
    if (config_path_.empty() && !quiet_)
        std::fputs("adrsvc: answering from the built-in sample switch (see --transport)\n", stderr);
}

uint32_t Session::endpoint() {
    if (open_) return endpoint_;
    if (transport_dir_.empty()) {
        start_emulator();
    } else {
        std::error_code ec;
        const auto kind = std::filesystem::status(transport_dir_, ec).type();
        if (kind == std::filesystem::file_type::not_found)
            throw QueryError("no services at " + transport_dir_ + " (no such directory)");
        if (kind != std::filesystem::file_type::directory)
            throw UsageError("not a transport directory: " + transport_dir_);
        if (adrsvc_host_set_transport_dir(transport_dir_.c_str()) != 0)
            system_failure("cannot use the transport directory " + transport_dir_);
    }
    if (adrsvc_host_open(&endpoint_) != 0)
        system_failure("cannot open the transport in " + std::string(adrsvc_host_transport_dir()));
    open_ = true;
    return endpoint_;
}

}  // namespace adrsvc_tool
