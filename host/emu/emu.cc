// The emulator's services: one thread per service access point, serving
// its clients' connections (serve.cc) and answering from the model. Late
// (delayed) replies wait in a per-service queue so other requests are
// answered meanwhile.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "framing.h"
#include "adrsvc_emu.h"
#include "adrsvc_messages.h"
#include "model.h"
#include "printable.h"
#include "record.h"
#include "reply_cache.h"
#include "schedule.h"
#include "serve.h"
#include "trace.h"
#include "trusted_dir.h"

using namespace adrsvc::host;
using adrsvc::emu::Model;
using adrsvc::emu::Outgoing;
using adrsvc::emu::Service;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFaultKinds = ADRSVC_EMU_FAULT_BAD_COUNT + 1;
// The transport directory is the emulator's own; any local user may ask its
// services (the callers check who answers).
constexpr mode_t kDirMode = 0755;
// Who may reach the services' sockets (adrsvc_emu_set_socket_access).
std::atomic<unsigned> socket_mode{0666};
std::atomic<long> socket_group{-1};

struct FaultSetting {
    bool on = false;
    uint32_t value = 0;
};
using FaultTable = std::array<FaultSetting, kFaultKinds>;

void set_error(char *error, size_t len, const std::string &text) {
    if (error && len) std::snprintf(error, len, "%s", text.c_str());
}

}  // namespace

struct adrsvc_emu {
    adrsvc_emu();

    std::shared_ptr<const Model> model;  // replaced whole by a reload or a timeline step
    std::mutex mu;
    int trace_fd = -1;
    int record_fd = -1;
    std::unique_ptr<adrsvc::emu::Replay> replay;  // set: answers from a recording only
    std::atomic<uint64_t> replay_misses{0};
    Clock::time_point miss_shown{};  // when the last miss was shown, under mu
    uint64_t misses_shown = 0;
    std::map<uint32_t, FaultTable> faults;
    int stop_pipe[2] = {-1, -1};
    int dir_fd = -1;  // the transport directory, checked once and used from then on
    std::vector<std::unique_ptr<Service>> services;
    // Moves on with every change of the model or of the fault settings.
    std::atomic<uint64_t> generation{1};
    adrsvc::emu::ReplyCache replies;
    adrsvc::emu::Schedule schedule;  // after everything its hooks use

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

    void install(std::shared_ptr<const Model> next, bool with_faults);
    void record(const adrsvc::emu::TracedRequest &req, const char *outcome,
                const adrsvc::emu::Bytes &reply, uint32_t delay_ms);
    bool replayed(const adrsvc::emu::TracedRequest &req, adrsvc::emu::Reply *r, uint32_t *delay_ms);
    std::optional<Outgoing> respond(const adrsvc::emu::Request &req, adrsvc::emu::Bytes spare);
    adrsvc::emu::Reply build(const adrsvc::emu::TracedRequest &req, adrsvc::emu::Bytes spare);
    static std::string key_of(const adrsvc::emu::TracedRequest &req);
};

adrsvc_emu::adrsvc_emu()
    : schedule({[this](std::shared_ptr<const Model> next, bool with_faults) {
                    install(std::move(next), with_faults);
                },
                [this](const std::string &line) { trace(line); }}) {}

// Makes next the model answered from; with_faults: its faults replace the
// fault settings, as a reload does.
void adrsvc_emu::install(std::shared_ptr<const Model> next, bool with_faults) {
    {
        std::lock_guard lk(mu);
        model = next;
        if (with_faults) faults.clear();
        generation += 1;
    }
    if (with_faults)
        for (const auto &f : next->faults)
            adrsvc_emu_set_fault(this, f.msg_type, static_cast<adrsvc_emu_fault>(f.kind), f.value);
}

void adrsvc_emu::record(const adrsvc::emu::TracedRequest &req, const char *outcome,
                        const adrsvc::emu::Bytes &reply, uint32_t delay_ms) {
    std::lock_guard lk(mu);
    if (record_fd < 0) return;
    const std::string line = adrsvc::emu::record_line(
        {req.sap, req.type, req.one_shot, adrsvc::emu::Bytes(req.payload, req.payload + req.len),
         outcome, reply, delay_ms});
    [[maybe_unused]] ssize_t n = write(record_fd, line.data(), line.size());
}

// A replaying emulator's answer: what was recorded for the request, or a
// reject and a line on standard error. false: the recorded outcome was none.
bool adrsvc_emu::replayed(const adrsvc::emu::TracedRequest &req, adrsvc::emu::Reply *r,
                          uint32_t *delay_ms) {
    auto recorded = replay->answer(req.sap, req.type, req.one_shot, req.payload, req.len);
    if (!recorded) {
        // Shown at most once a second, with the misses not shown since: a
        // client that asks what was never recorded cannot fill the log.
        const uint64_t misses = ++replay_misses;
        const auto now = Clock::now();
        std::unique_lock lk(mu);
        if (misses_shown == 0 || now - miss_shown >= std::chrono::seconds(1)) {
            const uint64_t unshown = misses - misses_shown - 1;
            miss_shown = now;
            misses_shown = misses;
            lk.unlock();
            const std::string more =
                unshown ? " (" + std::to_string(unshown) + " more not shown)" : "";
            std::fprintf(
                stderr, "adrsvc-emu: replay: no recorded request of %s; rejected%s\n",
                adrsvc::emu::describe_request(req.sap, req.type, req.payload, req.len).c_str(),
                more.c_str());
        }
        r->reject = true;
        return true;
    }
    if (recorded->outcome == "drop") return false;
    r->reject = recorded->outcome == "reject";
    r->payload = std::move(recorded->reply);
    *delay_ms = recorded->delay_ms;
    return true;
}

std::string adrsvc_emu::key_of(const adrsvc::emu::TracedRequest &req) {
    return adrsvc::emu::ReplyCache::key(req.sap, req.type, req.one_shot, req.payload, req.len);
}

// The reply from the model in force and the fault settings that shape it.
adrsvc::emu::Reply adrsvc_emu::build(const adrsvc::emu::TracedRequest &req,
                                     adrsvc::emu::Bytes spare) {
    adrsvc::emu::Reply r;
    if (fault(req.type, ADRSVC_EMU_FAULT_REJECT).on) {
        r.reject = true;
    } else {
        r = adrsvc::emu::answer(*current_model(), req.sap, req.type, req.one_shot, req.payload,
                                req.len, std::move(spare));
    }
    if (auto bad = fault(req.type, ADRSVC_EMU_FAULT_BAD_COUNT);
        bad.on && !r.reject && r.count_offset >= 0 &&
        r.payload.size() >= size_t(r.count_offset) + 4) {
        uint32_t count;
        std::memcpy(&count, &r.payload[r.count_offset], 4);
        count = htonl(ntohl(count) + std::max(bad.value, 1u));
        std::memcpy(&r.payload[r.count_offset], &count, 4);
    }
    if (auto cut = fault(req.type, ADRSVC_EMU_FAULT_TRUNCATE);
        cut.on && r.payload.size() > cut.value)
        r.payload.resize(cut.value);
    return r;
}

std::optional<Outgoing> adrsvc_emu::respond(const adrsvc::emu::Request &req,
                                            adrsvc::emu::Bytes spare) {
    schedule.note_request();
    const WireMessage &msg = req.msg;
    const uint32_t type = msg.hdr.type;
    const bool tracing = [&] {
        std::lock_guard lk(mu);
        return trace_fd >= 0;
    }();
    adrsvc::emu::TracedRequest traced{req.sap,
                                      type,
                                      msg.hdr.token,
                                      (msg.hdr.flags & kFlagOneShot) != 0,
                                      static_cast<const uint8_t *>(msg.payload),
                                      msg.len,
                                      &req.peer,
                                      req.peer_len};
    if (tracing && schedule.manual()) {
        traced.time = schedule.trace_time();
        traced.peer_label = schedule.trace_peer(
            std::string(reinterpret_cast<const char *>(&req.peer), req.peer_len), &traced.token);
    }
    if (tracing) trace(adrsvc::emu::trace_request(traced));
    adrsvc::emu::Reply r;
    uint32_t delay_ms = 0;
    // Read before the model and the faults: a change meanwhile makes what is
    // built now an older generation's.
    const uint64_t state = generation.load();
    // A service the timeline took down reads its requests and answers none.
    const bool down = schedule.down(req.sap);
    const bool answered = !down && (replay ? replayed(traced, &r, &delay_ms)
                                           : !fault(type, ADRSVC_EMU_FAULT_DROP).on);
    if (!answered) {
        if (tracing)
            trace(adrsvc::emu::trace_outcome(traced, down ? "down" : "drop", nullptr, 0, -1, 0));
        record(traced, "drop", {}, 0);
        return std::nullopt;
    }
    std::shared_ptr<const adrsvc::emu::Bytes> built;
    if (replay) {
        // The recorded reply as it was, faults and all.
    } else if (auto hit = replies.find(key_of(traced), state)) {
        r.reject = hit->reject;
        r.count_offset = hit->count_offset;
        built = std::move(hit->payload);
    } else {
        r = build(traced, std::move(spare));
        built = std::make_shared<const adrsvc::emu::Bytes>(std::move(r.payload));
        replies.keep(key_of(traced), state, {r.reject, built, r.count_offset});
    }
    if (const size_t size = built ? built->size() : r.payload.size(); size > req.max_payload) {
        // The caller would wait its whole limit for a reply that cannot leave.
        std::fprintf(stderr,
                     "adrsvc-emu: the %zu-byte reply to message type %u on service %u is longer "
                     "than the transport carries (%zu bytes); rejected\n",
                     size, type, req.sap, req.max_payload);
        r.reject = true;
        r.payload.clear();
        built.reset();
    }
    if (!replay) delay_ms = fault(type, ADRSVC_EMU_FAULT_DELAY_MS).value;
    const auto delay = std::chrono::milliseconds(delay_ms);
    const adrsvc::emu::Bytes &bytes = built ? *built : r.payload;
    record(traced, r.reject ? "reject" : "reply", bytes, delay_ms);
    if (tracing)
        trace(adrsvc::emu::trace_outcome(traced, r.reject ? "reject" : "reply", bytes.data(),
                                         bytes.size(), r.reject ? -1 : r.count_offset,
                                         static_cast<uint32_t>(delay.count())));
    uint32_t flags =
        kFlagReply | (msg.hdr.flags & kFlagOneShot) | (r.reject ? uint32_t{kFlagReject} : 0u);
    return Outgoing{schedule.now() + delay, WireHeader{kWireMagic, type, msg.hdr.token, flags},
                    std::move(r.payload), std::move(built), (msg.hdr.flags & kFlagTakesFile) != 0};
}

namespace {

// Opens the transport directory, making it when it is missing: it must be
// this process's own and writable by it alone, as a link or a directory of
// another user would let that user redirect or replace the sockets.
int open_own_dir(const std::string &dir, std::string *error) {
    // Made in its parent as opened without links: a link above it must not
    // lead the new directory elsewhere.
    const size_t end = dir.find_last_not_of('/');
    const size_t slash = end == std::string::npos ? std::string::npos : dir.rfind('/', end);
    const std::string parent = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : dir.substr(0, slash);
    const std::string last = end == std::string::npos ? dir : dir.substr(slash + 1, end - slash);
    std::string where;
    const int parent_fd = open_without_links(parent, &where, false);
    if (parent_fd >= 0 && mkdirat(parent_fd, last.c_str(), kDirMode) == 0) {
        // The mode is the emulator's choice, not the umask's; set through a
        // descriptor of the directory itself, never through a link.
        int fd = openat(parent_fd, last.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat st;
        if (fd >= 0 && fstat(fd, &st) == 0 && st.st_uid == geteuid()) fchmod(fd, kDirMode);
        if (fd >= 0) close(fd);
    } else if (parent_fd >= 0 && errno != EEXIST) {
        *error = dir + ": " + std::strerror(errno);
        close(parent_fd);
        return -1;
    }
    if (parent_fd >= 0) close(parent_fd);
    uid_t owner;
    return open_transport_dir(dir, geteuid(), geteuid(), &owner, error);
}

// A description to serve: the switch and its timeline.
struct Description {
    Model model;
    adrsvc::emu::Timeline timeline;
};

// Serves d from now on, its timeline counted from now.
void install_description(adrsvc_emu *emu, Description d) {
    emu->schedule.begin(std::make_shared<const Model>(std::move(d.model)), std::move(d.timeline));
}

adrsvc_emu *start(Description d, char *error, size_t error_len,
                  std::unique_ptr<adrsvc::emu::Replay> replay = nullptr) {
    auto emu = std::make_unique<adrsvc_emu>();
    emu->replay = std::move(replay);
    const std::string dir = adrsvc_host_transport_dir();
    std::string why;
    emu->dir_fd = open_own_dir(dir, &why);
    if (emu->dir_fd < 0) {
        set_error(error, error_len, why);
        return nullptr;
    }
    if (pipe2(emu->stop_pipe, O_CLOEXEC) != 0) {
        set_error(error, error_len, std::string("pipe: ") + std::strerror(errno));
        adrsvc_emu_stop(emu.release());
        return nullptr;
    }
    for (uint32_t sap : adrsvc::kServiceAccessPoints) {
        auto s = std::make_unique<Service>();
        s->sap = sap;
        s->schedule = &emu->schedule;
        const bool bound = s->bind(emu->dir_fd, dir, socket_mode.load(), socket_group.load(), &why);
        if (bound) s->waker = emu->schedule.add_service(s->ready_fd);
        if (bound && s->waker < 0) why = std::string("eventfd: ") + std::strerror(errno);
        emu->services.push_back(std::move(s));  // stop closes what was bound
        if (!bound || emu->services.back()->waker < 0) {
            set_error(error, error_len, why);
            adrsvc_emu_stop(emu.release());
            return nullptr;
        }
    }
    // The steps due at once are in force before the first request.
    install_description(emu.get(), std::move(d));
    for (auto &s : emu->services)
        s->thread = std::thread([e = emu.get(), svc = s.get()] {
            svc->serve(e->stop_pipe[0],
                       [e](const adrsvc::emu::Request &req, adrsvc::emu::Bytes spare) {
                           return e->respond(req, std::move(spare));
                       });
        });
    return emu.release();
}

adrsvc_emu *start_text(const std::string &text, const std::string &origin, char *error,
                       size_t error_len) {
    Description d;
    std::string why;
    if (!adrsvc::emu::parse_config(text, origin, &d.model, &why, &d.timeline)) {
        set_error(error, error_len, why);
        return nullptr;
    }
    return start(std::move(d), error, error_len);
}

// The description in a file (the sample switch for NULL). A file past the
// size limit is read only that far, for the parse to refuse it.
bool read_config(const char *config_path, Description *d, char *error, size_t error_len) {
    std::string why;
    bool ok;
    if (!config_path) {
        ok = adrsvc::emu::parse_config(adrsvc::emu::kSampleSwitch, "sample switch", &d->model, &why,
                                       &d->timeline);
    } else {
        std::ifstream in(config_path, std::ios::binary);
        if (!in) {
            set_error(
                error, error_len,
                adrsvc::emu::printable(std::string(config_path) + ": " + std::strerror(errno)));
            return false;
        }
        std::string text(adrsvc::emu::kMaxDescriptionBytes + 1, '\0');
        in.read(text.data(), static_cast<std::streamsize>(text.size()));
        text.resize(static_cast<size_t>(in.gcount()));
        ok = adrsvc::emu::parse_config(text, config_path, &d->model, &why, &d->timeline);
    }
    if (!ok) set_error(error, error_len, why);
    return ok;
}

}  // namespace

namespace {

int status_line(adrsvc_emu *emu, char *buf, size_t len) {
    std::string line;
    for (const auto &s : emu->services) {
        const adrsvc::emu::Counts &c = s->counts;
        line += std::to_string(s->sap) + ": connections " + std::to_string(c.connections.load()) +
                ", users " + std::to_string(c.users.load()) + " holding " +
                std::to_string(c.user_bytes.load()) + " bytes, refused " +
                std::to_string(c.refused.load()) + ", evicted " + std::to_string(c.evicted.load()) +
                ", dropped " + std::to_string(c.dropped.load()) + ", over share " +
                std::to_string(c.deferred.load()) + "; ";
    }
    line += "replay misses " + std::to_string(emu->replay_misses.load()) + "; steps passed over " +
            std::to_string(emu->schedule.skipped_steps());
    if (buf && len) std::snprintf(buf, len, "%s", line.c_str());
    return static_cast<int>(line.size());
}

}  // namespace

extern "C" {

adrsvc_emu *adrsvc_emu_start(const char *config_path, char *error, size_t error_len) noexcept {
    try {
        Description d;
        if (!read_config(config_path, &d, error, error_len)) return nullptr;
        return start(std::move(d), error, error_len);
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
    emu->schedule.stop();
    if (emu->stop_pipe[1] >= 0) [[maybe_unused]]
        ssize_t n = write(emu->stop_pipe[1], "x", 1);
    for (auto &s : emu->services) {
        if (s->thread.joinable()) s->thread.join();
        s->close_all(emu->dir_fd);
    }
    for (int fd : emu->stop_pipe)
        if (fd >= 0) close(fd);
    if (emu->dir_fd >= 0) close(emu->dir_fd);
    delete emu;
}

const char *adrsvc_emu_sample_config(void) noexcept { return adrsvc::emu::kSampleSwitch; }

int adrsvc_emu_status(adrsvc_emu *emu, char *buf, size_t len) noexcept {
    if (!emu) return -1;
    try {
        return status_line(emu, buf, len);
    } catch (const std::exception &) {
        return -1;
    }
}

int adrsvc_emu_set_socket_access(unsigned mode, long group) noexcept {
    if (mode > 0777) {
        errno = EINVAL;
        return -1;
    }
    socket_mode = mode;
    socket_group = group < 0 ? -1 : group;
    return 0;
}

int adrsvc_emu_reload(adrsvc_emu *emu, const char *config_path, char *error,
                      size_t error_len) noexcept {
    if (!emu) return -1;
    if (emu->replay) {
        set_error(error, error_len, "a replaying emulator serves its recording only");
        return -1;
    }
    try {
        Description d;
        if (!read_config(config_path, &d, error, error_len)) return -1;
        install_description(emu, std::move(d));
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
    emu->generation += 1;
    FaultTable &t = emu->faults[msg_type];
    if (fault == ADRSVC_EMU_FAULT_NONE) {
        t = FaultTable{};
    } else {
        t[fault] = {true, value};
    }
    return 0;
}
adrsvc_emu *adrsvc_emu_start_replay(const char *record_path, char *error,
                                    size_t error_len) noexcept {
    if (!record_path) {
        set_error(error, error_len, "no recording");
        return nullptr;
    }
    try {
        auto replay = std::make_unique<adrsvc::emu::Replay>();
        std::string why;
        if (!replay->load(record_path, &why)) {
            set_error(error, error_len, why);
            return nullptr;
        }
        return start(Description{}, error, error_len, std::move(replay));
    } catch (const std::exception &e) {
        set_error(error, error_len, e.what());
        return nullptr;
    }
}

void adrsvc_emu_set_record(adrsvc_emu *emu, int fd) noexcept {
    if (!emu) return;
    std::lock_guard lk(emu->mu);
    emu->record_fd = fd;
}

int adrsvc_emu_use_manual_clock(adrsvc_emu *emu) noexcept {
    if (!emu) {
        errno = EINVAL;
        return -1;
    }
    return emu->schedule.use_manual_clock();
}

int adrsvc_emu_advance(adrsvc_emu *emu, uint32_t ms) noexcept {
    if (!emu) {
        errno = EINVAL;
        return -1;
    }
    try {
        return emu->schedule.advance(ms);
    } catch (const std::exception &) {
        errno = ENOMEM;
        return -1;
    }
}

uint64_t adrsvc_emu_now_ms(const adrsvc_emu *emu) noexcept {
    return emu ? emu->schedule.now_ms() : 0;
}
}
