// Record and replay: every request the services handle and what became of
// it, one JSON line each (docs/emulator.md), and a recording served back.
#ifndef ADRSVC_EMU_RECORD_H
#define ADRSVC_EMU_RECORD_H

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "model.h"

namespace adrsvc::emu {

struct Recorded {
    uint32_t sap = 0;
    uint32_t type = 0;
    bool one_shot = false;
    Bytes request;
    std::string outcome;  // "reply", "reject" or "drop"
    Bytes reply;
    uint32_t delay_ms = 0;
};

std::string record_line(const Recorded &r);

// The largest recording read back, in bytes: a few sessions with the
// largest replies the transport carries, in hex.
inline constexpr size_t kMaxRecordingBytes = 64u << 20;

class Replay {
public:
    // false with a one-line message naming the file and line.
    bool load(const std::string &path, std::string *error);
    // What was recorded for this request: the recorded ones in their order,
    // the last one again after that; nothing for a request never recorded.
    std::optional<Recorded> answer(uint32_t sap, uint32_t type, bool one_shot, const uint8_t *req,
                                   size_t len);

private:
    using Key = std::tuple<uint32_t, uint32_t, bool, Bytes>;
    struct Answers {
        std::vector<Recorded> recorded;
        size_t next = 0;
    };
    std::mutex mu_;
    std::map<Key, Answers> answers_;
};

// "type T on service S with bytes HEX": a request in one line of text.
std::string describe_request(uint32_t sap, uint32_t type, const uint8_t *req, size_t len);

}  // namespace adrsvc::emu

#endif
