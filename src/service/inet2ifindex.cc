// The interface that holds a local address, from the service's list of
// every interface's addresses.
#include <adrsvc.h>

#include <adrsvc_platform.h>
#include "service/address_list.h"
#include "validate/ranges.h"

using adrsvc::AddressList;

extern "C" uint32_t adrsvc_inet2ifindex(uint32_t endpoint, const ip_addr *addr,
                                        if_index *index) noexcept {
    // A link-local address is one per link, and sub-interfaces sharing a MAC
    // share it: it names an interface only together with the link given.
    const bool per_link = adrsvc::validate::is_link_local(*addr);
    const if_index link = *index;
    if (per_link && link == 0) return ADRSVC_ERR_INVALID_ADDR;
    const AddressList list(endpoint, ADRSVC_IF_INDEX_ALL);
    if (list.status() != ADRSVC_OK) return list.status();
    for (uint32_t i = 0, count = list.count(); i < count; ++i) {
        const if_index holder = list.ifindex(i);
        if (per_link && holder != link) continue;
        const ip_addr held = list.addr(i);
        if (ip_addr_compare(&held, addr) == 0) {
            *index = holder;
            return ADRSVC_OK;
        }
    }
    return ADRSVC_ERR_ADDR_NOT_FOUND;
}
