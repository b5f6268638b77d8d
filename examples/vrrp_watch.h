// One round of a daemon's loop that follows this switch's VRRP mastership of
// one address: it sends the request with the send-only call, receives the
// reply in its own receive, reads it and reports a flip. The daemon calls
// poll() from its own timer; a test calls it after moving the emulator's
// manual clock (tests/e2e/example_vrrp_test.cc), so the same code is tested
// in milliseconds that runs for real every 100 ms.
#ifndef ADRSVC_EXAMPLE_VRRP_WATCH_H
#define ADRSVC_EXAMPLE_VRRP_WATCH_H

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <functional>

#include <adrsvc.h>
#include <adrsvc_platform.h>

class VrrpWatch {
public:
    enum class State { unknown, backup, master };

    VrrpWatch(uint32_t endpoint, const ip_addr &addr, std::function<void(State)> on_flip)
        : endpoint_(endpoint), addr_(addr), on_flip_(std::move(on_flip)) {}

    // Asks once; false when no answer came (the state stays as it was).
    bool poll() {
        kbx_msg sent{};
        if (adrsvc_send_local_vrrp_master(endpoint_, &addr_, &sent) != 0) return false;
        // The reply to our request only, waited for up to 2 of the
        // transport's units.
        const kbx_recv_opts opts = adrsvc_reply_opts(kbx_rr_token_get(&sent), 2);
        kbx_drop(endpoint_, &sent);
        kbx_msg reply{};
        if (kbx_recv(endpoint_, &reply, &opts) < 0) return false;
        // The master reply: a u32 flag, 16 bytes, the interface (24 bytes
        // read); a reject or a shorter reply is no answer.
        bool answered = false;
        uint32_t flag = 0;
        if (kbx_is_reject(&reply) != 1 && kbx_payload_size(&reply) >= 24) {
            std::memcpy(&flag, kbx_payload_get(&reply), sizeof flag);
            answered = true;
        }
        kbx_drop(endpoint_, &reply);
        if (!answered) return false;
        const State now = flag != 0 ? State::master : State::backup;
        if (now != state_) {
            state_ = now;
            on_flip_(now);
        }
        return true;
    }

    State state() const { return state_; }

private:
    uint32_t endpoint_;
    ip_addr addr_;
    std::function<void(State)> on_flip_;
    State state_ = State::unknown;
};

#endif
