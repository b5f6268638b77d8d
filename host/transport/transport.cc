// The message transport on this machine. An endpoint is a datagram socket
// with a kernel-chosen abstract name; a service is a socket named after its
// node and service access point in the transport directory. Replies carry the
// token of their request; one receiving thread at a time reads the socket and
// keeps replies for other outstanding tokens until their own receivers ask.
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <utility>

#include "adrsvc_host.h"
#include <adrsvc_platform.h>
#include "framing.h"

namespace {

using namespace adrsvc::host;
using Clock = std::chrono::steady_clock;

constexpr const char *kDefaultTransportDir = "/tmp/adrsvc-transport";
// Wait limit when a receive gives none, in wait units.
constexpr uint32_t kDefaultWaitUnits = 30;
// Tokens whose requests were sent but never received (send-only callers that
// never asked): the oldest are forgotten past this many.
constexpr size_t kMaxOutstanding = 4096;

// Tags in the second word of a kbx_msg, above its token.
constexpr uint64_t kSentTag = 0x5345ull;
constexpr uint64_t kReceivedTag = 0x5245ull;

struct Message {
    Datagram data;
};

struct Endpoint {
    int fd = -1;
    std::mutex mu;
    std::condition_variable cv;
    uint32_t next_token = 1;
    bool reading = false;
    std::set<uint32_t> outstanding;
    std::map<uint32_t, Message *> kept;
    // The block of the last large reply released, reused for the next one:
    // a fresh multi-megabyte block costs a page fault per page.
    void *spare = nullptr;
    size_t spare_size = 0;

    ~Endpoint() {
        std::free(spare);
        for (auto &[token, m] : kept) {
            std::free(m->data.payload);
            delete m;
        }
        if (fd >= 0) close(fd);
    }
};

struct Registry {
    std::mutex mu;
    std::map<uint32_t, std::shared_ptr<Endpoint>> endpoints;
    uint32_t next_id = 1;
    std::string dir;
    bool dir_set = false;
};

Registry &registry() {
    static Registry r;
    return r;
}

std::atomic<unsigned> wait_unit_ms{0};  // 0: not read from the environment yet

unsigned wait_unit() noexcept {
    unsigned ms = wait_unit_ms.load();
    if (ms != 0) return ms;
    ms = 1000;
    if (const char *env = std::getenv("ADRSVC_WAIT_UNIT_MS")) {
        char *end = nullptr;
        unsigned long v = std::strtoul(env, &end, 10);
        if (end != env && *end == '\0' && v > 0 && v < 3600000) ms = static_cast<unsigned>(v);
    }
    wait_unit_ms.store(ms);
    return ms;
}

std::string transport_dir() {
    Registry &r = registry();
    std::lock_guard lk(r.mu);
    if (!r.dir_set) {
        const char *env = std::getenv("ADRSVC_TRANSPORT_DIR");
        r.dir = env && *env ? env : kDefaultTransportDir;
        r.dir_set = true;
    }
    return r.dir;
}

std::shared_ptr<Endpoint> find_endpoint(uint32_t id) {
    Registry &r = registry();
    std::lock_guard lk(r.mu);
    auto it = r.endpoints.find(id);
    if (it == r.endpoints.end()) return nullptr;
    return it->second;
}

void free_message(Message *m) noexcept {
    std::free(m->data.payload);
    delete m;
}

Message *message_of(const kbx_msg *msg) noexcept {
    if (!msg || (msg->opaque[1] >> 32) != kReceivedTag) return nullptr;
    return reinterpret_cast<Message *>(static_cast<uintptr_t>(msg->opaque[0]));
}

constexpr size_t kSpareMin = 256 * 1024;

// Keeps the larger of block and the endpoint's spare; called with its lock.
void keep_spare(Endpoint &ep, void *block, size_t size) noexcept {
    if (size < kSpareMin || size <= ep.spare_size) {
        if (block != ep.spare) std::free(block);
        return;
    }
    std::free(ep.spare);
    ep.spare = block;
    ep.spare_size = size;
}

// Sends a request; its token in *token. -1 with errno.
int send_request(uint32_t endpoint, const kbx_addr *dest, uint32_t type, uint32_t flags,
                 const void *payload, uint32_t len, uint32_t *token) {
    if (!dest || (!payload && len != 0)) {
        errno = EINVAL;
        return -1;
    }
    auto ep = find_endpoint(endpoint);
    if (!ep) {
        errno = EBADF;
        return -1;
    }
    sockaddr_un to;
    socklen_t to_len;
    if (!service_address(transport_dir(), dest->node, dest->sap, &to, &to_len)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    uint32_t t;
    {
        std::lock_guard lk(ep->mu);
        t = ep->next_token++;
        if (ep->next_token == 0) ep->next_token = 1;
        // Registered before sending: the reply may come before send returns.
        ep->outstanding.insert(t);
        if (ep->outstanding.size() > kMaxOutstanding) {
            const uint32_t oldest = *ep->outstanding.begin();
            ep->outstanding.erase(ep->outstanding.begin());
            if (auto it = ep->kept.find(oldest); it != ep->kept.end()) {
                free_message(it->second);
                ep->kept.erase(it);
            }
        }
    }
    WireHeader hdr{kWireMagic, type, t, flags};
    if (send_message(ep->fd, &to, to_len, hdr, payload, len, 0) < 0) {
        int err = errno;
        std::lock_guard lk(ep->mu);
        ep->outstanding.erase(t);
        errno = err;
        return -1;
    }
    *token = t;
    return 0;
}

// Waits until the reply for token arrives or the wait limit runs out.
Message *receive_reply(uint32_t endpoint, uint32_t token, uint32_t wait_units) {
    auto ep = find_endpoint(endpoint);
    if (!ep) {
        errno = EBADF;
        return nullptr;
    }
    const auto deadline =
        Clock::now() + std::chrono::milliseconds(
                           uint64_t{wait_units ? wait_units : kDefaultWaitUnits} * wait_unit());
    std::unique_lock lk(ep->mu);
    for (;;) {
        if (auto it = ep->kept.find(token); it != ep->kept.end()) {
            Message *m = it->second;
            ep->kept.erase(it);
            ep->outstanding.erase(token);
            return m;
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            // Abandoned: a late reply for this token is thrown away on arrival.
            ep->outstanding.erase(token);
            errno = ETIMEDOUT;
            return nullptr;
        }
        if (ep->reading) {
            ep->cv.wait_until(lk, deadline);
            continue;
        }
        ep->reading = true;
        void *spare = std::exchange(ep->spare, nullptr);
        const size_t spare_size = std::exchange(ep->spare_size, 0);
        lk.unlock();
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        pollfd pfd{ep->fd, POLLIN, 0};
        int ready = poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left, INT32_MAX)));
        int err = errno;
        Message *m = nullptr;
        if (ready > 0) {
            m = new (std::nothrow) Message;
            if (m && receive_message(ep->fd, &m->data, nullptr, nullptr, &spare, spare_size) != 0) {
                err = errno;
                delete m;
                m = nullptr;
            }
        }
        lk.lock();
        if (spare) keep_spare(*ep, spare, spare_size);
        ep->reading = false;
        ep->cv.notify_all();
        if (m) {
            uint32_t t = m->data.hdr.token;
            if (!(m->data.hdr.flags & kFlagReply) || !ep->outstanding.count(t) ||
                ep->kept.count(t)) {
                free_message(m);
            } else {
                ep->kept[t] = m;
            }
        } else if (ready < 0 && err != EINTR) {
            ep->outstanding.erase(token);
            errno = err;
            return nullptr;
        }
    }
}

}  // namespace

extern "C" {

int adrsvc_host_open(uint32_t *endpoint) noexcept {
    if (!endpoint) {
        errno = EINVAL;
        return -1;
    }
    auto ep = std::make_shared<Endpoint>();
    ep->fd = open_socket(nullptr, 0);
    if (ep->fd < 0) return -1;
    Registry &r = registry();
    std::lock_guard lk(r.mu);
    uint32_t id = r.next_id++;
    if (r.next_id == 0) r.next_id = 1;
    r.endpoints[id] = std::move(ep);
    *endpoint = id;
    return 0;
}

int adrsvc_host_close(uint32_t endpoint) noexcept {
    Registry &r = registry();
    std::shared_ptr<Endpoint> ep;
    {
        std::lock_guard lk(r.mu);
        auto it = r.endpoints.find(endpoint);
        if (it == r.endpoints.end()) {
            errno = EBADF;
            return -1;
        }
        ep = std::move(it->second);
        r.endpoints.erase(it);
    }
    return 0;  // the socket and kept replies go with the last user
}

int adrsvc_host_set_transport_dir(const char *dir) noexcept {
    if (!dir || !*dir) {
        errno = EINVAL;
        return -1;
    }
    Registry &r = registry();
    std::lock_guard lk(r.mu);
    r.dir = dir;
    r.dir_set = true;
    return 0;
}

const char *adrsvc_host_transport_dir(void) noexcept {
    transport_dir();
    Registry &r = registry();
    std::lock_guard lk(r.mu);
    return r.dir.c_str();
}

void adrsvc_host_set_wait_unit_ms(unsigned ms) noexcept { wait_unit_ms.store(ms ? ms : 1000); }

int kbx_send(uint32_t endpoint, const kbx_addr *dest, uint32_t msg_type, const void *payload,
             uint32_t payload_len, kbx_msg *msg, uint32_t, uint32_t) noexcept {
    if (!msg) {
        errno = EINVAL;
        return -1;
    }
    uint32_t token;
    if (send_request(endpoint, dest, msg_type, 0, payload, payload_len, &token) != 0) return -1;
    msg->opaque[0] = 0;
    msg->opaque[1] = kSentTag << 32 | token;
    return 0;
}

uint32_t kbx_rr_token_get(const kbx_msg *msg) noexcept {
    return msg ? static_cast<uint32_t>(msg->opaque[1]) : 0;
}

int kbx_drop(uint32_t endpoint, kbx_msg *msg) noexcept {
    if (!msg) return -1;
    if (Message *m = message_of(msg)) {
        if (auto ep = find_endpoint(endpoint); ep && m->data.len >= kSpareMin) {
            std::lock_guard lk(ep->mu);
            keep_spare(*ep, m->data.payload, block_size(m->data.len));
            m->data.payload = nullptr;
        }
        free_message(m);
    }
    msg->opaque[0] = msg->opaque[1] = 0;
    return 0;
}

int kbx_recv(uint32_t endpoint, kbx_msg *msg, const kbx_recv_opts *opts) noexcept {
    if (!msg || !opts) {
        errno = EINVAL;
        return -1;
    }
    Message *m = receive_reply(endpoint, opts->word[ADRSVC_RECV_WORD_TOKEN],
                               opts->word[ADRSVC_RECV_WORD_WAIT]);
    if (!m) return -1;
    msg->opaque[0] = reinterpret_cast<uintptr_t>(m);
    msg->opaque[1] = kReceivedTag << 32 | m->data.hdr.token;
    return 0;
}

int kbx_is_reject(const kbx_msg *msg) noexcept {
    Message *m = message_of(msg);
    return m && (m->data.hdr.flags & kFlagReject) ? 1 : 0;
}

uint32_t kbx_payload_size(const kbx_msg *msg) noexcept {
    Message *m = message_of(msg);
    return m ? static_cast<uint32_t>(m->data.len) : 0;
}

const void *kbx_payload_get(const kbx_msg *msg) noexcept {
    Message *m = message_of(msg);
    return m ? m->data.payload : nullptr;
}

int dqr_req_resp(uint32_t msg_type, int, const void *req, void *answer, uint32_t *len, const char *,
                 const char *, uint32_t sap, uint32_t endpoint, int) noexcept {
    if (!req || !answer || !len) {
        errno = EINVAL;
        return -1;
    }
    const kbx_addr dest{kServiceNode, sap};
    uint32_t token;
    if (send_request(endpoint, &dest, msg_type, kFlagOneShot, req, *len, &token) != 0) return -1;
    Message *m = receive_reply(endpoint, token, 0);
    if (!m) return -1;
    int rc = 0;
    if (m->data.hdr.flags & kFlagReject || m->data.len != *len) {
        errno = EPROTO;
        rc = -1;
    } else {
        std::memcpy(answer, m->data.payload, m->data.len);
    }
    free_message(m);
    return rc;
}
}
