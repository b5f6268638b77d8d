// The services emulator's message handling, through its real sockets:
// random and near-valid messages (the first input byte picks the service,
// whether the header is made valid, and whether it then carries a message
// type of the catalogue with that form's request length) go, each on the
// harness's one connection to that service, to an emulator of the sample
// switch in this process. After each one a probe request follows on the
// same connection, so the emulator has handled the message when the probe's
// answer comes. Checked: the emulator answers exactly the messages that are
// requests (the magic, no reply flag), once, with a reply of the request's
// type and token; it sends nothing else, and it keeps answering.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <adrsvc_platform.h>

#include "adrsvc_emu.h"
#include "adrsvc_messages.h"
#include "framing.h"

namespace {

using adrsvc::kServiceAccessPoints;
using Header = adrsvc::host::WireHeader;
constexpr uint32_t kMagic = adrsvc::host::kWireMagic;
constexpr uint32_t kReply = adrsvc::host::kFlagReply;
// The probe asks the interface configuration.
constexpr uint32_t kProbeType = adrsvc::facts(adrsvc::Message::if_config).type;

[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "emu_datagram_fuzz: %s\n", what);
    std::abort();
}

struct Harness {
    std::string dir;
    adrsvc_emu *emu = nullptr;
    int fds[std::size(kServiceAccessPoints)]{};  // a connection to each service
    uint32_t probe = 0x80000000u;
    std::vector<uint8_t> buffer = std::vector<uint8_t>(4 << 20);

    Harness() {
        char tmpl[] = "/tmp/adrsvc-fuzz-XXXXXX";
        if (!mkdtemp(tmpl)) fail("mkdtemp");
        dir = tmpl;
        adrsvc_host_set_transport_dir(tmpl);
        char error[256];
        emu = adrsvc_emu_start(nullptr, error, sizeof error);
        if (!emu) fail(error);
        for (std::size_t i = 0; i < std::size(kServiceAccessPoints); ++i) {
            sockaddr_un service{};
            service.sun_family = AF_UNIX;
            std::snprintf(
                service.sun_path, sizeof service.sun_path, "%s/%s", tmpl,
                adrsvc::host::service_name(adrsvc::kServiceNode, kServiceAccessPoints[i]).text);
            fds[i] = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
            if (connect(fds[i], reinterpret_cast<const sockaddr *>(&service), sizeof service) != 0)
                fail("cannot connect to the emulator");
            timeval tv{5, 0};
            setsockopt(fds[i], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            adrsvc::host::raise_send_buffer(fds[i]);
        }
    }
    ~Harness() {
        adrsvc_emu_stop(emu);
        for (int fd : fds) close(fd);
        rmdir(dir.c_str());
    }

    void send(std::size_t service, const void *data, size_t len) {
        if (::send(fds[service], data, len, MSG_NOSIGNAL) < 0)
            fail("the emulator's connection refused a message");
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Harness h;
    if (size < 1) return 0;
    const std::size_t service = data[0] % std::size(kServiceAccessPoints);
    std::vector<uint8_t> datagram(data + 1, data + std::min<size_t>(size, 1 + 65536));
    if (data[0] & 0x80) {
        // Near-valid: a request header in front of whatever follows.
        if (datagram.size() < sizeof(Header)) datagram.resize(sizeof(Header));
        Header hdr;
        std::memcpy(&hdr, datagram.data(), sizeof hdr);
        hdr.magic = kMagic;
        hdr.flags &= ~kReply;
        if (data[0] & 0x40) {
            // One of the service's messages, so its answer is reached.
            std::vector<const adrsvc::MessageFacts *> own;
            for (const adrsvc::MessageFacts &m : adrsvc::kMessages)
                if (m.sap == kServiceAccessPoints[service]) own.push_back(&m);
            const adrsvc::MessageFacts &m = *own[hdr.type % own.size()];
            hdr.type = m.type;
            const adrsvc::Layout *form = (hdr.flags & adrsvc::host::kFlagOneShot) && m.has_one_shot
                                             ? &m.one_shot
                                             : &m.exchange;
            if (data[0] & 0x20) datagram.resize(sizeof hdr + form->request.length);
        }
        std::memcpy(datagram.data(), &hdr, sizeof hdr);
    }
    Header asked{};
    bool request = false;
    if (datagram.size() >= sizeof asked) {
        std::memcpy(&asked, datagram.data(), sizeof asked);
        // A message that says it carries a file is none the service takes:
        // only replies come as files, so it is dropped unanswered.
        request = asked.magic == kMagic && !(asked.flags & (kReply | adrsvc::host::kFlagInFile));
    }
    h.send(service, datagram.data(), datagram.size());

    if (++h.probe == asked.token || h.probe == 0) h.probe = 0x80000001u;
    const if_index eth1 = hton_if_index(0x10000000u);
    uint8_t probe[sizeof(Header) + 4];
    const Header probe_hdr{kMagic, kProbeType, h.probe, 0};
    std::memcpy(probe, &probe_hdr, sizeof probe_hdr);
    std::memcpy(probe + sizeof probe_hdr, &eth1, 4);
    h.send(service, probe, sizeof probe);

    int answers = 0;
    for (;;) {
        const ssize_t n = recv(h.fds[service], h.buffer.data(), h.buffer.size(), 0);
        if (n < 0) fail("the emulator stopped answering");
        Header got;
        if (size_t(n) < sizeof got) fail("a message shorter than a header");
        std::memcpy(&got, h.buffer.data(), sizeof got);
        if (got.magic != kMagic || !(got.flags & kReply)) fail("a message that is no reply");
        if (got.token == h.probe && got.type == kProbeType) break;
        if (!request || got.token != asked.token || got.type != asked.type)
            fail("a reply to no request");
        ++answers;
    }
    if (answers > 1) fail("a request answered twice");
    if (request && answers == 0) fail("a request left unanswered");
    return 0;
}
