// Context resolution: a 32-byte identifier to two numbers. The
// all-zero identifier is answered here without asking the service.
#include <adrsvc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "service/query.h"

namespace {

using namespace adrsvc;

namespace context = layout::resolve_context;

constexpr std::size_t kContextSize = context::request::context.size;
constexpr std::uint32_t kResolved = 1;
constexpr std::uint32_t kZeroContextFirst = 31;
constexpr std::uint32_t kZeroContextSecond = 0;

}  // namespace

// ADRSVC_OK alone does not mean resolved: callers must check *found_out, which is cleared first
// and stays 0 on failure or when the service finds nothing. In those cases *first_out and
// *second_out are left unwritten.
extern "C" uint32_t adrsvc_resolve_context(uint32_t endpoint, const void *context,
                                           uint32_t *first_out, uint32_t *second_out,
                                           uint32_t *found_out) noexcept {
    *found_out = 0;
    const auto *id = static_cast<const std::uint8_t *>(context);
    if (std::all_of(id, id + kContextSize, [](std::uint8_t b) { return b == 0; })) {
        *found_out = 1;
        *first_out = kZeroContextFirst;
        *second_out = kZeroContextSecond;
        return ADRSVC_OK;
    }

    query::Request<Row::resolve_context> request;
    // The request starts zeroed, so bytes outside the identifier go out as zeros.
    std::memcpy(request.bytes + context::request::context.offset, id, kContextSize);
    void *reply = nullptr;
    std::uint32_t len = 0;
    // On failure no reply was handed over, so there is nothing to free.
    if (const std::uint32_t status = query::send_receive(endpoint, request, &reply, &len))
        return status;

    const wire::ConstBytes copy = wire::view(reply, len);
    // The fields are loaded by value, so the reply can be freed before the checks and no later
    // return has to release it.
    const auto found = wire::load_be32(copy, context::reply::found.offset);
    const auto first = wire::load_be32(copy, context::reply::first.offset);
    const auto second = wire::load_be32(copy, context::reply::second.offset);
    std::free(reply);
    // A reply too short for all three fields is refused, even if it holds found.
    if (!found || !first || !second) return ADRSVC_ERR_BAD_REPLY;
    // A found value of 2, say, returns ADRSVC_OK with *found_out still 0.
    if (*found == kResolved) {
        *found_out = 1;
        *first_out = *first;
        *second_out = *second;
    }
    return ADRSVC_OK;
}
