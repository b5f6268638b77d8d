// The kernel's nexthop objects as routes through them see them: what a
// nexthop message tells (dump.h) and a group's members, kept by id. The
// view's tables keep one set, read by its defaults and its route table; the
// uncached route lookup fills one with the objects it asks for.
#ifndef ADRSVC_KERNEL_NEXTHOPS_H
#define ADRSVC_KERNEL_NEXTHOPS_H

#include <linux/netlink.h>

#include <cstddef>
#include <cstdint>

#include "kernel/dump.h"
#include "kernel/table.h"

namespace adrsvc::kernel {

struct NexthopObject : Nexthop {
    std::uint32_t members_at;  // a group's members in the member array
};

struct GroupMember {
    std::uint32_t id;
    std::uint32_t weight;
};

// The nexthop objects, sorted by id.
class NexthopObjects {
public:
    // A nexthop message into the set (replacing one of its id); false when
    // malformed (*out_of_memory when memory ran out).
    bool put(const nlmsghdr &message, bool &out_of_memory) noexcept;
    void drop(std::uint32_t id) noexcept;
    const NexthopObject *find(std::uint32_t id) const noexcept;
    const GroupMember *members(const NexthopObject &object) const noexcept {
        return object.members ? &members_[object.members_at] : nullptr;
    }
    std::size_t size() const noexcept { return objects_.size(); }
    std::size_t bytes() const noexcept { return objects_.bytes() + members_.bytes(); }
    void clear() noexcept {
        objects_.clear();
        members_.clear();
    }
    void swap(NexthopObjects &other) noexcept {
        objects_.swap(other.objects_);
        members_.swap(other.members_);
    }

private:
    Array<NexthopObject> objects_;
    Array<GroupMember> members_;  // grows; compacted when loaded again
};

}  // namespace adrsvc::kernel

#endif
