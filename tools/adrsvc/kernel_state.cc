// The kernel view's state of addresses and devices, as the front end names
// it and decides from it what a wait waits for.
#include <net/if.h>

#include "kernel_view.h"

namespace adrsvc_tool {

namespace {

// The flags "ip addr" names, in its order; "dynamic" stands for the absence
// of PERMANENT.
constexpr std::pair<uint32_t, const char *> kAddressFlags[] = {
    {ADRSVC_KERNEL_ADDR_SECONDARY, "secondary"},
    {ADRSVC_KERNEL_ADDR_NODAD, "nodad"},
    {ADRSVC_KERNEL_ADDR_OPTIMISTIC, "optimistic"},
    {ADRSVC_KERNEL_ADDR_DADFAILED, "dadfailed"},
    {ADRSVC_KERNEL_ADDR_HOMEADDRESS, "home"},
    {ADRSVC_KERNEL_ADDR_DEPRECATED, "deprecated"},
    {ADRSVC_KERNEL_ADDR_TENTATIVE, "tentative"},
    {ADRSVC_KERNEL_ADDR_MANAGETEMPADDR, "mngtmpaddr"},
    {ADRSVC_KERNEL_ADDR_NOPREFIXROUTE, "noprefixroute"},
    {ADRSVC_KERNEL_ADDR_MCAUTOJOIN, "autojoin"},
    {ADRSVC_KERNEL_ADDR_STABLE_PRIVACY, "stable-privacy"},
};

}  // namespace

json address_flags_json(uint32_t flags) {
    json names = json::array();
    for (const auto &[flag, name] : kAddressFlags)
        if (flags & flag) names.push_back(name);
    if (!(flags & ADRSVC_KERNEL_ADDR_PERMANENT)) names.push_back("dynamic");
    return names;
}

std::string address_flags_text(uint32_t flags) {
    std::string text;
    for (const json &name : address_flags_json(flags)) {
        if (!text.empty()) text += ' ';
        text += name.get<std::string>();
    }
    return text;
}

json address_state_json(uint32_t flags, uint32_t valid, uint32_t preferred) {
    return {{"flags", address_flags_json(flags)},
            {"valid_life_time", valid},
            {"preferred_life_time", preferred}};
}

bool device_usable(const KernelView &view, uint32_t kernel_index) {
    adrsvc_kernel_link_state link{};
    return adrsvc_kernel_view_link_state(view.get(), kernel_index, &link) == ADRSVC_OK &&
           (link.flags & IFF_UP) && (link.flags & IFF_RUNNING);
}

Held find_holder(const KernelView &view, const ip_addr &addr, if_index dev,
                 bool present_is_enough) {
    Held found;
    adrsvc_kernel_address_state state{};
    for (uint32_t after = 0;
         adrsvc_kernel_view_address_state(view.get(), &addr, after, &state) == ADRSVC_OK;
         after = state.kernel_index) {
        if (dev != 0 && state.index != dev) continue;
        Holding kind = Holding::unusable;
        if (present_is_enough)
            kind = Holding::usable;
        else if (state.flags & ADRSVC_KERNEL_ADDR_DADFAILED)
            kind = Holding::dad_failed;
        // An optimistic address may be used while detection runs.
        else if ((!(state.flags & ADRSVC_KERNEL_ADDR_TENTATIVE) ||
                  (state.flags & ADRSVC_KERNEL_ADDR_OPTIMISTIC)) &&
                 device_usable(view, state.kernel_index))
            kind = Holding::usable;
        // The first holder answers, unless a later one is more usable.
        if (found.kind == Holding::none || kind > found.kind) found = {kind, state};
        if (kind == Holding::usable) break;
    }
    return found;
}

}  // namespace adrsvc_tool
