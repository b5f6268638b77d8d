// One datagram of rtnetlink notifications, walked and decoded as the kernel
// view does (any sequence number and port; links, addresses, routes and
// nexthop objects, new and deleted alike), against a plain model that reads
// the bytes by offset. A datagram is taken whole or not at all: the view
// loads its tables again rather than apply part of one.
//
// Input: the datagram, copied to a block of exactly its size so that any
// read past it is caught.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "netlink_model.h"

namespace {

using namespace adrsvc::kernel;
using namespace netlink_model;

struct Result {
    bool whole;
    std::vector<std::string> records;
    bool operator==(const Result &) const = default;
};

template <class Record>
bool decoded(const nlmsghdr &m, bool (*decode)(const nlmsghdr &, Record &), Result &r) {
    Record record;
    if (!decode(m, record)) return false;
    r.records.push_back(text(record));
    return true;
}

Result library(const std::uint8_t *buf, std::size_t len) {
    Result r{};
    r.whole = walk_notifications(buf, len, [&](const nlmsghdr &m) {
        switch (m.nlmsg_type) {
            case RTM_NEWLINK:
            case RTM_DELLINK:
                return decoded(m, decode_link, r);
            case RTM_NEWADDR:
            case RTM_DELADDR:
                return decoded(m, decode_address, r);
            case RTM_NEWROUTE:
            case RTM_DELROUTE:
                return decoded<Route>(m, decode_route, r);
            case RTM_NEWNEXTHOP:
            case RTM_DELNEXTHOP:
                return decoded<Nexthop>(m, decode_nexthop, r);
            default:
                return true;
        }
    });
    if (!r.whole) r.records.clear();
    return r;
}

Result model(const std::uint8_t *buf, std::size_t len) {
    Result r{true, {}};
    for (std::size_t at = 0; at < len;) {
        const std::uint8_t *m = buf + at;
        const std::size_t mlen = len - at >= 16 ? u32(m) : 0;
        if (mlen < 16 || align4(mlen) > len - at) return {false, {}};
        const unsigned type = u16(m + 4);
        const std::size_t payload = mlen - 16, tail = align4(mlen);
        std::string record;
        bool ok = true, kept = true;
        if (type == 16 || type == 17)  // RTM_NEWLINK, RTM_DELLINK
            ok = model_link(m, payload, tail, record);
        else if (type == 20 || type == 21)  // addresses
            ok = model_address(m, payload, tail, record);
        else if (type == 24 || type == 25)  // routes
            ok = model_route(m, payload, tail, record);
        else if (type == 104 || type == 105)  // nexthop objects
            ok = model_nexthop(m, payload, tail, record);
        else
            kept = false;
        if (!ok) return {false, {}};
        if (kept) r.records.push_back(record);
        at += align4(mlen);
    }
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size > 65536) return 0;
    auto *buf = static_cast<std::uint8_t *>(std::malloc(size == 0 ? 1 : size));
    if (buf == nullptr) return 0;
    std::memcpy(buf, data, size);
    const Result got = library(buf, size);
    const Result want = model(buf, size);
    std::free(buf);
    if (!(got == want)) std::abort();
    return 0;
}
