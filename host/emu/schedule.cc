#include "schedule.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "adrsvc_messages.h"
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
    std::shared_ptr<const Model> old;
    {
        std::lock_guard lk(mu_);
        base_ = base;
        old = std::move(current_);
        current_ = base;
        timeline_ = std::make_shared<const Timeline>(std::move(timeline));
        ++epoch_;
        skipped_ = 0;
        next_ = 0;
        cycle_start_ = manual_ ? virtual_ms_.load() : real_ms();
        down_.clear();
        note_down();
        hooks_.install(base, true);
        if (manual_) {
            apply_due(cycle_start_);
        } else if (next_step_ms() <= cycle_start_) {
            std::unique_lock batch(mu_, std::adopt_lock);
            run_batch(cycle_start_, batch, false);
            batch.release();
        }
        if (!manual_ && !timeline_->steps.empty() && !thread_.joinable() && !stopping_)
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

namespace {

uint32_t sap_bit(uint32_t sap) {
    for (size_t i = 0; i < std::size(kServiceAccessPoints); ++i)
        if (kServiceAccessPoints[i] == sap) return 1u << i;
    return 0;
}

}  // namespace

bool Schedule::down(uint32_t sap) const { return (down_mask_.load() & sap_bit(sap)) != 0; }

// Publishes down_ for down(); called with the lock.
void Schedule::note_down() {
    uint32_t mask = 0;
    for (uint32_t sap : down_) mask |= sap_bit(sap);
    down_mask_ = mask;
}

// When the next step (or the start of the next cycle) is due; UINT64_MAX
// when no more is.
uint64_t Schedule::next_step_ms() const {
    const Timeline &t = *timeline_;
    if (next_ < t.steps.size()) return cycle_start_ + t.steps[next_].at_ms;
    if (t.repeat_ms && !t.steps.empty()) return cycle_start_ + t.repeat_ms;
    return UINT64_MAX;
}

// Steps due by now_ms, in their order; a step at the same millisecond as
// another comes after it when it stands after it in the description.
void Schedule::apply_due(uint64_t now_ms) {
    for (uint64_t t; (t = next_step_ms()) <= now_ms;) {
        if (next_ == timeline_->steps.size()) {
            restart_cycle();
            continue;
        }
        if (!manual_ && t > cycle_start_) served_ = true;
        apply(next_++);
    }
}

namespace {

void take_down_and_up(std::vector<uint32_t> &down, const Step &step) {
    for (uint32_t sap : step.down)
        if (std::find(down.begin(), down.end(), sap) == down.end()) down.push_back(sap);
    for (uint32_t sap : step.up) std::erase(down, sap);
}

}  // namespace

void Schedule::apply(size_t index) {
    const Step &step = timeline_->steps[index];
    if (step.sections) {
        Model next = *current_;
        replace_sections(next, step.values, step.sections);
        current_ = std::make_shared<const Model>(std::move(next));
        hooks_.install(current_, (step.sections & kFaults) != 0);
    }
    take_down_and_up(down_, step);
    note_down();
    trace_step(index, 0);
}

// The line of a step; coalesced: the steps applied together with it, before
// it. The steps passed over since the last line are counted in it too.
void Schedule::trace_step(size_t index, size_t coalesced) {
    const Step &step = timeline_->steps[index];
    nlohmann::json line = {{"direction", "step"},
                           {"step", index},
                           {"at_ms", step.at_ms},
                           {"cycle_start_ms", cycle_start_},
                           {"down", down_}};
    if (coalesced) line["coalesced"] = coalesced;
    if (skipped_) line["skipped"] = skipped_;
    skipped_ = 0;
    line["time"] = manual_ ? trace_time() : now_utc();
    hooks_.trace(line.dump() + "\n");
}

// A repeating timeline starts again from the description: the keys its
// steps name return to their values there and every service answers.
void Schedule::restart_cycle() {
    cycle_start_ += timeline_->repeat_ms;
    next_ = 0;
    down_.clear();
    note_down();
    if (!timeline_->sections) return;
    Model next = *current_;
    replace_sections(next, *base_, timeline_->sections);
    current_ = std::make_shared<const Model>(std::move(next));
    hooks_.install(current_, (timeline_->sections & kFaults) != 0);
}

// The timeline under the real clock: sleeps until the next step is due.
void Schedule::run() {
    std::unique_lock lk(mu_);
    while (!stopping_ && !manual_) {
        const uint64_t now = real_ms();
        const uint64_t next = next_step_ms();
        if (next <= now)
            run_batch(now, lk, true);
        else if (next == UINT64_MAX)
            cv_.wait(lk);
        else
            cv_.wait_until(lk, start_ + std::chrono::milliseconds(next));
    }
}

// Everything due by now_ms, as one change: a timeline that falls behind
// passes over the cycles that ended meanwhile (a new cycle makes their
// steps' keys what the description says anyway) and applies the steps due
// in the cycle in force together, building one model for them, without the
// lock when unlock is set. What was passed over and coalesced is counted in
// the trace.
void Schedule::run_batch(uint64_t now_ms, std::unique_lock<std::mutex> &lk, bool unlock) {
    const std::shared_ptr<const Timeline> timeline = timeline_;
    const Timeline &t = *timeline;
    bool restart = false;
    uint64_t skipped = 0, cycle_start = cycle_start_;
    if (t.repeat_ms && now_ms >= cycle_start_ + t.repeat_ms) {
        const uint64_t cycles = (now_ms - cycle_start_) / t.repeat_ms;
        skipped = (t.steps.size() - next_) + (cycles - 1) * t.steps.size();
        cycle_start += cycles * t.repeat_ms;
        restart = true;
    }
    const size_t first = restart ? 0 : next_;
    size_t last = first;
    while (last < t.steps.size() && cycle_start + t.steps[last].at_ms <= now_ms) ++last;
    unsigned sections = restart ? t.sections : 0;
    for (size_t i = first; i < last; ++i) sections |= t.steps[i].sections;

    const uint64_t epoch = epoch_;
    std::shared_ptr<const Model> next;
    if (sections) {
        const std::shared_ptr<const Model> from = current_, base = base_;
        if (unlock) lk.unlock();
        Model m = *from;
        if (restart) replace_sections(m, *base, t.sections);
        for (size_t i = first; i < last; ++i)
            replace_sections(m, t.steps[i].values, t.steps[i].sections);
        next = std::make_shared<const Model>(std::move(m));
        if (unlock) lk.lock();
        // A reload or the manual clock came meanwhile: theirs is in force.
        if (epoch != epoch_ || stopping_) return;
    }
    if (now_ms > cycle_start_) served_ = true;
    skipped_ += skipped;
    skipped_total_ += skipped;
    cycle_start_ = cycle_start;
    next_ = last;
    if (restart) down_.clear();
    for (size_t i = first; i < last; ++i) take_down_and_up(down_, t.steps[i]);
    note_down();
    std::shared_ptr<const Model> old = current_;
    if (next) {
        current_ = next;
        hooks_.install(current_, (sections & kFaults) != 0);
    }
    if (last > first) trace_step(last - 1, last - first - 1);
    // The old model may be the last copy: freed without the lock.
    if (!unlock) return;
    lk.unlock();
    old.reset();
    lk.lock();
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
        ++epoch_;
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
