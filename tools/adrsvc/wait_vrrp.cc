// wait vrrp: polls the VRRP service until it reports the state asked for.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "adrsvc_host.h"
#include "cli.h"
#include "session.h"

namespace adrsvc_tool {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// One 28-byte request per poll: cheap for the service, and a flip is seen
// within a tenth of a second.
constexpr milliseconds kPollInterval{100};
// The help text of --timeout states this value as 30 seconds, so the two must change together.
constexpr uint64_t kDefaultTimeoutMs = 30000;
// A poll waits at most half a second, and never past the deadline.
constexpr uint64_t kLongestPollMs = 500;

// A negative span is raised to 0 before the cast; otherwise a time just past the deadline would
// turn into an enormous unsigned number.
uint64_t ms_between(Clock::time_point from, Clock::time_point to) {
    return static_cast<uint64_t>(
        std::max<int64_t>(0, std::chrono::duration_cast<milliseconds>(to - from).count()));
}

}  // namespace

void wait_vrrp_args(CLI::App &app, Args &args) {
    app.add_option("ADDRESS", args.address, "IPv4 or IPv6 address of the virtual router")
        ->required();
    app.add_option("STATE", args.vrrp_state, "master or backup")->required();
    app.add_option("--timeout", args.wait_timeout,
                   "Give up after SECONDS (decimal, default 30), exit 1")
        ->type_name("SECONDS");
}

int wait_vrrp(Invocation &c) {
    const ip_addr addr = parse_address(c.args.address);
    // A prefix names the state too ("mast"), as the command words may be.
    const std::string &given = c.args.vrrp_state;
    std::string wanted;
    for (const char *state : {"master", "backup"})
        if (!given.empty() && std::string(state).starts_with(given)) wanted = state;
    if (wanted.empty()) throw UsageError("expected master or backup: '" + given + "'");
    const uint64_t timeout_ms = c.args.wait_timeout.empty()
                                    ? kDefaultTimeoutMs
                                    : parse_seconds_ms(c.args.wait_timeout, "--timeout");
    const uint32_t ep = c.session.endpoint(ADRSVC_HOST_SERVICE_VRRP);
    const auto start = Clock::now();
    const auto deadline = start + milliseconds(timeout_ms);
    // The last state the service gave, and what failed since; a poll cut
    // short by the deadline that times out says nothing of the service.
    std::string answer, failure;
    unsigned polls = 0;
    for (;;) {
        const uint64_t left = ms_between(Clock::now(), deadline);
        if (polls > 0 && left == 0) break;
        const uint64_t cap = c.session.within_timeout(
            static_cast<unsigned>(std::clamp<uint64_t>(left, 1, kLongestPollMs)));
        adrsvc_host_set_wait_cap_ms(ep, static_cast<unsigned>(cap));
        uint32_t is_master = 0;
        if_index idx = 0;
        const uint32_t st = adrsvc_local_vrrp_master(ep, &addr, &is_master, &idx);
        ++polls;
        if (st == ADRSVC_OK) {
            answer = is_master ? "master" : "backup";
            failure.clear();
            if (answer == wanted) {
                c.emit({{"address", address_json(addr, std::nullopt)},
                        {"state", answer},
                        {"interface", interface_json(idx)},
                        {"polls", polls}},
                       c.args.address + ": " + answer + " (" + std::to_string(polls) + " poll" +
                           (polls == 1 ? "" : "s") + ")\n");
                return 0;
            }
        } else if (!(st == ADRSVC_ERR_SYSTEM_ERRNO(ETIMEDOUT) && cap == left &&
                     cap < kLongestPollMs)) {
            failure = status_text(st);
        }
        const auto now = Clock::now();
        if (now >= deadline) break;
        std::this_thread::sleep_for(std::min<Clock::duration>(kPollInterval, deadline - now));
    }
    const std::string last =
        answer.empty() ? "no answer" + (failure.empty() ? "" : ": " + failure)
                       : "last answer: " + answer + (failure.empty() ? "" : ", then " + failure);
    throw QueryError(c.args.address + ": not " + wanted + " after " +
                     std::to_string(ms_between(start, Clock::now())) + " ms (" +
                     std::to_string(polls) + " polls every " +
                     std::to_string(kPollInterval.count()) + " ms; " + last + ")");
}

}  // namespace adrsvc_tool
