// Where the services are: the transport directory, which one it is, and
// its checked opening, which the links made in it share.
#include <cstdlib>
#include <cstring>

#include "transport.h"
#include "trusted_dir.h"

namespace adrsvc::host::transport {
namespace {

struct Place {
    std::mutex mu;
    std::string dir;
    bool dir_set = false;
    std::shared_ptr<Directory> open_dir;  // null until a send needs it
    uint64_t openings = 0;                // of the directory, so far
};

Place &place() {
    static auto *p = new Place;  // never destroyed: threads may outlive static destructors
    return *p;
}

// Called with the lock.
const std::string &transport_dir(Place &p) {
    if (!p.dir_set) {
        p.dir = default_transport_dir();
        p.dir_set = true;
    }
    return p.dir;
}

// Opens and checks the transport directory; called with the lock.
// Trusted: owned by root, by this process's user or by the services' system
// user, writable by its owner only, no link on the way. Null with errno.
std::shared_ptr<Directory> open_directory(Place &p) {
    auto d = std::make_shared<Directory>();
    std::string why;
    const std::string &dir = transport_dir(p);
    d->fd = open_transport_dir(dir, 0, geteuid(), &d->owner, &why, service_user());
    if (d->fd < 0) return nullptr;
    if (path_is_steady(dir, d->owner)) d->path = dir;
    d->opening = ++p.openings;
    p.open_dir = d;
    return d;
}

}  // namespace

Directory::~Directory() {
    if (fd >= 0) close(fd);
}

std::string default_transport_dir(bool *from_env) {
    const char *env = std::getenv("ADRSVC_TRANSPORT_DIR");
    if (from_env) *from_env = env && *env;
    if (env && *env) return env;
    if (geteuid() == 0) return "/run/adrsvc";
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime == '/') return std::string(runtime) + "/adrsvc";
    return "/run/user/" + std::to_string(geteuid()) + "/adrsvc";
}

int probe_service(const std::string &dir, std::uint32_t sap, std::string *why) {
    if (dir.empty()) {
        *why = "no transport directory given";
        return EINVAL;
    }
    Directory d;
    d.fd = open_transport_dir(dir, 0, geteuid(), &d.owner, why, service_user());
    if (d.fd < 0) return errno;
    const kbx_addr service{kServiceNode, sap};
    const ServiceName name = service_name(service.node, service.sap);
    // A service whose backlog is full is busy, not missing: a short wait.
    constexpr unsigned kProbeWaitMs = 1000;
    if (connect_link(d, service, kProbeWaitMs)) return 0;
    const int err = errno;
    *why = dir + ": " +
           (err == ENOENT         ? std::string("no service socket ") + name.text
            : err == ECONNREFUSED ? std::string(name.text) + " is left by a service that ended"
            : err == EPERM        ? std::string(name.text) + " is served by another user, refused"
                                  : std::string(name.text) + ": " + std::strerror(err));
    return err;
}

std::shared_ptr<Directory> directory(bool reopen) {
    Place &p = place();
    std::lock_guard lk(p.mu);
    if (p.open_dir && !reopen) return p.open_dir;
    return open_directory(p);
}

void set_directory(const char *dir) {
    Place &p = place();
    std::lock_guard lk(p.mu);
    if (p.dir_set && p.dir == dir && p.open_dir) return;
    p.dir = dir;
    p.dir_set = true;
    p.open_dir.reset();
    open_directory(p);  // when it exists already; else at the first send
}

const char *directory_path() noexcept {
    Place &p = place();
    std::lock_guard lk(p.mu);
    return transport_dir(p).c_str();
}

void lock_directory() noexcept { place().mu.lock(); }
void unlock_directory() noexcept { place().mu.unlock(); }

}  // namespace adrsvc::host::transport
