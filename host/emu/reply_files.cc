// Long replies passed as files (reply_files.h).
#include "reply_files.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "framing.h"

#ifndef MFD_NOEXEC_SEAL
#define MFD_NOEXEC_SEAL 0x0008U  // Linux 6.3; older C libraries lack the name
#endif

namespace adrsvc::emu {
namespace {

// The replies remembered that are not yet in a file, at most.
constexpr size_t kAskedBefore = 1024;

struct ProcPath {
    char text[32];
};
ProcPath proc_path(int fd) {
    ProcPath p;
    std::snprintf(p.text, sizeof p.text, "/proc/self/fd/%d", fd);
    return p;
}

// A sealed memory file of mode 0600 holding bytes, open read only, or -1.
int sealed_copy(const Bytes &bytes) {
    int fd = memfd_create("adrsvc-reply", MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_NOEXEC_SEAL);
    if (fd < 0 && errno == EINVAL)  // a kernel before MFD_NOEXEC_SEAL
        fd = memfd_create("adrsvc-reply", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return -1;
    bool ok = fchmod(fd, 0600) == 0;
    for (size_t at = 0; ok && at < bytes.size();) {
        const ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        at += ok ? size_t(n) : 0;
    }
    ok = ok && fcntl(fd, F_ADD_SEALS, host::kReplyFileSeals) == 0;
    const int reader = ok ? open(proc_path(fd).text, O_RDONLY | O_CLOEXEC) : -1;
    close(fd);
    return reader;
}

}  // namespace

ReplyFiles::~ReplyFiles() {
    for (auto &[id, f] : files_) {
        close(f.fd);
        if (f.writer >= 0) close(f.writer);
    }
    if (events_ >= 0) close(events_);
}

int ReplyFiles::open_for(uid_t user, const std::shared_ptr<const Bytes> &bytes, int *id) {
    if (!bytes || bytes->size() < kFileReplyBytes) return -1;
    auto kept = current_.find({user, bytes.get()});
    int made = kept != current_.end() ? kept->second : -1;
    if (made < 0 && asked_enough(user, bytes)) made = make(user, bytes);
    if (made < 0) return -1;
    File &f = files_.at(made);
    // A description for writing, passed to each client until the file is
    // looked at: the kernel counts it until its last close, wherever the
    // clients pass it on.
    if (f.writer < 0) f.writer = open(proc_path(f.fd).text, O_RDWR | O_CLOEXEC);
    *id = made;
    return f.writer;
}

void ReplyFiles::passed(int id) {
    auto it = files_.find(id);
    if (it != files_.end()) it->second.passes += 1;
}

// Whether this is the asking of bytes by user that puts them in a file;
// counts the askings before it.
bool ReplyFiles::asked_enough(uid_t user, const std::shared_ptr<const Bytes> &bytes) {
    // A weak reference: while it lasts, no other reply's bytes can take the
    // same address.
    auto it = asked_.find({user, bytes.get()});
    if (it != asked_.end() && it->second.bytes.lock() == bytes)
        return ++it->second.times >= kAskingsForAFile;
    if (asked_.size() >= kAskedBefore)
        std::erase_if(asked_, [](const auto &a) { return a.second.bytes.expired(); });
    if (asked_.size() >= kAskedBefore) asked_.clear();
    asked_[{user, bytes.get()}] = {bytes, 1};
    return false;
}

// A new file of bytes for user, kept as current: its id, or -1.
int ReplyFiles::make(uid_t user, const std::shared_ptr<const Bytes> &bytes) {
    asked_.erase({user, bytes.get()});
    const size_t size = bytes->size();
    if (!make_room(user, size)) return -1;
    const int fd = sealed_copy(*bytes);
    if (fd < 0) return -1;
    const int id = next_id_++;
    files_[id] = File{user, bytes, fd, -1, -1, id, size, 0};
    current_[{user, bytes.get()}] = id;
    user_bytes_[user] += size;
    bytes_ += size;
    return id;
}

// Lets idle files go (no passed descriptor open) until size more fits
// user's bound and the service's: first user's own, then anyone's. false
// when it does not fit.
bool ReplyFiles::make_room(uid_t user, size_t size) {
    auto fits = [&] {
        auto u = user_bytes_.find(user);
        const size_t held = u == user_bytes_.end() ? 0 : u->second;
        return held + size <= kUserFileBytes && bytes_ + size <= kServiceFileBytes;
    };
    for (bool anyone : {false, true}) {
        for (auto it = files_.begin(); !fits() && it != files_.end();) {
            File &f = it->second;
            ++it;
            if ((anyone || f.user == user) && !passed_open(f)) release(f.id);
        }
    }
    return fits();
}

// Whether a descriptor passed of f may still be open: a read lease is
// refused while any description of it for writing is.
bool ReplyFiles::passed_open(File &f) {
    if (f.passes == 0) return false;
    if (f.writer >= 0) close(f.writer);
    f.writer = -1;
    if (fcntl(f.fd, F_SETLEASE, F_RDLCK) != 0) return true;
    fcntl(f.fd, F_SETLEASE, F_UNLCK);
    f.passes = 0;
    return false;
}

void ReplyFiles::release(int id) {
    auto it = files_.find(id);
    if (it == files_.end()) return;
    File &f = it->second;
    // The watch holds the file too, until it is removed.
    if (f.watch >= 0) {
        watched_.erase(f.watch);
        if (inotify_rm_watch(events_, f.watch) == 0) unread_ignored_ += 1;
    }
    close(f.fd);
    if (f.writer >= 0) close(f.writer);
    if (f.bytes) current_.erase({f.user, f.bytes.get()});
    auto u = user_bytes_.find(f.user);
    if (u != user_bytes_.end() && (u->second -= f.size) == 0) user_bytes_.erase(u);
    bytes_ -= f.size;
    files_.erase(it);
}

void ReplyFiles::collect() {
    // Closes of one file's descriptors may be reported once: each report is
    // only a reason to look. A queue that overflowed has all looked at.
    alignas(inotify_event) char buf[4096];
    bool all = false;
    for (ssize_t n;
         (!watched_.empty() || unread_ignored_ > 0) && (n = read(events_, buf, sizeof buf)) > 0;) {
        for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= n;) {
            inotify_event ev;
            std::memcpy(&ev, buf + at, sizeof ev);
            at += ssize_t(sizeof ev + ev.len);
            if ((ev.mask & IN_IGNORED) && unread_ignored_ > 0) unread_ignored_ -= 1;
            all = all || (ev.mask & IN_Q_OVERFLOW);
            auto w = watched_.find(ev.wd);
            if ((ev.mask & IN_CLOSE_WRITE) && w != watched_.end()) {
                File &f = files_.at(w->second);
                if (!passed_open(f)) release(f.id);
            }
        }
    }
    for (auto it = files_.begin(); it != files_.end();) {
        File &f = it->second;
        ++it;
        if (all) passed_open(f);
        // Its reply left the reply cache: no more askings are answered from
        // it. It goes once no descriptor passed is open: watched for the
        // last closes from now on (a close before the watch is seen by the
        // lease tried after it).
        if (f.bytes && f.bytes.use_count() == 1) {
            current_.erase({f.user, f.bytes.get()});
            f.bytes.reset();
            if (passed_open(f)) watch(f);
        }
        if (!f.bytes && !passed_open(f)) release(f.id);
    }
}

// Has the last closes of f's descriptors reported.
void ReplyFiles::watch(File &f) {
    if (events_ < 0) events_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    f.watch = events_ < 0 ? -1 : inotify_add_watch(events_, proc_path(f.fd).text, IN_CLOSE_WRITE);
    // Without a watch it is looked at again at every collect.
    if (f.watch >= 0) watched_[f.watch] = f.id;
}

}  // namespace adrsvc::emu
