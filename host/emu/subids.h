// The subordinate uids of each user (/etc/subuid, as newuidmap and
// unshare --map-auto use them): a uid in a user's range shares that user's
// connections and bytes, so that one user's user namespaces cannot take
// more than that user may.
#ifndef ADRSVC_EMU_SUBIDS_H
#define ADRSVC_EMU_SUBIDS_H

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace adrsvc::emu {

inline constexpr const char *kSubordinateUids = "/etc/subuid";

class SubordinateIds {
public:
    explicit SubordinateIds(std::string path = kSubordinateUids) : path_(std::move(path)) {}
    // The user whose subordinate range holds uid, else uid itself. The file
    // is read again when it changed, looked at no more than once a second.
    uid_t owner_of(uid_t uid);

private:
    struct Range {
        uid_t first;
        uid_t count;
        uid_t owner;
    };
    void reload();

    std::string path_;
    std::vector<Range> ranges_;
    std::chrono::steady_clock::time_point looked_{};
    struct Version {  // of the file as read last
        long sec = -1, nsec = 0;
        long long size = -1, ino = -1;
        bool operator==(const Version &) const = default;
    } seen_;
};

}  // namespace adrsvc::emu

#endif
