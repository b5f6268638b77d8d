// The tokens an endpoint awaits and the replies it keeps for receivers that
// have not asked yet; every function here is called with the endpoint's
// lock.
#include <algorithm>

#include "transport.h"

namespace adrsvc::host::transport {
namespace {

// Tokens whose requests were sent but never received (send-only callers that
// never asked): the oldest are forgotten past this many.
constexpr size_t kMaxOutstanding = 4096;
// Replies kept for receivers that have not asked yet, in bytes; the oldest
// go first.
constexpr size_t kMaxKeptBytes = ADRSVC_HOST_MAX_KEPT_BYTES;

}  // namespace

uint32_t new_token(Endpoint &ep, const std::shared_ptr<Link> &link) noexcept {
    uint32_t t;
    do {
        t = ep.next_token++;
    } while (t == 0 || ep.outstanding.count(t));
    ep.outstanding[t] = Outstanding{link, ep.sent++};
    if (ep.outstanding.size() > kMaxOutstanding) {
        auto oldest = std::min_element(
            ep.outstanding.begin(), ep.outstanding.end(),
            [](const auto &a, const auto &b) { return a.second.order < b.second.order; });
        forget(ep, oldest->first);
    }
    return t;
}

void forget(Endpoint &ep, uint32_t token) noexcept {
    ep.outstanding.erase(token);
    if (Message *m = take_kept(ep, token)) free_message(m);
}

bool awaited_on(const Endpoint &ep, const Link &link, const WireHeader &hdr) noexcept {
    if (!(hdr.flags & kFlagReply)) return false;
    auto it = ep.outstanding.find(hdr.token);
    return it != ep.outstanding.end() && it->second.link.get() == &link &&
           !ep.kept.count(hdr.token);
}

void keep_reply(Endpoint &ep, Message *m) noexcept {
    if (m->capacity > kMaxKeptBytes) {
        free_message(m);
        return;
    }
    while (ep.kept_bytes + m->capacity > kMaxKeptBytes && !ep.kept_order.empty()) {
        const uint32_t oldest = ep.kept_order.front();
        ep.kept_order.pop_front();
        forget(ep, oldest);
    }
    ep.kept[m->data.hdr.token] = m;
    ep.kept_order.push_back(m->data.hdr.token);
    ep.kept_bytes += m->capacity;
}

Message *take_kept(Endpoint &ep, uint32_t token) noexcept {
    auto it = ep.kept.find(token);
    if (it == ep.kept.end()) return nullptr;
    Message *m = it->second;
    ep.kept_bytes -= m->capacity;
    ep.kept.erase(it);
    return m;
}

size_t awaited_count(const Endpoint &ep, const Link &link) noexcept {
    return size_t(std::count_if(ep.outstanding.begin(), ep.outstanding.end(),
                                [&](const auto &o) { return o.second.link.get() == &link; }));
}

void end_link(Endpoint &ep, const std::shared_ptr<Link> &link) noexcept {
    link->ended = true;
    if (auto it = ep.links.find(link->service); it != ep.links.end() && it->second == link)
        ep.links.erase(it);
    // Its requests stay awaited, so that their receivers learn the end; the
    // connection closes when its last sender or reader lets go of it.
    for (auto &[token, o] : ep.outstanding) {
        if (o.link != link) continue;
        o.link.reset();
        o.ended = true;
    }
    ep.cv.notify_all();
}

}  // namespace adrsvc::host::transport
