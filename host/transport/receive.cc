// Receiving replies: one thread at a time reads a connection, each reply
// into a block of its own size, and files what it read, for itself or for
// the receiver still to ask.
#include <sys/time.h>

#include <algorithm>
#include <new>

#include "transport.h"

namespace adrsvc::host::transport {
namespace {

// A blocked receive wakes at least this often; its timeout is set on the
// socket only when this changes, so a long wait costs no extra system call.
constexpr int64_t kReceiveSliceUs = 1000000;

// Reads one message off link with the endpoint's lock released: waiting
// until *deadline, or without one only what is queued now. As
// receive_message, and the link's reader meanwhile.
int read_unlocked(Endpoint &ep, std::unique_lock<std::mutex> &lk, Link &link,
                  const Clock::time_point *deadline, WireMessage *out) {
    link.reading = true;
    const int fd = link.fd;
    lk.unlock();
    if (deadline) {
        const auto left = std::chrono::ceil<std::chrono::microseconds>(*deadline - Clock::now());
        const int64_t timeout = std::clamp<int64_t>(left.count(), 1, kReceiveSliceUs);
        if (timeout != link.receive_timeout_us) {
            timeval tv{static_cast<time_t>(timeout / 1000000),
                       static_cast<suseconds_t>(timeout % 1000000)};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            link.receive_timeout_us = timeout;
        }
    }
    const int rc = receive_message(fd, out, deadline ? 0 : MSG_DONTWAIT, true);
    const int err = errno;
    lk.lock();
    link.reading = false;
    ep.cv.notify_all();
    errno = err;
    return rc;
}

// A message read on link as a reply to hand out, or null (with errno
// ENOMEM when it is one awaited) when it is none; called with the lock.
Message *reply_of(const Endpoint &ep, const Link &link, WireMessage &got) noexcept {
    Message *m =
        awaited_on(ep, link, got.hdr) ? new (std::nothrow) Message{got, got.size} : nullptr;
    if (!m) {
        errno = awaited_on(ep, link, got.hdr) ? ENOMEM : 0;
        release_payload(got);
    }
    return m;
}

}  // namespace

Message *await_reply(uint32_t endpoint, uint32_t token, Clock::time_point deadline) {
    auto ep = find_endpoint(endpoint);
    if (!ep) {
        errno = EBADF;
        return nullptr;
    }
    deadline = capped(ep->wait_cap_ms.load(), deadline);
    std::unique_lock lk(ep->mu);
    // Ends the wait: the reply, or null with err.
    auto done = [&](Message *m, int err) {
        ep->outstanding.erase(token);
        errno = err;
        return m;
    };
    for (;;) {
        if (Message *m = take_kept(*ep, token)) return done(m, 0);
        // Abandoned at the deadline: a late reply for it is thrown away.
        if (Clock::now() >= deadline) return done(nullptr, ETIMEDOUT);
        auto asked = ep->outstanding.find(token);
        if (asked != ep->outstanding.end() && asked->second.ended) return done(nullptr, ECONNRESET);
        std::shared_ptr<Link> link = asked != ep->outstanding.end() ? asked->second.link : nullptr;
        if (!link || link->reading) {
            ep->cv.wait_until(lk, deadline);
            continue;
        }
        WireMessage got;
        if (read_unlocked(*ep, lk, *link, &deadline, &got) != 0) {
            if (errno == ECONNRESET) end_link(*ep, link);
            if (errno == EAGAIN || errno == EINTR || errno == EBADMSG || errno == ECONNRESET)
                continue;
            return done(nullptr, errno);
        }
        const uint32_t got_token = got.hdr.token;
        Message *m = reply_of(*ep, *link, got);
        if (got_token == token && (m || errno == ENOMEM)) return done(m, errno);
        if (m) keep_reply(*ep, m);
    }
}

void drain_queued(Endpoint &ep, const std::shared_ptr<Link> &link) {
    std::unique_lock lk(ep.mu);
    while (!link->reading && !link->ended) {
        WireMessage got;
        if (read_unlocked(ep, lk, *link, nullptr, &got) != 0) {
            if (errno == ECONNRESET) end_link(ep, link);
            if (errno == EBADMSG) continue;
            return;
        }
        if (Message *m = reply_of(ep, *link, got)) keep_reply(ep, m);
    }
}

}  // namespace adrsvc::host::transport
