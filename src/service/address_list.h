// An interface's address list as the library's own calls read it: fetched
// through adrsvc_get_if_inet_addrs, which has checked that the reply holds
// every counted entry, and read field by field through the payload reader.
#ifndef ADRSVC_SERVICE_ADDRESS_LIST_H
#define ADRSVC_SERVICE_ADDRESS_LIST_H

#include <adrsvc.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "common/payload.h"

namespace adrsvc {

class AddressList {
public:
    AddressList(std::uint32_t endpoint, if_index ifindex) noexcept
        : status_(adrsvc_get_if_inet_addrs(endpoint, ifindex, &list_)),
          count_(wire::load_be32(wire::view(list_, kHeader), kCountAt).value_or(0)),
          counted_(wire::view(list_, at(count_))) {}
    ~AddressList() { std::free(list_); }
    AddressList(const AddressList &) = delete;
    AddressList &operator=(const AddressList &) = delete;

    std::uint32_t status() const noexcept { return status_; }
    std::uint32_t count() const noexcept { return count_; }
    // Entry i's interface (host form), address and prefix length (host
    // order); i below count().
    if_index ifindex(std::uint32_t i) const noexcept {
        return wire::load_u32(counted(), at(i) + offsetof(adrsvc_if_addr, ifindex)).value_or(0);
    }
    ip_addr addr(std::uint32_t i) const noexcept {
        return wire::load_record<ip_addr>(counted(), at(i) + offsetof(adrsvc_if_addr, addr))
            .value_or(ip_addr{});
    }
    std::uint32_t prefix_len(std::uint32_t i) const noexcept {
        return wire::load_be32(counted(), at(i) + offsetof(adrsvc_if_addr, prefix_len)).value_or(0);
    }

private:
    static constexpr std::size_t kHeader = sizeof(adrsvc_if_addr_list);
    static constexpr std::size_t kCountAt = offsetof(adrsvc_if_addr_list, count);
    static constexpr std::size_t kEntry = sizeof(adrsvc_if_addr);

    static std::size_t at(std::uint32_t i) noexcept { return kHeader + std::size_t{i} * kEntry; }
    wire::ConstBytes counted() const noexcept { return counted_; }

    // Declared in the order the constructor fills them: the count is read
    // once, and the view spans the list through its last counted entry.
    adrsvc_if_addr_list *list_ = nullptr;
    std::uint32_t status_;
    std::uint32_t count_;
    wire::ConstBytes counted_;
};

}  // namespace adrsvc

#endif
