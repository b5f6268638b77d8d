// Sending a request: on the endpoint's connection to its service, made or
// made anew where needed, with its token registered first.
#include "transport.h"

namespace adrsvc::host::transport {
namespace {

// Past this many requests awaited on one connection, a send also reads what
// is queued there: a caller that sends and never receives would otherwise
// fill its own connection until the service made it wait.
constexpr size_t kReadAlongPast = 4;

// The endpoint's link to dest as made in dir, connected now when it has
// none yet or one made in an earlier opening; called with its lock.
std::shared_ptr<Link> link_to(Endpoint &ep, const Directory &dir, const kbx_addr &dest) {
    const uint64_t service = service_key(dest);
    if (auto it = ep.links.find(service); it != ep.links.end() && it->second->dir == dir.opening)
        return it->second;
    std::shared_ptr<Link> link = connect_link(dir, dest, ep.wait_cap_ms.load());
    const int err = errno;
    if (link)
        ep.links[service] = link;
    else
        ep.links.erase(service);
    errno = err;
    return link;
}

// Whether err says the service is missing or gone, so that it may have been
// started anew since the directory was opened.
bool service_gone(int err) noexcept {
    return err == ENOENT || err == ECONNREFUSED || err == EPIPE || err == ECONNRESET;
}

}  // namespace

uint64_t service_key(const kbx_addr &dest) noexcept { return uint64_t{dest.node} << 32 | dest.sap; }

int send_request(uint32_t endpoint, const kbx_addr *dest, uint32_t type, uint32_t flags,
                 const void *payload, uint32_t len, Clock::time_point deadline, uint32_t *token) {
    if (!dest || (!payload && len != 0)) {
        errno = EINVAL;
        return -1;
    }
    if (len > kMaxMessage - sizeof(WireHeader)) {
        errno = EMSGSIZE;
        return -1;
    }
    auto ep = find_endpoint(endpoint);
    if (!ep) {
        errno = EBADF;
        return -1;
    }
    const unsigned cap_ms = ep->wait_cap_ms.load();
    deadline = capped(cap_ms, deadline);
    // A service that is missing, or ended, may have been started anew since
    // the directory was opened: once more, in a new opening.
    int err = 0;
    for (bool reopened : {false, true}) {
        auto dir = directory(reopened);
        if (!dir) return -1;
        std::shared_ptr<Link> link;
        uint32_t t = 0;
        bool crowded = false;
        {
            std::lock_guard lk(ep->mu);
            link = link_to(*ep, *dir, *dest);
            // Registered before sending: the reply may come before send returns.
            if (link) {
                t = new_token(*ep, link);
                crowded = awaited_count(*ep, *link) > kReadAlongPast;
            } else {
                err = errno;
            }
        }
        if (link) {
            // Its reply may come as a file (receive_message takes it).
            const WireHeader hdr{kWireMagic, type, t, flags | kFlagTakesFile};
            if (send_on(*link, hdr, payload, len, deadline, cap_ms) == 0) {
                if (crowded) drain_queued(*ep, link);
                *token = t;
                return 0;
            }
            err = errno;
            std::lock_guard lk(ep->mu);
            forget(*ep, t);
            if (err == EPIPE || err == ECONNRESET) end_link(*ep, link);
        }
        if (!service_gone(err)) break;
    }
    // A service gone for good is one nobody serves.
    errno = err == EPIPE || err == ECONNRESET ? ECONNREFUSED : err;
    return -1;
}

}  // namespace adrsvc::host::transport
