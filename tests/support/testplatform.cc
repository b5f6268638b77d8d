/*
 * Keeps one process-wide state that tests fill with scripted outcomes and that the C functions at
 * the end consume while recording their calls. A sent or received message is stored under a fresh
 * id, and its kbx_msg carries just that id, which the token, reject and payload calls look up
 * again. The mutex covers the transport and request calls, reset and received_message; the other
 * setters, accessors and the wrapped functions go without it, so write scripts before the library
 * runs and read records once it is done. State outlives a test, hence the reset at each start.
 */
#include "testplatform.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>

namespace adrsvc::test {
namespace {

struct Message {
    Bytes payload;
    bool reject = false;
    std::uint32_t token = 0;
};

struct State {
    std::mutex mu;
    // The errno for the next send, which uses it up.
    std::optional<int> send_failure;
    std::deque<Reply> replies;
    std::vector<SendCall> sends;
    std::vector<RecvCall> recvs;
    std::map<std::uint64_t, Message> live;      // handed to the library
    std::map<std::uint64_t, Message> received;  // made for the parse calls
    // Shared by both maps, so an id is in one of them at most. It starts at 1, so a zeroed kbx_msg
    // matches no message. reset leaves this and next_token running, which keeps handles from an
    // earlier test from matching new messages.
    std::uint64_t next_id = 1;
    std::uint32_t next_token = 0x100;
    std::size_t drops = 0;

    // Result and answer for dqr_req_resp. Unlike a send failure it is not used up: it serves each
    // call until it is replaced or reset.
    std::optional<std::pair<int, std::uint32_t>> dqr;
    std::vector<DqrCall> dqr_calls;

    // Allocations still to succeed before one fails; -1 means none is to fail.
    int malloc_countdown = -1;
    std::size_t malloc_calls = 0;

    std::vector<std::string> shell_lines;
    std::deque<std::string> shell_outputs;
    std::set<FILE *> fake_streams;

    bool dhcpcd_running = false;
};

State &state() {
    static State s;
    return s;
}

std::uint64_t id_of(const kbx_msg *msg) { return msg->opaque[0]; }

// Call with the mutex held. Returns null for an id in neither map, as after a drop; the callers
// turn that into 0 or null.
const Message *find(const kbx_msg *msg) {
    State &s = state();
    auto it = s.live.find(id_of(msg));
    if (it != s.live.end()) return &it->second;
    it = s.received.find(id_of(msg));
    return it != s.received.end() ? &it->second : nullptr;
}

}  // namespace

Reply reply(Bytes bytes) { return Reply{Reply::Kind::payload, std::move(bytes), 0, false}; }
Reply reject(Bytes bytes) { return Reply{Reply::Kind::reject, std::move(bytes), 0, false}; }
Reply recv_failure(int err) { return Reply{Reply::Kind::recv_failure, {}, err, false}; }
Reply for_other_token(Bytes bytes) {
    return Reply{Reply::Kind::payload, std::move(bytes), 0, true};
}

void reset() {
    State &s = state();
    std::lock_guard lock(s.mu);
    // Closes the scripted popen streams that were not passed to pclose; this must come before the
    // set is cleared.
    for (FILE *f : s.fake_streams) std::fclose(f);
    s.send_failure.reset();
    s.replies.clear();
    s.sends.clear();
    s.recvs.clear();
    s.live.clear();
    s.received.clear();
    s.drops = 0;
    s.dqr.reset();
    s.dqr_calls.clear();
    s.malloc_countdown = -1;
    s.malloc_calls = 0;
    s.shell_lines.clear();
    s.shell_outputs.clear();
    s.fake_streams.clear();
    s.dhcpcd_running = false;
}

void fail_next_send(int err) { state().send_failure = err; }
void push(Reply r) { state().replies.push_back(std::move(r)); }
const std::vector<SendCall> &sends() { return state().sends; }
const std::vector<RecvCall> &recvs() { return state().recvs; }
std::size_t drops() { return state().drops; }
std::size_t live_messages() { return state().live.size(); }

kbx_msg received_message(Bytes bytes) {
    State &s = state();
    std::lock_guard lock(s.mu);
    kbx_msg msg{};
    msg.opaque[0] = s.next_id++;
    // Stored apart from live, so it does not count in live_messages and kbx_drop does not remove
    // it.
    s.received[msg.opaque[0]] = Message{std::move(bytes), false, 0};
    return msg;
}

void script_dqr(int result, std::uint32_t answer) { state().dqr = {result, answer}; }
const std::vector<DqrCall> &dqr_calls() { return state().dqr_calls; }

void fail_malloc(int n) { state().malloc_countdown = n; }
std::size_t malloc_calls() { return state().malloc_calls; }

const std::vector<std::string> &shell_lines() { return state().shell_lines; }
void script_shell_output(std::string output) { state().shell_outputs.push_back(std::move(output)); }

void set_dhcpcd_running(bool running) { state().dhcpcd_running = running; }

}  // namespace adrsvc::test

using namespace adrsvc::test;

extern "C" {

int kbx_send(uint32_t endpoint, const kbx_addr *dest, uint32_t msg_type, const void *payload,
             uint32_t payload_len, kbx_msg *msg, uint32_t a, uint32_t b) noexcept {
    State &s = state();
    std::lock_guard lock(s.mu);
    SendCall call{endpoint, *dest, msg_type, payload == nullptr, {}, a, b, 0};
    if (payload != nullptr) {
        auto p = static_cast<const std::uint8_t *>(payload);
        call.payload.assign(p, p + payload_len);
    }
    // A scripted failure is still recorded, with token 0, but it creates no message, leaves msg
    // untouched and takes neither an id nor a token.
    if (s.send_failure) {
        call.token = 0;
        s.sends.push_back(call);
        errno = *s.send_failure;
        s.send_failure.reset();
        return -1;
    }
    call.token = s.next_token++;
    s.sends.push_back(call);
    const std::uint64_t id = s.next_id++;
    // The sent message counts as live as well, so a request and its reply need a drop each before
    // live_messages returns to its earlier value.
    s.live[id] = Message{call.payload, false, call.token};
    msg->opaque[0] = id;
    msg->opaque[1] = 0;
    return 0;
}

uint32_t kbx_rr_token_get(const kbx_msg *msg) noexcept {
    std::lock_guard lock(state().mu);
    const Message *m = find(msg);
    return m ? m->token : 0;
}

int kbx_drop(uint32_t, kbx_msg *msg) noexcept {
    State &s = state();
    std::lock_guard lock(s.mu);
    // Counts calls, even for an id that is not live, where the erase does nothing; live_messages
    // shows what is still held.
    ++s.drops;
    s.live.erase(id_of(msg));
    return 0;
}

int kbx_recv(uint32_t endpoint, kbx_msg *msg, const kbx_recv_opts *opts) noexcept {
    State &s = state();
    std::lock_guard lock(s.mu);
    s.recvs.push_back(RecvCall{endpoint, *opts});
    // Replies for other requests stay queued for their own receivers.
    for (auto it = s.replies.begin(); it != s.replies.end(); ++it) {
        // With a queue of other, A, B the first receive takes A and leaves other, B.
        if (it->other_token) continue;
        // Moved out first because erase destroys the element and invalidates the iterator; each
        // path below returns, so the loop does not go on with it.
        Reply r = std::move(*it);
        s.replies.erase(it);
        if (r.kind == Reply::Kind::recv_failure) {
            errno = r.err;
            return -1;
        }
        const std::uint64_t id = s.next_id++;
        // The reply takes the token the receive asked for, so kbx_rr_token_get on it matches the
        // caller's options.
        s.live[id] = Message{std::move(r.bytes), r.kind == Reply::Kind::reject,
                             opts->word[ADRSVC_RECV_WORD_TOKEN]};
        msg->opaque[0] = id;
        msg->opaque[1] = 0;
        return 0;
    }
    // With no reply for this caller the timeout is reported at once, without waiting.
    errno = ETIMEDOUT;
    return -1;
}

int kbx_is_reject(const kbx_msg *msg) noexcept {
    std::lock_guard lock(state().mu);
    const Message *m = find(msg);
    return m && m->reject ? 1 : 0;
}

uint32_t kbx_payload_size(const kbx_msg *msg) noexcept {
    std::lock_guard lock(state().mu);
    const Message *m = find(msg);
    return m ? static_cast<uint32_t>(m->payload.size()) : 0;
}

const void *kbx_payload_get(const kbx_msg *msg) noexcept {
    std::lock_guard lock(state().mu);
    const Message *m = find(msg);
    // The pointer stays valid after the lock is released, since map nodes do not move; it ends
    // with the message's drop or with reset.
    return m ? m->payload.data() : nullptr;
}

int dqr_req_resp(uint32_t msg_type, int count, const void *req, void *answer, uint32_t *len,
                 const char *from, const char *to, uint32_t sap, uint32_t endpoint,
                 int flags) noexcept {
    State &s = state();
    std::lock_guard lock(s.mu);
    DqrCall call{};
    call.msg_type = msg_type;
    call.count = count;
    auto p = static_cast<const std::uint8_t *>(req);
    // Four bytes are read from both req and answer whatever count and len say, so both must point
    // to at least that many.
    call.request.assign(p, p + 4);
    std::memcpy(&call.answer_in, answer, 4);
    call.len_in = *len;
    call.same_empty_string = from == to && from != nullptr && from[0] == '\0';
    call.sap = sap;
    call.endpoint = endpoint;
    call.flags = flags;
    s.dqr_calls.push_back(call);
    if (!s.dqr) return ETIMEDOUT;
    // The answer slot is written on result 0 alone; otherwise it keeps the caller's value. The
    // error is the return value, not errno.
    if (s.dqr->first == 0) std::memcpy(answer, &s.dqr->second, 4);
    return s.dqr->first;
}

// ---- seams the library's test build is linked to ------------------------

void *__wrap_malloc(size_t n) noexcept {
    State &s = state();
    ++s.malloc_calls;
    // After fail_malloc(2) two calls succeed while the countdown goes 2, 1, 0; the third finds 0
    // and fails, and the decrement to -1 turns the seam off again.
    if (s.malloc_countdown >= 0 && s.malloc_countdown-- == 0) return nullptr;
    return std::malloc(n);
}

int __wrap_system(const char *line) noexcept {
    State &s = state();
    s.shell_lines.emplace_back(line ? line : "");
    if (line == nullptr) return std::system(nullptr);
    std::string text(line);
    const auto redirect = text.rfind(" > ");
    // Without a redirect the line runs for real and the scripted output stays queued for a later
    // command. The path is all that follows the last " > ".
    if (!s.shell_outputs.empty() && redirect != std::string::npos) {
        const std::string path = text.substr(redirect + 3);
        const std::string out = std::move(s.shell_outputs.front());
        s.shell_outputs.pop_front();
        // Without O_CREAT the file must already exist, and O_NOFOLLOW refuses a link in its place.
        // 1 << 8 is the wait status of a command that exited with 1.
        int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return 1 << 8;
        ssize_t w = ::write(fd, out.data(), out.size());
        ::close(fd);
        return w == static_cast<ssize_t>(out.size()) ? 0 : 1 << 8;
    }
    return std::system(line);
}

FILE *__wrap_popen(const char *command, const char *mode) noexcept {
    State &s = state();
    s.shell_lines.emplace_back(command);
    // Takes from the same queue as system, so outputs must be scripted in the order the commands
    // run.
    if (!s.shell_outputs.empty()) {
        std::string out = std::move(s.shell_outputs.front());
        s.shell_outputs.pop_front();
        // A temporary file, so the stream behaves like a pipe's for fgetc,
        // fgets and fscanf alike.
        FILE *f = std::tmpfile();
        if (f == nullptr) return nullptr;
        std::fwrite(out.data(), 1, out.size(), f);
        // Back to the start, or the reader would begin at the end of what was just written.
        std::rewind(f);
        s.fake_streams.insert(f);
        return f;
    }
    return ::popen(command, mode);
}

int __wrap_pclose(FILE *stream) noexcept {
    State &s = state();
    // erase returns 1 for a scripted stream, which needs fclose; pclose is valid just for streams
    // that popen opened.
    if (s.fake_streams.erase(stream) != 0) {
        std::fclose(stream);
        return 0;
    }
    return ::pclose(stream);
}

int __wrap_isDhcpcdRunning(void) noexcept { return state().dhcpcd_running ? 1 : 0; }
}
