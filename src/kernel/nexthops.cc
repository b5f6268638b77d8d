#include "kernel/nexthops.h"

namespace adrsvc::kernel {

bool NexthopObjects::put(const nlmsghdr &message, bool &out_of_memory) noexcept {
    NexthopObject object{};
    object.members_at = static_cast<std::uint32_t>(members_.size());
    const bool decoded =
        decode_nexthop(message, object, [&](std::uint32_t id, std::uint32_t weight) {
            GroupMember *member = members_.push();
            if (member == nullptr) return !(out_of_memory = true);
            *member = {id, weight};
            return true;
        });
    if (!decoded) return false;
    const std::size_t at =
        lower_bound(objects_, object.id, [](const NexthopObject &n) { return n.id; });
    if (at < objects_.size() && objects_[at].id == object.id) {
        objects_[at] = object;
        return true;
    }
    NexthopObject *made = objects_.insert(at);
    if (made == nullptr) return !(out_of_memory = true);
    *made = object;
    return true;
}

void NexthopObjects::drop(std::uint32_t id) noexcept {
    const std::size_t at = lower_bound(objects_, id, [](const NexthopObject &n) { return n.id; });
    if (at < objects_.size() && objects_[at].id == id) objects_.erase(at);
}

const NexthopObject *NexthopObjects::find(std::uint32_t id) const noexcept {
    const std::size_t at = lower_bound(objects_, id, [](const NexthopObject &n) { return n.id; });
    return at < objects_.size() && objects_[at].id == id ? &objects_[at] : nullptr;
}

}  // namespace adrsvc::kernel
