// The endpoints of this process, by id, and what becomes of them across
// fork.
#include <pthread.h>
#include <sys/random.h>

#include <vector>

#include "transport.h"

namespace adrsvc::host::transport {
namespace {

struct Registry {
    std::mutex mu;
    std::map<uint32_t, std::shared_ptr<Endpoint>> endpoints;
    uint32_t next_id = 1;
};

void lock_for_fork() noexcept;
void unlock_after_fork() noexcept;
void disown_after_fork() noexcept;

Registry &registry() {
    static Registry *r = [] {
        pthread_atfork(lock_for_fork, unlock_after_fork, disown_after_fork);
        return new Registry;  // never destroyed: threads may outlive static destructors
    }();
    return *r;
}

// Around fork the registry, the directory and every endpoint are locked, so
// the child copies them whole. The child then closes what it inherited: an
// endpoint shares its connections with the parent, and the two would take
// each other's replies. Its ids stay unknown (EBADF) in the child, which
// opens its own. The inherited objects are never destroyed: their
// condition variables may count waiters that exist only in the parent.
void lock_for_fork() noexcept {
    Registry &r = registry();
    r.mu.lock();
    lock_directory();
    for (auto &[id, ep] : r.endpoints) ep->mu.lock();
}

void unlock_after_fork() noexcept {
    Registry &r = registry();
    for (auto &[id, ep] : r.endpoints) ep->mu.unlock();
    unlock_directory();
    r.mu.unlock();
}

void disown_after_fork() noexcept {
    Registry &r = registry();
    static auto *inherited = new std::vector<std::shared_ptr<Endpoint>>;
    for (auto &[id, ep] : r.endpoints) {
        for (auto &[service, link] : ep->links) {
            if (link->fd >= 0) close(link->fd);
            link->fd = -1;
        }
        ep->mu.unlock();
        inherited->push_back(std::move(ep));
    }
    r.endpoints.clear();
    unlock_directory();
    r.mu.unlock();
}

uint32_t random_token() noexcept {
    uint32_t t = 0;
    if (getrandom(&t, sizeof t, GRND_NONBLOCK) != sizeof t)
        t = static_cast<uint32_t>(Clock::now().time_since_epoch().count()) ^ (getpid() << 16);
    return t;
}

}  // namespace

void free_message(Message *m) noexcept {
    release_payload(m->data);
    delete m;
}

void *take_payload(Message *m) noexcept {
    void *payload = std::exchange(m->data.payload, nullptr);
    delete m;
    return payload;
}

Endpoint::~Endpoint() {
    for (auto &[token, m] : kept) free_message(m);
}

std::shared_ptr<Endpoint> find_endpoint(uint32_t id) {
    Registry &r = registry();
    std::lock_guard lk(r.mu);
    auto it = r.endpoints.find(id);
    if (it == r.endpoints.end()) return nullptr;
    return it->second;
}

int open_endpoint(uint32_t *id) noexcept {
    auto ep = std::make_shared<Endpoint>();
    ep->next_token = random_token();
    directory(false);  // opened now, so that a first send opens no descriptor
    Registry &r = registry();
    std::lock_guard lk(r.mu);
    *id = r.next_id++;
    if (r.next_id == 0) r.next_id = 1;
    r.endpoints[*id] = std::move(ep);
    return 0;
}

int close_endpoint(uint32_t id) noexcept {
    Registry &r = registry();
    std::shared_ptr<Endpoint> ep;
    {
        std::lock_guard lk(r.mu);
        auto it = r.endpoints.find(id);
        if (it == r.endpoints.end()) {
            errno = EBADF;
            return -1;
        }
        ep = std::move(it->second);
        r.endpoints.erase(it);
    }
    return 0;  // the connections and kept replies go with the last user
}

}  // namespace adrsvc::host::transport
