// The library's live kernel view, owned for one command's run.
#ifndef ADRSVC_TOOL_KERNEL_VIEW_H
#define ADRSVC_TOOL_KERNEL_VIEW_H

#include <adrsvc.h>

#include "cli.h"

namespace adrsvc_tool {

class KernelView {
public:
    // flags: those of adrsvc_kernel_view_open_flags.
    explicit KernelView(uint32_t flags = 0) {
        if (const uint32_t st = adrsvc_kernel_view_open_flags(&view_, flags))
            fail("opening the kernel view", st);
    }
    ~KernelView() { adrsvc_kernel_view_close(view_); }
    KernelView(const KernelView &) = delete;
    KernelView &operator=(const KernelView &) = delete;
    adrsvc_kernel_view *get() const { return view_; }

private:
    adrsvc_kernel_view *view_ = nullptr;
};

// ---- What the view says of addresses and devices (kernel_state.cc) --------

// An address's flags by the names "ip addr" gives them ("tentative",
// "dadfailed", "deprecated", "dynamic" for one not permanent, ...).
json address_flags_json(uint32_t flags);
std::string address_flags_text(uint32_t flags);  // space-separated; "" for none
// {"flags", "valid_life_time", "preferred_life_time"} (seconds, 4294967295
// forever), as "ip -j addr" has them.
json address_state_json(uint32_t flags, uint32_t valid, uint32_t preferred);

// The device holding addr that a wait or a lookup means: on the switch
// interface dev only (0: any), the first in the kernel's order that is
// usable unless present_is_enough. kind says what was found.
enum class Holding { none, dad_failed, unusable, usable };
struct Held {
    Holding kind = Holding::none;
    adrsvc_kernel_address_state state{};
};
Held find_holder(const KernelView &view, const ip_addr &addr, if_index dev, bool present_is_enough);

// Whether traffic can use the device: administratively up and running
// (carrier, and not dormant).
bool device_usable(const KernelView &view, uint32_t kernel_index);

}  // namespace adrsvc_tool

#endif
