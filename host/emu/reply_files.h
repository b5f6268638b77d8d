// Long replies passed as files: a service copies a reply that a user asks
// for often in the same state into a sealed memory file of that user's and
// passes its clients a descriptor of it (framing.h: send_file_message), so
// that each further asking costs it no copy into the client's socket. A
// file serves its user while its reply is current (its bytes still shared
// with the reply cache). Making one costs about as much as sending its
// bytes kAskingsForAFile times (a memory file's pages are made and freed
// one by one), so a reply goes into a file at that asking by a user in a
// state: a user asking less often costs the service what it did, and one
// asking more at most twice that before the file pays for itself.
//
// A client may keep what it was passed open as long as it likes, and the
// file's pages stay while it does; so each file is its user's alone and
// counts against that user until no descriptor passed of it is open. What
// is passed is one description opened for writing (the seals let nobody
// write), which the kernel counts among the file's writers however a
// client dups, maps or passes it on; a read lease is granted only while
// there is none, so the service closes its own copy and tries one. The
// file's mode (0600) keeps other users from opening it anew through /proc.
// Once its reply is no longer current, the file goes when the lease is
// granted, tried again as inotify reports the last close of a writer. A
// user holds at most kUserFileBytes in files, a service kServiceFileBytes
// (idle files go first to make room). Past these, for replies shorter than
// kFileReplyBytes and for the askings before, replies go as bytes. Files are bounded apart from a
// user's share (serve.h), so that the files kept for a user's next askings do not hold back its
// requests.
#ifndef ADRSVC_EMU_REPLY_FILES_H
#define ADRSVC_EMU_REPLY_FILES_H

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <utility>

#include "model.h"

namespace adrsvc::emu {

inline constexpr size_t kFileReplyBytes = 256u << 10;
inline constexpr unsigned kAskingsForAFile = 8;
inline constexpr size_t kUserFileBytes = 8u << 20;
inline constexpr size_t kServiceFileBytes = 64u << 20;

class ReplyFiles {
public:
    ReplyFiles() = default;
    ReplyFiles(const ReplyFiles &) = delete;
    ReplyFiles &operator=(const ReplyFiles &) = delete;
    ~ReplyFiles();

    // A descriptor of user's file of bytes to pass to its client (the
    // file's own: not to be closed), and the file's id in *id; the file is
    // made at its kAskingsForAFile-th asking. -1 when the reply goes as bytes.
    int open_for(uid_t user, const std::shared_ptr<const Bytes> &bytes, int *id);
    // The descriptor open_for gave for file id was passed.
    void passed(int id);
    // Looks at the files whose passed descriptors were closed, and lets go
    // of those nobody needs.
    void collect();
    // Readable when a descriptor passed of a file no longer current was
    // closed; -1 while none is watched.
    int events_fd() const { return events_; }

private:
    struct File {
        uid_t user = 0;
        std::shared_ptr<const Bytes> bytes;  // null once its reply is no longer current
        int fd = -1;                         // read only, for opening anew and leasing
        int writer = -1;                     // the description passed, opened for writing
        int watch = -1;                      // once its reply is no longer current
        int id = 0;
        size_t size = 0;
        size_t passes = 0;  // since no descriptor passed was last seen open
    };
    using Key = std::pair<uid_t, const Bytes *>;
    int make(uid_t user, const std::shared_ptr<const Bytes> &bytes);
    bool asked_enough(uid_t user, const std::shared_ptr<const Bytes> &bytes);
    bool make_room(uid_t user, size_t size);
    bool passed_open(File &f);
    void release(int id);
    void watch(File &f);

    int events_ = -1;
    size_t bytes_ = 0;
    size_t unread_ignored_ = 0;  // watches removed whose IN_IGNORED is still queued
    int next_id_ = 0;
    std::map<int, File> files_;   // by id
    std::map<int, int> watched_;  // inotify watch to file id
    std::map<Key, int> current_;
    struct Asked {
        std::weak_ptr<const Bytes> bytes;
        unsigned times = 0;
    };
    std::map<Key, Asked> asked_;  // not yet in a file
    std::map<uid_t, size_t> user_bytes_;
};

}  // namespace adrsvc::emu

#endif
