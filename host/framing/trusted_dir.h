// How the transport and the services emulator open the transport directory:
// never through a symbolic link in any component (one that root put in a
// directory only root may change, such as /var/run, aside), owned by a
// trusted user, writable by its owner only. Trusted are root, the caller's
// own user and the system user the services run as (kServiceUser).
#ifndef ADRSVC_HOST_TRUSTED_DIR_H
#define ADRSVC_HOST_TRUSTED_DIR_H

#include <fcntl.h>
#include <linux/openat2.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace adrsvc::host {

// The system user that the services run as when the system starts them
// (the packaged unit's User=): it owns their runtime directory.
inline constexpr const char *kServiceUser = "_adrsvc";

// kServiceUser's uid, or -1 when this system has no such user.
inline uid_t service_user() noexcept {
    passwd pw, *found = nullptr;
    char buf[1024];
    if (getpwnam_r(kServiceUser, &pw, buf, sizeof buf, &found) != 0 || !found) return uid_t(-1);
    return found->pw_uid;
}

// Whether st is writable by nobody but its owner, or sticky (there only an
// entry's owner may rename or remove it).
inline bool changed_by_owner_only(const struct stat &st) noexcept {
    return !(st.st_mode & (S_IWGRP | S_IWOTH)) || (st.st_mode & S_ISVTX);
}

// Walks path from at, one component at a time with O_NOFOLLOW, following
// only a link that root owns in a directory of root's that nobody else may
// change (its target walked the same way, at most depth links deep). A
// directory descriptor (O_PATH), or -1 with errno (ELOOP for another link,
// the last component's included) and the component that failed in *where
// (empty: the last one of the whole path, which ends_path says this is).
inline int walk_without_links(int at, const std::string &path, int depth, bool ends_path,
                              std::string *where) {
    int fd =
        openat(at, path.size() && path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (size_t start = 0; fd >= 0 && start < path.size();) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string part = path.substr(start, end - start);
        const bool last = ends_path && path.find_first_not_of('/', end) == std::string::npos;
        start = end + 1;
        if (part.empty() || part == ".") continue;
        const int next = openat(fd, part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        struct stat st, dir;
        int err = next < 0 ? errno : fstat(next, &st) != 0 ? errno : 0;
        if (!err && S_ISLNK(st.st_mode)) {
            char target[4096];
            const ssize_t n = readlinkat(next, "", target, sizeof target - 1);
            const bool trusted = !last && depth > 0 && n > 0 && st.st_uid == 0 &&
                                 fstat(fd, &dir) == 0 && dir.st_uid == 0 &&
                                 changed_by_owner_only(dir);
            close(next);
            if (!trusted) {
                *where = last ? std::string() : part;
                close(fd);
                errno = ELOOP;
                return -1;
            }
            const int resolved =
                walk_without_links(fd, std::string(target, size_t(n)), depth - 1, last, where);
            close(fd);
            fd = resolved;
            continue;
        }
        if (!err && !S_ISDIR(st.st_mode)) err = ENOTDIR;
        close(fd);
        fd = next;
        if (err) {
            if (next >= 0) close(next);
            *where = part;
            errno = err;
            return -1;
        }
    }
    return fd;
}

// Opens path as a directory with no symbolic link in any component:
// openat2's RESOLVE_NO_SYMLINKS where the kernel has it; on a link it
// refuses, or without it, the walk above, which also takes root's own
// links; the last component too when path is a parent (ends_path false).
// The descriptor, or -1 with errno (ELOOP: a link).
inline int open_without_links(const std::string &path, std::string *where, bool ends_path = true) {
    open_how how{};
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    int fd = static_cast<int>(syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
    if (fd >= 0 || (errno != ELOOP && errno != ENOSYS && errno != EPERM)) return fd;
    const int walked = walk_without_links(AT_FDCWD, path, 8, ends_path, where);
    if (walked < 0) return -1;
    fd = openat(walked, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int err = errno;
    close(walked);
    errno = err;
    return fd;
}

// Opens dir for use as a transport directory: the directory itself, with no
// symbolic link in its path, owned by one of the uids given (pass the same
// twice for one; service, when not -1, is a third), writable by its owner
// only. The descriptor, or -1 with errno (ELOOP for a link, ENOTDIR, EPERM
// for a wrong owner or mode) and a one-line reason in *why; *owner gets the
// directory's owner.
inline int open_transport_dir(const std::string &dir, uid_t allowed, uid_t also_allowed,
                              uid_t *owner, std::string *why, uid_t service = uid_t(-1)) {
    std::string where;
    int fd = open_without_links(dir, &where);
    if (fd < 0) {
        const int err = errno;
        if (err != ELOOP)
            *why = dir + ": " + std::strerror(err);
        else if (where.empty())
            *why = dir + ": is a symbolic link, refused";
        else
            *why = dir + ": a symbolic link in its path (" + where + "), refused";
        errno = err;
        return -1;
    }
    struct stat st;
    std::string problem;
    if (fstat(fd, &st) != 0) {
        problem = std::strerror(errno);
    } else if (st.st_uid != allowed && st.st_uid != also_allowed &&
               (service == uid_t(-1) || st.st_uid != service)) {
        problem = "owned by uid " + std::to_string(st.st_uid) + ", refused";
    } else if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        problem = "writable by group or others, refused";
    }
    if (!problem.empty()) {
        close(fd);
        *why = dir + ": " + problem;
        errno = EPERM;
        return -1;
    }
    *owner = st.st_uid;
    return fd;
}

// Whether nobody but root and owner can change what the absolute path dir
// names: every directory above it is a real directory (no link), owned by
// root or owner, and writable by no one else, or sticky (as /tmp is). Then
// the path itself leads where a descriptor opened on it does, and is
// cheaper to resolve.
inline bool path_is_steady(const std::string &dir, uid_t owner) noexcept {
    if (dir.empty() || dir[0] != '/' || dir.find("/.") != std::string::npos) return false;
    for (size_t slash = dir.find('/', 1); slash != std::string::npos;
         slash = dir.find('/', slash + 1)) {
        struct stat st;
        if (lstat(dir.substr(0, slash).c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
            (st.st_uid != 0 && st.st_uid != owner) || !changed_by_owner_only(st))
            return false;
    }
    struct stat root;
    return lstat("/", &root) == 0 && root.st_uid == 0 && !(root.st_mode & (S_IWGRP | S_IWOTH));
}

}  // namespace adrsvc::host

#endif
