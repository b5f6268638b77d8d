// One receive buffer of an rtnetlink reply, walked and decoded as the
// kernel-direct calls do, against a plain model that reads the bytes by
// offset: message headers (short, lying lengths, another sequence number or
// port), NLMSG_ERROR and NLMSG_DONE anywhere, attributes that run short or
// past their message, and the address, route and link fields the calls use.
//
// Input: one byte choosing the message kind (address, route, link), then the
// buffer, copied to a block of exactly its size so that any read past it is
// caught.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "netlink_model.h"

namespace {

using namespace adrsvc::kernel;
using namespace netlink_model;

constexpr std::uint32_t kSeq = 0x01020304, kPort = 0x0A0B0C0D;

struct Result {
    int outcome;
    std::uint32_t status;
    bool interrupted;
    std::vector<std::string> records;
    bool operator==(const Result &) const = default;
};

constexpr std::uint16_t kTypes[] = {RTM_NEWADDR, RTM_NEWROUTE, RTM_NEWLINK};

Result library(int kind, const std::uint8_t *buf, std::size_t len) {
    Result r{};
    const Walk walk = walk_messages(buf, len, {kSeq, kPort}, [&](const nlmsghdr &m) {
        if (m.nlmsg_type != kTypes[kind]) return true;
        bool ok = false;
        if (kind == 0) {
            Address a;
            if ((ok = decode_address(m, a))) r.records.push_back(text(a));
        } else if (kind == 1) {
            Route route;
            if ((ok = decode_route(m, route))) r.records.push_back(text(route));
        } else {
            Link l;
            if ((ok = decode_link(m, l))) r.records.push_back(text(l));
        }
        return ok;
    });
    r.outcome = static_cast<int>(walk.outcome);
    r.status = walk.status;
    r.interrupted = walk.interrupted;
    return r;
}

Result model(int kind, const std::uint8_t *buf, std::size_t len) {
    Result r{};
    auto fail = [&](std::uint32_t status) {
        r.outcome = static_cast<int>(Outcome::failed);
        r.status = status;
        return r;
    };
    std::size_t at = 0;
    while (at < len) {
        const std::uint8_t *m = buf + at;
        if (len - at < 16) return fail(ADRSVC_ERR_BAD_REPLY);
        const std::size_t mlen = u32(m);
        if (mlen < 16 || align4(mlen) > len - at) return fail(ADRSVC_ERR_BAD_REPLY);
        if (u32(m + 8) != kSeq || u32(m + 12) != kPort) return fail(ADRSVC_ERR_BAD_REPLY);
        if (u16(m + 6) & NLM_F_DUMP_INTR) r.interrupted = true;
        const unsigned type = u16(m + 4);
        const std::size_t payload = mlen - 16;
        if (type == NLMSG_DONE || type == NLMSG_ERROR) {
            if (type == NLMSG_ERROR && payload < 20) return fail(ADRSVC_ERR_BAD_REPLY);
            const std::int32_t error = payload >= 4 ? static_cast<std::int32_t>(u32(m + 16)) : 0;
            if (error < 0)
                return fail(ADRSVC_ERR_SYSTEM | ((0u - static_cast<std::uint32_t>(error)) & 0xFFF));
            r.outcome = static_cast<int>(Outcome::done);
            return r;
        }
        if (type == kTypes[kind]) {
            std::string record;
            const bool ok = kind == 0   ? model_address(m, payload, align4(mlen), record)
                            : kind == 1 ? model_route(m, payload, align4(mlen), record)
                                        : model_link(m, payload, align4(mlen), record);
            if (!ok) return fail(ADRSVC_ERR_BAD_REPLY);
            r.records.push_back(record);
        }
        at += align4(mlen);
    }
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 1 || size > 65536) return 0;
    const int kind = data[0] % 3;
    const std::size_t len = size - 1;
    // Exactly the buffer, so that ASan sees a read past it.
    auto *buf = static_cast<std::uint8_t *>(std::malloc(len == 0 ? 1 : len));
    if (buf == nullptr) return 0;
    std::memcpy(buf, data + 1, len);
    const Result got = library(kind, buf, len);
    const Result want = model(kind, buf, len);
    std::free(buf);
    if (!(got == want)) std::abort();
    return 0;
}
