// The emulator's time and what happens in it: the description's timeline
// (steps that replace keys of the description, services taken down and
// brought back) and a manual clock that moves only when told to.
#ifndef ADRSVC_EMU_SCHEDULE_H
#define ADRSVC_EMU_SCHEDULE_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "model.h"

namespace adrsvc::emu {

using Clock = std::chrono::steady_clock;

class Schedule {
public:
    struct Hooks {
        // Makes model the one answered from; with faults, its faults replace
        // the fault settings.
        std::function<void(std::shared_ptr<const Model> model, bool faults)> install;
        // Writes one trace line.
        std::function<void(const std::string &line)> trace;
    };
    explicit Schedule(Hooks hooks);
    ~Schedule();
    Schedule(const Schedule &) = delete;
    Schedule &operator=(const Schedule &) = delete;

    // Serves base from now on, its timeline counted from now, every service
    // up; installs base and applies the steps due at once.
    void begin(std::shared_ptr<const Model> base, Timeline timeline);
    // Stops the timeline's thread; nothing is applied after.
    void stop();

    // The emulator's time: the steady clock, or under the manual clock the
    // epoch of the steady clock plus the virtual milliseconds.
    Clock::time_point now() const;
    // Milliseconds since serving began.
    uint64_t now_ms() const;
    bool manual() const { return manual_; }
    // How long a service may sleep for a reply due at `due`: under the manual
    // clock it sleeps until woken, but for a reply past due that is tried
    // again after a millisecond.
    int wait_ms(Clock::time_point due) const;
    // When a reply whose receiver had no room is tried again.
    Clock::time_point retry_at(Clock::time_point now) const;

    // 0, or -1 once a request was answered or a later step applied.
    int use_manual_clock();
    // Moves the manual clock by ms; returns when every step and every
    // delayed reply due by then is applied or sent. 0, or -1 (errno EINVAL:
    // not under the manual clock; ETIMEDOUT: a service did not report back).
    int advance(uint32_t ms);

    // Whether the timeline has taken service sap away; takes no lock, so a
    // timeline at work never holds up a request.
    bool down(uint32_t sap) const;
    // A request was handled.
    void note_request() { served_ = true; }

    // Each service registers once, with a descriptor that is readable while
    // requests wait for it, and polls its wake descriptor; it says when it
    // takes a request in, and around each sending of what is due it takes a
    // ticket and reports back with it and with when its next delayed reply
    // is due (time_point::max(): none).
    int add_service(int input_fd);
    void receiving(int service);
    int wake_fd(int service) const;
    // woken: the clock asked the service to report back.
    uint64_t ticket(int service, bool *woken);
    void sent_due(int service, uint64_t ticket, Clock::time_point next_due);

    // Steps passed over because the timeline fell behind, so far.
    uint64_t skipped_steps() const { return skipped_total_.load(); }

    // Under the manual clock the trace shows what is the same on every run:
    // the virtual time, clients numbered by first appearance and their
    // tokens counted from their first. Empty strings under the real clock.
    std::string trace_time() const;
    std::string trace_peer(const std::string &peer, uint32_t *token);

private:
    struct Waker {
        int fd = -1;
        int input_fd = -1;
        bool busy = false;  // between taking a request in and reporting back
        uint64_t asked = 0;
        uint64_t done = 0;
        uint64_t next_due_ms = UINT64_MAX;
    };
    struct Client {
        int number;
        uint32_t first_token;
    };
    uint64_t next_step_ms() const;
    void apply_due(uint64_t now_ms);
    void apply(size_t index);
    void restart_cycle();
    void run();
    void run_batch(uint64_t now_ms, std::unique_lock<std::mutex> &lk, bool unlock);
    void note_down();
    void trace_step(size_t index, size_t coalesced);
    uint64_t real_ms() const;
    // Wakes the services with a reply due by t (pending: also those with
    // requests not yet answered) and waits until each has reported back.
    bool wake(uint64_t t, bool pending, std::unique_lock<std::mutex> &lk);

    Hooks hooks_;
    const Clock::time_point start_ = Clock::now();
    std::atomic<bool> manual_{false};
    std::atomic<uint64_t> virtual_ms_{0};
    std::atomic<bool> served_{false};

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::shared_ptr<const Model> base_;
    std::shared_ptr<const Model> current_;
    std::shared_ptr<const Timeline> timeline_ = std::make_shared<const Timeline>();
    uint64_t epoch_ = 0;    // counts begin() and the switch to the manual clock
    uint64_t skipped_ = 0;  // steps passed over since the last step traced
    std::atomic<uint64_t> skipped_total_{0};
    size_t next_ = 0;           // the next step of the cycle
    uint64_t cycle_start_ = 0;  // when the cycle began, in ms since serving began
    std::vector<uint32_t> down_;
    std::atomic<uint32_t> down_mask_{0};  // down_ by place in kServiceAccessPoints
    std::vector<Waker> wakers_;
    std::map<std::string, Client> clients_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace adrsvc::emu

#endif
