// The subordinate uids of each user (subids.h).
#include "subids.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string_view>

namespace adrsvc::emu {
namespace {

// The longest file read; a longer one is read this far.
constexpr size_t kMaxFileBytes = 1u << 20;

bool number(std::string_view text, uid_t *out) {
    unsigned long long v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty() || v > uid_t(-2))
        return false;
    *out = uid_t(v);
    return true;
}

// The uid of a user named by name or number, or false.
bool user_of(std::string_view name, uid_t *out) {
    if (number(name, out)) return true;
    passwd pw, *found = nullptr;
    char buf[1024];
    const std::string text(name);
    if (getpwnam_r(text.c_str(), &pw, buf, sizeof buf, &found) != 0 || !found) return false;
    *out = found->pw_uid;
    return true;
}

}  // namespace

uid_t SubordinateIds::owner_of(uid_t uid) {
    const auto now = std::chrono::steady_clock::now();
    if (now - looked_ >= std::chrono::seconds(1)) {
        looked_ = now;
        reload();
    }
    for (const Range &r : ranges_)
        if (uid >= r.first && uid - r.first < r.count) return r.owner;
    return uid;
}

// Reads the file again when it is not the one read last: lines of
// "USER:FIRST:COUNT"; others are passed over.
void SubordinateIds::reload() {
    struct stat st;
    Version now;
    if (stat(path_.c_str(), &st) == 0)
        now = {st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_size, (long long)st.st_ino};
    if (now == seen_) return;
    seen_ = now;
    ranges_.clear();
    const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return;
    std::string text(kMaxFileBytes, '\0');
    size_t got = 0;
    for (ssize_t n;
         got < text.size() && (n = read(fd, text.data() + got, text.size() - got)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        got += size_t(n);
    }
    close(fd);
    text.resize(got);
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string_view line(text.data() + start, end - start);
        start = end + 1;
        const size_t a = line.find(':'), b = a == line.npos ? a : line.find(':', a + 1);
        Range r{};
        if (b == line.npos || line.find(':', b + 1) != line.npos ||
            !number(line.substr(a + 1, b - a - 1), &r.first) ||
            !number(line.substr(b + 1), &r.count) || r.count == 0 ||
            !user_of(line.substr(0, a), &r.owner))
            continue;
        ranges_.push_back(r);
    }
}

}  // namespace adrsvc::emu
