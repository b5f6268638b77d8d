// Replies built once for the state they answer: the same request against
// the same state (a generation that every change of the description or of
// the fault settings moves on) is answered from the bytes built before.
#ifndef ADRSVC_EMU_REPLY_CACHE_H
#define ADRSVC_EMU_REPLY_CACHE_H

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "model.h"

namespace adrsvc::emu {

// The bytes kept for all requests together; the longest reply is 4 MiB.
inline constexpr size_t kReplyCacheBytes = 16u << 20;

struct BuiltReply {
    bool reject = false;
    std::shared_ptr<const Bytes> payload;
    int count_offset = -1;
};

class ReplyCache {
public:
    static std::string key(uint32_t sap, uint32_t type, bool one_shot, const uint8_t *req,
                           size_t len) {
        std::string k(9 + len, '\0');
        std::memcpy(k.data(), &sap, 4);
        std::memcpy(k.data() + 4, &type, 4);
        k[8] = one_shot;
        if (len) std::memcpy(k.data() + 9, req, len);
        return k;
    }

    std::optional<BuiltReply> find(const std::string &key, uint64_t generation) {
        std::lock_guard lk(mu_);
        if (generation != generation_) return std::nullopt;
        auto it = entries_.find(key);
        if (it == entries_.end()) return std::nullopt;
        return it->second;
    }

    // Keeps r as the reply to key in generation; the bytes of an older
    // generation go, and others (in key order) when the bytes would pass the
    // bound.
    void keep(const std::string &key, uint64_t generation, const BuiltReply &r) {
        const size_t size = r.payload->size() + key.size();
        if (size > kReplyCacheBytes) return;
        std::lock_guard lk(mu_);
        if (generation < generation_) return;
        if (generation > generation_) {
            entries_.clear();
            bytes_ = 0;
            generation_ = generation;
        }
        while (bytes_ + size > kReplyCacheBytes && !entries_.empty()) {
            bytes_ -= entries_.begin()->second.payload->size() + entries_.begin()->first.size();
            entries_.erase(entries_.begin());
        }
        if (entries_.emplace(key, r).second) bytes_ += size;
    }

private:
    std::mutex mu_;
    uint64_t generation_ = 0;
    size_t bytes_ = 0;
    std::map<std::string, BuiltReply> entries_;
};

}  // namespace adrsvc::emu

#endif
