#include "record.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "printable.h"

namespace adrsvc::emu {
namespace {

using nlohmann::json;

// Request bytes shown in a message at most; a request is at most a datagram.
constexpr size_t kShownBytes = 256;

// High half first: the byte 0x3c becomes "3c". unhex reads this form back.
std::string hex(const uint8_t *p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

// Takes digits of either case but no blanks: "0aFf" gives the bytes 10 and 255, "0a1" is refused
// for its odd length. An empty string is valid and gives no bytes, as a request without a payload
// needs.
bool unhex(const std::string &s, Bytes *out) {
    if (s.size() % 2) return false;
    out->clear();
    out->reserve(s.size() / 2);
    for (size_t i = 0; i < s.size(); i += 2) {
        // Both digits are checked first because stoul would throw on "zz" and quietly stop after
        // the first digit of "1z".
        if (!std::isxdigit(static_cast<unsigned char>(s[i])) ||
            !std::isxdigit(static_cast<unsigned char>(s[i + 1])))
            return false;
        out->push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
    }
    return true;
}

// Holds only what is wrong with a line; load, which knows the path and line number, puts them in
// front.
struct LineError {
    std::string what;
};

// Negative numbers and fractions are not stored as unsigned by the JSON library, so they fail here
// along with a missing key. The value is compared as 64 bits before the cast, so 4294967296 is
// refused and does not wrap to 0.
uint32_t u32(const json &line, const char *key) {
    auto it = line.find(key);
    if (it == line.end() || !it->is_number_unsigned() || it->get<uint64_t>() > UINT32_MAX)
        throw LineError{std::string("\"") + key + "\": expected a number from 0 to 4294967295"};
    return static_cast<uint32_t>(it->get<uint64_t>());
}

Bytes bytes(const json &line, const char *key) {
    auto it = line.find(key);
    Bytes out;
    if (it == line.end() || !it->is_string() || !unhex(it->get<std::string>(), &out))
        throw LineError{std::string("\"") + key + "\": expected hex bytes"};
    return out;
}

Recorded read_line(const std::string &text) {
    // The reader would stop at a NUL byte and take the rest unread.
    if (text.find('\0') != std::string::npos) throw LineError{"a NUL byte in the line"};
    const json line = json::parse(text, nullptr, false);
    if (!line.is_object()) throw LineError{"not a JSON object"};
    for (const auto &item : line.items()) {
        static const char *const known[] = {"service", "type",  "one_shot", "request",
                                            "outcome", "reply", "delay_ms"};
        if (std::none_of(std::begin(known), std::end(known),
                         [&](const char *k) { return item.key() == k; }))
            throw LineError{"unknown key \"" + item.key() + "\""};
    }
    Recorded r;
    r.sap = u32(line, "service");
    r.type = u32(line, "type");
    auto one_shot = line.find("one_shot");
    if (one_shot == line.end() || !one_shot->is_boolean())
        throw LineError{"\"one_shot\": expected true or false"};
    r.one_shot = one_shot->get<bool>();
    r.request = bytes(line, "request");
    auto outcome = line.find("outcome");
    if (outcome == line.end() || !outcome->is_string())
        throw LineError{"\"outcome\": expected \"reply\", \"reject\" or \"drop\""};
    r.outcome = outcome->get<std::string>();
    if (r.outcome == "reply")
        r.reply = bytes(line, "reply");
    else if (r.outcome != "reject" && r.outcome != "drop")
        throw LineError{"\"outcome\": expected \"reply\", \"reject\" or \"drop\""};
    r.delay_ms = line.contains("delay_ms") ? u32(line, "delay_ms") : 0;
    return r;
}

}  // namespace

std::string record_line(const Recorded &r) {
    json line = {{"service", r.sap},       {"type", r.type},
                 {"one_shot", r.one_shot}, {"request", hex(r.request.data(), r.request.size())},
                 {"outcome", r.outcome},   {"delay_ms", r.delay_ms}};
    if (r.outcome == "reply") line["reply"] = hex(r.reply.data(), r.reply.size());
    return line.dump() + "\n";
}

bool Replay::load(const std::string &path, std::string *error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = printable(path + ": " + std::strerror(errno));
        return false;
    }
    std::map<Key, Answers> answers;
    std::string text;
    size_t total = 0;
    for (size_t number = 1; std::getline(in, text); ++number) {
        // The added 1 counts the newline that getline strips.
        total += text.size() + 1;
        if (total > kMaxRecordingBytes) {
            *error = printable(path + ":" + std::to_string(number) +
                               ": the recording is longer than the " +
                               std::to_string(kMaxRecordingBytes) + " bytes read back");
            return false;
        }
        // Blank lines are skipped but still counted, so later messages name the right line.
        if (text.empty()) continue;
        try {
            Recorded r = read_line(text);
            Key key{r.sap, r.type, r.one_shot, r.request};
            // Equal requests gather under one key in file order. A key enters the map only with an
            // entry, so no list is ever empty, which answer relies on.
            answers[key].recorded.push_back(std::move(r));
        } catch (const LineError &e) {
            *error = printable(path + ":" + std::to_string(number) + ": " + e.what);
            return false;
        }
    }
    // The lock is taken only once the whole file has parsed, so a refused recording leaves the
    // earlier answers in place.
    std::lock_guard lk(mu_);
    answers_ = std::move(answers);
    return true;
}

std::optional<Recorded> Replay::answer(uint32_t sap, uint32_t type, bool one_shot,
                                       const uint8_t *req, size_t len) {
    std::lock_guard lk(mu_);
    auto it = answers_.find(Key{sap, type, one_shot, Bytes(req, req + len)});
    if (it == answers_.end()) return std::nullopt;
    Answers &a = it->second;
    // With two recorded entries, successive calls use index 0, 1, 1 and so on, as next stops at 2.
    // The size - 1 needs a list that is not empty.
    const Recorded &r = a.recorded[std::min(a.next, a.recorded.size() - 1)];
    if (a.next < a.recorded.size()) ++a.next;
    // Returned as a copy made while the lock is held, so the caller keeps no reference into the
    // map.
    return r;
}

std::string describe_request(uint32_t sap, uint32_t type, const uint8_t *req, size_t len) {
    // Cut at 256 bytes, which are 512 hex digits; a longer request gets its full length appended.
    std::string shown = hex(req, std::min(len, kShownBytes));
    if (len > kShownBytes) shown += "... (" + std::to_string(len) + " bytes)";
    return "type " + std::to_string(type) + " on service " + std::to_string(sap) + " with bytes " +
           (len ? shown : "(none)");
}

}  // namespace adrsvc::emu
