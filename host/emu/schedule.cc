#include "schedule.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "trace.h"

namespace adrsvc::emu {
namespace {

// How long advance waits for a service to report that it sent what was due.
constexpr auto kServicePatience = std::chrono::seconds(5);
// Clients whose trace names are kept under the manual clock; later ones
// show their socket's own name.
constexpr size_t kMaxNamedClients = 4096;

uint64_t ms_of(Clock::time_point t) {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
}

}  // namespace

Schedule::Schedule(Hooks hooks) : hooks_(std::move(hooks)) {}

Schedule::~Schedule() {
    stop();
    for (Waker &w : wakers_) close(w.fd);
}

void Schedule::stop() {
    {
        std::lock_guard lk(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void Schedule::begin(std::shared_ptr<const Model> base, Timeline timeline) {
    {
        std::lock_guard lk(mu_);
        base_ = base;
        current_ = base;
        timeline_ = std::move(timeline);
        next_ = 0;
        cycle_start_ = manual_ ? virtual_ms_.load() : real_ms();
        down_.clear();
        hooks_.install(base, true);
        apply_due(cycle_start_);
        if (!manual_ && !timeline_.steps.empty() && !thread_.joinable() && !stopping_)
            thread_ = std::thread([this] { run(); });
    }
    cv_.notify_all();
}

uint64_t Schedule::real_ms() const { return ms_of(Clock::now() - start_ + Clock::time_point{}); }

Clock::time_point Schedule::now() const {
    return manual_ ? Clock::time_point{} + std::chrono::milliseconds(virtual_ms_.load())
                   : Clock::now();
}

uint64_t Schedule::now_ms() const { return manual_ ? virtual_ms_.load() : real_ms(); }

int Schedule::wait_ms(Clock::time_point due) const {
    if (manual_) return due <= now() ? 1 : -1;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()).count();
    return static_cast<int>(std::clamp<int64_t>(ms, 0, INT32_MAX));
}

Clock::time_point Schedule::retry_at(Clock::time_point now) const {
    return manual_ ? now : now + std::chrono::milliseconds(1);
}

bool Schedule::down(uint32_t sap) const {
    std::lock_guard lk(mu_);
    return std::find(down_.begin(), down_.end(), sap) != down_.end();
}

// When the next step (or the start of the next cycle) is due; UINT64_MAX
// when no more is.
uint64_t Schedule::next_step_ms() const {
    if (next_ < timeline_.steps.size()) return cycle_start_ + timeline_.steps[next_].at_ms;
    if (timeline_.repeat_ms && !timeline_.steps.empty()) return cycle_start_ + timeline_.repeat_ms;
    return UINT64_MAX;
}

// Steps due by now_ms, in their order; a step at the same millisecond as
// another comes after it when it stands after it in the description.
void Schedule::apply_due(uint64_t now_ms) {
    for (uint64_t t; (t = next_step_ms()) <= now_ms;) {
        if (next_ == timeline_.steps.size()) {
            restart_cycle();
            continue;
        }
        if (!manual_ && t > cycle_start_) served_ = true;
        apply(next_++);
    }
}

void Schedule::apply(size_t index) {
    const Step &step = timeline_.steps[index];
    if (step.sections) {
        Model next = *current_;
        replace_sections(next, step.values, step.sections);
        current_ = std::make_shared<const Model>(std::move(next));
        hooks_.install(current_, (step.sections & kFaults) != 0);
    }
    for (uint32_t sap : step.down)
        if (std::find(down_.begin(), down_.end(), sap) == down_.end()) down_.push_back(sap);
    for (uint32_t sap : step.up) std::erase(down_, sap);
    nlohmann::json line = {{"direction", "step"},
                           {"step", index},
                           {"at_ms", step.at_ms},
                           {"cycle_start_ms", cycle_start_},
                           {"down", down_}};
    line["time"] = manual_ ? trace_time() : now_utc();
    hooks_.trace(line.dump() + "\n");
}

// A repeating timeline starts again from the description: the keys its
// steps name return to their values there and every service answers.
void Schedule::restart_cycle() {
    cycle_start_ += timeline_.repeat_ms;
    next_ = 0;
    down_.clear();
    if (!timeline_.sections) return;
    Model next = *current_;
    replace_sections(next, *base_, timeline_.sections);
    current_ = std::make_shared<const Model>(std::move(next));
    hooks_.install(current_, (timeline_.sections & kFaults) != 0);
}

// The timeline under the real clock: sleeps until the next step is due.
void Schedule::run() {
    std::unique_lock lk(mu_);
    while (!stopping_ && !manual_) {
        apply_due(real_ms());
        const uint64_t next = next_step_ms();
        if (next == UINT64_MAX)
            cv_.wait(lk);
        else
            cv_.wait_until(lk, start_ + std::chrono::milliseconds(next));
    }
}

int Schedule::use_manual_clock() {
    {
        std::lock_guard lk(mu_);
        if (manual_) return 0;
        if (served_) return -1;
        // Time starts again at 0; the steps at 0 are in force already.
        virtual_ms_ = 0;
        cycle_start_ = 0;
        manual_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    return 0;
}

int Schedule::add_service(int input_fd) {
    const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) return -1;
    std::lock_guard lk(mu_);
    wakers_.push_back(Waker{fd, input_fd, false, 0, 0, UINT64_MAX});
    return static_cast<int>(wakers_.size() - 1);
}

void Schedule::receiving(int service) {
    std::lock_guard lk(mu_);
    wakers_[service].busy = true;
}

int Schedule::wake_fd(int service) const {
    std::lock_guard lk(mu_);
    return wakers_[service].fd;
}

uint64_t Schedule::ticket(int service, bool *woken) {
    std::lock_guard lk(mu_);
    Waker &w = wakers_[service];
    uint64_t count;
    *woken = read(w.fd, &count, sizeof count) == sizeof count;
    return w.asked;
}

void Schedule::sent_due(int service, uint64_t ticket, Clock::time_point next_due) {
    {
        std::lock_guard lk(mu_);
        Waker &w = wakers_[service];
        w.busy = false;
        w.done = std::max(w.done, ticket);
        w.next_due_ms = next_due == Clock::time_point::max() ? UINT64_MAX : ms_of(next_due);
    }
    cv_.notify_all();
}

bool Schedule::wake(uint64_t t, bool pending, std::unique_lock<std::mutex> &lk) {
    std::vector<std::pair<size_t, uint64_t>> woken;
    for (size_t i = 0; i < wakers_.size(); ++i) {
        Waker &w = wakers_[i];
        pollfd input{w.input_fd, POLLIN, 0};
        const bool waiting =
            pending && (w.busy || (poll(&input, 1, 0) == 1 && (input.revents & POLLIN)));
        if (!waiting && w.next_due_ms > t) continue;
        woken.emplace_back(i, ++w.asked);
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = write(w.fd, &one, sizeof one);
    }
    return cv_.wait_for(lk, kServicePatience, [&] {
        return std::all_of(woken.begin(), woken.end(),
                           [&](const auto &p) { return wakers_[p.first].done >= p.second; });
    });
}

int Schedule::advance(uint32_t ms) {
    std::unique_lock lk(mu_);
    if (!manual_) {
        errno = EINVAL;
        return -1;
    }
    const uint64_t target = virtual_ms_ + ms;
    // What was asked before the clock moves is answered at the time it was asked.
    if (!wake(virtual_ms_, true, lk)) {
        errno = ETIMEDOUT;
        return -1;
    }
    for (;;) {
        uint64_t reply = UINT64_MAX;
        for (const Waker &w : wakers_) reply = std::min(reply, w.next_due_ms);
        // A reply past due (its receiver had no room) is the service's to retry.
        reply = std::max(reply, virtual_ms_.load() + 1);
        const uint64_t t = std::min({next_step_ms(), reply, target});
        virtual_ms_ = std::max(virtual_ms_.load(), t);
        apply_due(t);
        if (!wake(t, false, lk)) {
            errno = ETIMEDOUT;
            return -1;
        }
        if (t == target) return 0;
    }
}

std::string Schedule::trace_time() const { return manual_ ? virtual_time(now_ms()) : ""; }

std::string Schedule::trace_peer(const std::string &peer, uint32_t *token) {
    if (!manual_) return "";
    std::lock_guard lk(mu_);
    auto it = clients_.find(peer);
    if (it == clients_.end()) {
        if (clients_.size() >= kMaxNamedClients) return "";
        it = clients_.emplace(peer, Client{static_cast<int>(clients_.size() + 1), *token}).first;
    }
    *token = *token - it->second.first_token + 1;
    return "client-" + std::to_string(it->second.number);
}

}  // namespace adrsvc::emu
