// The emulator's trace: one JSON line for every request it handles and one
// for what became of it, so a developer sees what their program sends.
#ifndef ADRSVC_EMU_TRACE_H
#define ADRSVC_EMU_TRACE_H

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace adrsvc::emu {

struct TracedRequest {
    uint32_t sap;
    uint32_t type;
    uint32_t token;
    bool one_shot;
    const uint8_t *payload;
    size_t len;
    const sockaddr_un *peer;
    socklen_t peer_len;
    // When set (under the manual clock), shown instead of the time of day
    // and the peer's socket name.
    std::string time = {};
    std::string peer_label = {};
};

// The time of day as the trace shows it.
std::string now_utc();
// A virtual time, ms after serving began, in the form of the trace's times
// counted from 1970-01-01T00:00:00Z.
std::string virtual_time(uint64_t ms);

// The request's line.
std::string trace_request(const TracedRequest &req);
// The line of its outcome: "reply", "reject" or "drop"; delay_ms when the
// reply leaves late; count_offset where the reply's leading count is (-1:
// none).
std::string trace_outcome(const TracedRequest &req, const char *outcome, const uint8_t *reply,
                          size_t reply_len, int count_offset, uint32_t delay_ms);

}  // namespace adrsvc::emu

#endif
