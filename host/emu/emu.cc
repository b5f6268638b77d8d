// The emulator's services: one thread per service access point, each reading
// its socket in the transport directory and answering from the model. Late
// (delayed) replies wait in a per-service queue so other requests are
// answered meanwhile.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "framing.h"
#include "adrsvc_emu.h"
#include "adrsvc_messages.h"
#include "model.h"
#include "trace.h"

using namespace adrsvc::host;
using adrsvc::emu::Model;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFaultKinds = ADRSVC_EMU_FAULT_BAD_COUNT + 1;
// How long a reply may wait for room in a receiver's queue before it is lost.
constexpr auto kDeliveryPatience = std::chrono::seconds(2);

struct FaultSetting {
    bool on = false;
    uint32_t value = 0;
};
using FaultTable = std::array<FaultSetting, kFaultKinds>;

struct Outgoing {
    Clock::time_point due;
    Clock::time_point give_up;
    sockaddr_un to;
    socklen_t to_len;
    WireHeader hdr;
    adrsvc::emu::Bytes payload;
};

struct Service {
    uint32_t sap = 0;
    int fd = -1;
    sockaddr_un addr{};
    socklen_t addr_len = 0;
    std::thread thread;
    std::vector<Outgoing> queue;
    adrsvc::emu::Bytes spare;  // the buffer of the last reply sent, for the next one
};

void set_error(char *error, size_t len, const std::string &text) {
    if (error && len) std::snprintf(error, len, "%s", text.c_str());
}

}  // namespace

struct adrsvc_emu {
    std::shared_ptr<const Model> model;  // replaced whole by a reload
    std::mutex mu;
    int trace_fd = -1;
    std::map<uint32_t, FaultTable> faults;
    int stop_pipe[2] = {-1, -1};
    std::vector<std::unique_ptr<Service>> services;

    // A type's own setting wins over the one for every type.
    FaultSetting fault(uint32_t type, int kind) {
        std::lock_guard lk(mu);
        for (uint32_t t : {type, 0u}) {
            auto it = faults.find(t);
            if (it != faults.end() && it->second[kind].on) return it->second[kind];
        }
        return {};
    }

    std::shared_ptr<const Model> current_model() {
        std::lock_guard lk(mu);
        return model;
    }
    // Writes one trace line whole, so lines of the service threads never mix.
    void trace(const std::string &line) {
        std::lock_guard lk(mu);
        if (trace_fd >= 0) [[maybe_unused]]
            ssize_t n = write(trace_fd, line.data(), line.size());
    }

    void handle(Service &s, const Datagram &req, const sockaddr_un &from, socklen_t from_len);
    void flush(Service &s);
    void serve(Service &s);
};

void adrsvc_emu::handle(Service &s, const Datagram &req, const sockaddr_un &from,
                        socklen_t from_len) {
    const uint32_t type = req.hdr.type;
    const bool tracing = [&] {
        std::lock_guard lk(mu);
        return trace_fd >= 0;
    }();
    const adrsvc::emu::TracedRequest traced{s.sap,
                                            type,
                                            req.hdr.token,
                                            (req.hdr.flags & kFlagOneShot) != 0,
                                            static_cast<const uint8_t *>(req.payload),
                                            req.len,
                                            &from,
                                            from_len};
    if (tracing) trace(adrsvc::emu::trace_request(traced));
    if (fault(type, ADRSVC_EMU_FAULT_DROP).on) {
        if (tracing) trace(adrsvc::emu::trace_outcome(traced, "drop", nullptr, 0, -1, 0));
        return;
    }
    adrsvc::emu::Reply r;
    if (fault(type, ADRSVC_EMU_FAULT_REJECT).on) {
        r.reject = true;
    } else {
        r = adrsvc::emu::answer(*current_model(), s.sap, type, req.hdr.flags & kFlagOneShot,
                                static_cast<const uint8_t *>(req.payload), req.len,
                                std::move(s.spare));
    }
    if (auto bad = fault(type, ADRSVC_EMU_FAULT_BAD_COUNT);
        bad.on && !r.reject && r.count_offset >= 0 &&
        r.payload.size() >= size_t(r.count_offset) + 4) {
        uint32_t count;
        std::memcpy(&count, &r.payload[r.count_offset], 4);
        count = htonl(ntohl(count) + std::max(bad.value, 1u));
        std::memcpy(&r.payload[r.count_offset], &count, 4);
    }
    if (auto cut = fault(type, ADRSVC_EMU_FAULT_TRUNCATE); cut.on && r.payload.size() > cut.value)
        r.payload.resize(cut.value);
    const auto now = Clock::now();
    const auto delay = std::chrono::milliseconds(fault(type, ADRSVC_EMU_FAULT_DELAY_MS).value);
    if (tracing)
        trace(adrsvc::emu::trace_outcome(traced, r.reject ? "reject" : "reply", r.payload.data(),
                                         r.payload.size(), r.reject ? -1 : r.count_offset,
                                         static_cast<uint32_t>(delay.count())));
    uint32_t flags =
        kFlagReply | (req.hdr.flags & kFlagOneShot) | (r.reject ? uint32_t{kFlagReject} : 0u);
    s.queue.push_back({now + delay, now + delay + kDeliveryPatience, from, from_len,
                       WireHeader{kWireMagic, type, req.hdr.token, flags}, std::move(r.payload)});
}

// Sends what is due; a reply whose receiver's queue is full waits a little
// and is given up when its receiver never makes room.
void adrsvc_emu::flush(Service &s) {
    const auto now = Clock::now();
    for (auto it = s.queue.begin(); it != s.queue.end();) {
        if (it->due > now) {
            ++it;
            continue;
        }
        ssize_t n = send_message(s.fd, &it->to, it->to_len, it->hdr, it->payload.data(),
                                 it->payload.size(), MSG_DONTWAIT);
        if (n < 0 && errno == EAGAIN && now < it->give_up) {
            it->due = now + std::chrono::milliseconds(1);
            ++it;
            continue;
        }
        if (it->payload.capacity() > s.spare.capacity()) s.spare = std::move(it->payload);
        it = s.queue.erase(it);
    }
}

void adrsvc_emu::serve(Service &s) {
    for (;;) {
        flush(s);
        // Wake for the earliest reply still waiting, if any.
        int timeout = -1;
        if (!s.queue.empty()) {
            auto due =
                std::min_element(s.queue.begin(), s.queue.end(),
                                 [](const Outgoing &a, const Outgoing &b) { return a.due < b.due; })
                    ->due;
            auto ms = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()).count();
            timeout = static_cast<int>(std::clamp<int64_t>(ms, 0, INT32_MAX));
        }
        pollfd pfd[2] = {{s.fd, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
        if (poll(pfd, 2, timeout) < 0 && errno != EINTR) return;
        if (pfd[1].revents) return;
        if (!(pfd[0].revents & POLLIN)) continue;
        Datagram req;
        sockaddr_un from{};
        socklen_t from_len = sizeof from;
        if (receive_message(s.fd, &req, &from, &from_len) != 0) continue;
        if (!(req.hdr.flags & kFlagReply)) handle(s, req, from, from_len);
        std::free(req.payload);
    }
}

namespace {

// Binds the socket of sap; a socket file nobody serves any more is replaced.
bool bind_service(Service &s, const std::string &dir, std::string *error) {
    if (!service_address(dir, kServiceNode, s.sap, &s.addr, &s.addr_len)) {
        *error = "transport directory path too long: " + dir;
        return false;
    }
    int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe >= 0) {
        int rc = connect(probe, reinterpret_cast<sockaddr *>(&s.addr), s.addr_len);
        int err = errno;
        close(probe);
        if (rc == 0) {
            *error = std::string("already served: ") + s.addr.sun_path;
            return false;
        }
        if (err == ECONNREFUSED) unlink(s.addr.sun_path);
    }
    s.fd = open_socket(&s.addr, s.addr_len);
    if (s.fd < 0) {
        *error = std::string(s.addr.sun_path) + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// Makes model the one answered from, with the faults it sets from the start.
void install_model(adrsvc_emu *emu, Model model) {
    auto shared = std::make_shared<const Model>(std::move(model));
    {
        std::lock_guard lk(emu->mu);
        emu->model = shared;
        emu->faults.clear();
    }
    for (const auto &f : shared->faults)
        adrsvc_emu_set_fault(emu, f.msg_type, static_cast<adrsvc_emu_fault>(f.kind), f.value);
}

adrsvc_emu *start(Model model, char *error, size_t error_len) {
    auto emu = std::make_unique<adrsvc_emu>();
    install_model(emu.get(), std::move(model));
    const std::string dir = adrsvc_host_transport_dir();
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        set_error(error, error_len, dir + ": " + std::strerror(errno));
        return nullptr;
    }
    if (pipe2(emu->stop_pipe, O_CLOEXEC) != 0) {
        set_error(error, error_len, std::string("pipe: ") + std::strerror(errno));
        return nullptr;
    }
    for (uint32_t sap : adrsvc::kServiceAccessPoints) {
        auto s = std::make_unique<Service>();
        s->sap = sap;
        std::string why;
        if (!bind_service(*s, dir, &why)) {
            set_error(error, error_len, why);
            adrsvc_emu_stop(emu.release());
            return nullptr;
        }
        emu->services.push_back(std::move(s));
    }
    for (auto &s : emu->services)
        s->thread = std::thread([e = emu.get(), svc = s.get()] { e->serve(*svc); });
    return emu.release();
}

adrsvc_emu *start_text(const std::string &text, const std::string &origin, char *error,
                       size_t error_len) {
    Model model;
    std::string why;
    if (!adrsvc::emu::parse_config(text, origin, &model, &why)) {
        set_error(error, error_len, why);
        return nullptr;
    }
    return start(std::move(model), error, error_len);
}

// The model of a configuration file (the sample switch for NULL).
bool read_config(const char *config_path, Model *model, char *error, size_t error_len) {
    std::string why;
    bool ok;
    if (!config_path) {
        ok = adrsvc::emu::parse_config(adrsvc::emu::kSampleSwitch, "sample switch", model, &why);
    } else {
        std::ifstream in(config_path, std::ios::binary);
        if (!in) {
            set_error(error, error_len, std::string(config_path) + ": " + std::strerror(errno));
            return false;
        }
        std::stringstream text;
        text << in.rdbuf();
        ok = adrsvc::emu::parse_config(text.str(), config_path, model, &why);
    }
    if (!ok) set_error(error, error_len, why);
    return ok;
}

}  // namespace

extern "C" {

adrsvc_emu *adrsvc_emu_start(const char *config_path, char *error, size_t error_len) noexcept {
    try {
        Model model;
        if (!read_config(config_path, &model, error, error_len)) return nullptr;
        return start(std::move(model), error, error_len);
    } catch (const std::exception &e) {
        set_error(error, error_len, e.what());
        return nullptr;
    }
}

adrsvc_emu *adrsvc_emu_start_json(const char *json_text, char *error, size_t error_len) noexcept {
    if (!json_text) {
        set_error(error, error_len, "no configuration text");
        return nullptr;
    }
    try {
        return start_text(json_text, "configuration", error, error_len);
    } catch (const std::exception &e) {
        set_error(error, error_len, e.what());
        return nullptr;
    }
}

void adrsvc_emu_stop(adrsvc_emu *emu) noexcept {
    if (!emu) return;
    if (emu->stop_pipe[1] >= 0) [[maybe_unused]]
        ssize_t n = write(emu->stop_pipe[1], "x", 1);
    for (auto &s : emu->services) {
        if (s->thread.joinable()) s->thread.join();
        if (s->fd >= 0) {
            close(s->fd);
            unlink(s->addr.sun_path);
        }
    }
    for (int fd : emu->stop_pipe)
        if (fd >= 0) close(fd);
    delete emu;
}

const char *adrsvc_emu_sample_config(void) noexcept { return adrsvc::emu::kSampleSwitch; }

int adrsvc_emu_reload(adrsvc_emu *emu, const char *config_path, char *error,
                      size_t error_len) noexcept {
    if (!emu) return -1;
    try {
        Model model;
        if (!read_config(config_path, &model, error, error_len)) return -1;
        install_model(emu, std::move(model));
        return 0;
    } catch (const std::exception &e) {
        set_error(error, error_len, e.what());
        return -1;
    }
}

void adrsvc_emu_set_trace(adrsvc_emu *emu, int fd) noexcept {
    if (!emu) return;
    std::lock_guard lk(emu->mu);
    emu->trace_fd = fd;
}

int adrsvc_emu_set_fault(adrsvc_emu *emu, uint32_t msg_type, adrsvc_emu_fault fault,
                         uint32_t value) noexcept {
    if (!emu || fault < ADRSVC_EMU_FAULT_NONE || fault > ADRSVC_EMU_FAULT_BAD_COUNT) return -1;
    std::lock_guard lk(emu->mu);
    FaultTable &t = emu->faults[msg_type];
    if (fault == ADRSVC_EMU_FAULT_NONE) {
        t = FaultTable{};
    } else {
        t[fault] = {true, value};
    }
    return 0;
}
}
