// What the queries share: sending a request along a row of the message
// catalogue, the payload of a received message, and the checks and conversions of
// counted reply entries. Replies come from outside the library, so nothing
// here reads a field before the reply has been checked to hold it.
#ifndef ADRSVC_QUERY_H
#define ADRSVC_QUERY_H

#include <adrsvc.h>
#include <arpa/inet.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>

#include <adrsvc_platform.h>
#include "adrsvc_messages.h"
#include "common/payload.h"

namespace adrsvc::query {

// A request payload of exactly its row's length. Bytes the library gives no
// value are sent as zeros.
template <Row row>
struct Request {
    std::uint8_t bytes[facts(row).payload_len] = {};
};

// The blocking exchange along row, with the row's type, length and wait limit.
template <Row row>
std::uint32_t send_receive(std::uint32_t endpoint, const Request<row> &request, void **reply,
                           std::uint32_t *reply_len) noexcept {
    const RowFacts &r = facts(row);
    return adrsvclib_send_receive(endpoint, r.msg_type, r.dest, request.bytes, r.payload_len, reply,
                                  reply_len, r.wait_limit);
}

// The same for a row whose request has no payload.
template <Row row>
requires(facts(row).payload_len == 0) std::uint32_t
    send_receive(std::uint32_t endpoint, void **reply, std::uint32_t *reply_len)
noexcept {
    const RowFacts &r = facts(row);
    return adrsvclib_send_receive(endpoint, r.msg_type, r.dest, nullptr, 0, reply, reply_len,
                                  r.wait_limit);
}

// The send-only form: kbx_send's own result, with the caller's msg. payload
// holds the row's request length.
inline int send(Row row, std::uint32_t endpoint, const void *payload, kbx_msg *msg) noexcept {
    const RowFacts &r = facts(row);
    kbx_addr dest = r.dest;
    return kbx_send(endpoint, &dest, r.msg_type, payload, r.payload_len, msg, 0, 0);
}

template <Row row>
int send(std::uint32_t endpoint, const Request<row> &request, kbx_msg *msg) noexcept {
    return send(row, endpoint, request.bytes, msg);
}

// The send calls that report errno: 0 unless kbx_send returned -1.
inline int errno_of(int sent) noexcept { return sent == -1 ? errno : 0; }

// The payload of a message the caller received.
inline wire::ConstBytes payload_of(const kbx_msg *msg) noexcept {
    return wire::view(kbx_payload_get(msg), kbx_payload_size(msg));
}

// Bytes taken by a header and count entries of entry_size, when a buffer of
// size bytes holds them all; 0 when it does not (a header is never empty).
constexpr std::size_t counted_size(std::size_t size, std::size_t header, std::uint64_t count,
                                   std::size_t entry_size) noexcept {
    if (size < header || count > (size - header) / entry_size) return 0;
    return header + static_cast<std::size_t>(count) * entry_size;
}

// Turns field f of each of count records, the first at offset first and
// each stride bytes on, to host form in place: an interface index through
// ntoh_if_index, a number from big-endian. The caller has checked that the
// records lie inside buf.
inline void convert_field(wire::Bytes buf, const Field &f, std::size_t first, std::size_t count,
                          std::size_t stride) noexcept {
    if (f.kind == Kind::interface)
        wire::change_u32s(buf, first + f.offset, count, stride,
                          [](std::uint32_t v) noexcept { return ntoh_if_index(v); });
    else
        wire::change_u32s(buf, first + f.offset, count, stride,
                          [](std::uint32_t v) noexcept { return ntohl(v); });
}

// The converted fields of a record at offset at.
inline void convert_fields(wire::Bytes buf, std::size_t at,
                           std::span<const Field> fields) noexcept {
    for (const Field &f : fields)
        if (f.converted) convert_field(buf, f, at, 1, 0);
}

// The converted entry fields of count entries of shape, the first at offset
// first; one field at a time, which keeps each loop as tight as a
// hand-written one.
inline void convert_entries(wire::Bytes buf, std::size_t first, std::size_t count,
                            const ReplyShape &shape) noexcept {
    for (const Field &f : shape.entry_fields)
        if (f.converted) convert_field(buf, f, first, count, shape.entry_size);
}

}  // namespace adrsvc::query

#endif
