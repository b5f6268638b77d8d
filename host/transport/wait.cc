// The unit of every wait limit, and deadlines that never overflow.
#include <algorithm>
#include <cstdlib>

#include "transport.h"

namespace adrsvc::host::transport {
namespace {

// The longest a deadline reaches: far enough to be forever, near enough that
// the clock's arithmetic cannot overflow.
constexpr std::chrono::milliseconds kForever{100ll * 365 * 24 * 3600 * 1000};

std::atomic<unsigned> wait_unit_ms{0};  // 0: not read from the environment yet

}  // namespace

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

void set_wait_unit(unsigned ms) noexcept { wait_unit_ms.store(ms ? ms : 1000); }

Clock::time_point deadline_after(uint32_t wait_units) noexcept {
    const uint64_t ms = uint64_t{wait_units ? wait_units : kDefaultWaitUnits} * wait_unit();
    return Clock::now() + std::chrono::milliseconds(std::min<uint64_t>(ms, kForever.count()));
}

int64_t send_limit_us(unsigned cap_ms) noexcept {
    const int64_t limit = int64_t{kDefaultWaitUnits} * wait_unit() * 1000;
    return cap_ms ? std::min(limit, int64_t{cap_ms} * 1000) : limit;
}

Clock::time_point capped(unsigned cap_ms, Clock::time_point deadline) noexcept {
    if (cap_ms == 0) return deadline;
    return std::min(deadline, Clock::now() + std::chrono::milliseconds(cap_ms));
}

}  // namespace adrsvc::host::transport
