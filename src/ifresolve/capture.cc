// Shell command capture through this process's capture file, and the default
// gateway read with it.
#include <adrsvc.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "ifresolve/scan.h"

namespace {

constexpr std::size_t kLineSize = 128;
constexpr char kRouteListing[] = "/sbin/ip route show table all | grep  default";
static_assert(sizeof kRouteListing <= 100);

void format_capture_path(char (&path)[kLineSize]) noexcept {
    std::snprintf(path, sizeof path, "/tmp/ip2if.log.%d", static_cast<int>(getpid()));
}

// The capture file, made anew by the library so that the shell's redirection
// only empties it: whatever stands at the path (a leftover, or a link planted
// to make the redirection write elsewhere) is removed first, and the file is
// created exclusively, never through a link. A descriptor reading it, or -1.
int create_capture_file(const char *path) noexcept {
    unlink(path);
    return open(path, O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

}  // namespace

extern "C" {

FILE *popen_workaround(const char *command, const char *) noexcept {
    char path[kLineSize];
    format_capture_path(path);
    char line[kLineSize];
    const int n = std::snprintf(line, sizeof line, "%s > %s", command, path);
    // A cut line would lose its redirection, or redirect to another path.
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof line) return nullptr;
    const int fd = create_capture_file(path);
    if (fd < 0) return nullptr;
    // The capture is read whatever the command's exit status.
    [[maybe_unused]] const int status = std::system(line);
    FILE *stream = fdopen(fd, "r");
    if (stream == nullptr) {
        // No stream, so no release will come: the file goes here, directly,
        // as it was made (the shell's "rm -f" belongs to the release).
        close(fd);
        unlink(path);
    }
    return stream;
}

// The release is the fixed shell line "rm -f PATH": the pair's command
// lines are part of what it promises (a platform that wraps the shell sees
// exactly these two), so the normal path removes the file through the shell
// and only the failure above, which never ran a release, unlinks it itself.
int pclose_workaround(FILE *stream) noexcept {
    if (stream != nullptr) std::fclose(stream);
    char path[kLineSize];
    format_capture_path(path);
    char line[kLineSize];
    if (std::snprintf(line, sizeof line, "rm -f %s", path) < static_cast<int>(sizeof line)) {
        [[maybe_unused]] const int status = std::system(line);
    }
    return 0;
}

int adrsvc_get_default_gw(struct in_addr *gateway) noexcept {
    FILE *listing = popen_workaround(kRouteListing, "r");
    if (listing == nullptr) return -1;
    const bool found = adrsvc::ifresolve::scan_default_routes(listing, gateway);
    pclose_workaround(listing);
    return found ? 0 : -1;
}

}  // extern "C"
