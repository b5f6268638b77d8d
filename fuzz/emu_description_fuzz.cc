// The emulator's description reader and its timeline, on arbitrary text
// (the first two input bytes pick how far the manual clock moves, up to 16 s).
// Checked: a refused description gets one line that starts with the origin,
// a line and a column and holds no control byte, DEL or bidirectional mark;
// an accepted one holds no key twice in an object (an independent walk of
// the text), its steps come in rising order with real services, and after
// the clock moves the sections in force are those an independent replay of
// the timeline gives.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "model.h"
#include "schedule.h"

namespace {

using adrsvc::emu::Model;
using nlohmann::json;

[[noreturn]] void fail(const char *what, const std::string &detail) {
    std::fprintf(stderr, "emu_description_fuzz: %s: %s\n", what, detail.c_str());
    std::abort();
}

// Whether an object of the text holds a key twice, walked with the JSON
// library's event interface (no DOM, so nothing is merged).
struct DuplicateFinder : json::json_sax_t {
    std::vector<std::set<std::string>> objects;
    bool duplicate = false;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(json::number_integer_t) override { return true; }
    bool number_unsigned(json::number_unsigned_t) override { return true; }
    bool number_float(json::number_float_t, const std::string &) override { return true; }
    bool string(std::string &) override { return true; }
    bool binary(json::binary_t &) override { return true; }
    bool start_object(std::size_t) override {
        objects.emplace_back();
        return true;
    }
    bool key(std::string &k) override {
        duplicate |= !objects.back().insert(k).second;
        return true;
    }
    bool end_object() override {
        objects.pop_back();
        return true;
    }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string &,
                     const nlohmann::detail::exception &) override {
        return false;
    }
};

bool printable(const std::string &s) {
    for (size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7f) return false;
        // C2 80-9F (C1), E2 80 8E/8F and A8-AE, E2 81 A6-A9: what must be escaped.
        if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xa0)
            return false;
        if (c == 0xe2 && i + 2 < s.size()) {
            const auto b = static_cast<unsigned char>(s[i + 1]),
                       d = static_cast<unsigned char>(s[i + 2]);
            if (b == 0x80 && (d == 0x8e || d == 0x8f || (d >= 0xa8 && d <= 0xae))) return false;
            if (b == 0x81 && d >= 0xa6 && d <= 0xa9) return false;
        }
    }
    return true;
}

// What tells the sections apart: their sizes and the master flags.
std::string summary(const Model &m) {
    std::string s = std::to_string(m.interfaces.size()) + "/" + std::to_string(m.vsans.size()) +
                    "/" + std::to_string(m.contexts.size()) + "/" + std::to_string(m.mpls.size()) +
                    "/" + std::to_string(m.intf_addresses.size()) + "/" +
                    std::to_string(m.faults.size()) + "/";
    for (const auto &master : m.masters) s += std::to_string(master.master) + ",";
    for (const auto &i : m.interfaces) s += std::to_string(i.addresses.size()) + ";";
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const uint32_t advance = data[0] | uint32_t(data[1] & 0x3f) << 8;  // up to 16 s
    const std::string text(reinterpret_cast<const char *>(data + 2), size - 2);
    Model base;
    adrsvc::emu::Timeline timeline;
    std::string error;
    if (!adrsvc::emu::parse_config(text, "fuzz", &base, &error, &timeline)) {
        size_t line = 0, column = 0;
        int used = 0;
        if (std::sscanf(error.c_str(), "fuzz:%zu:%zu: %n", &line, &column, &used) != 2 ||
            used == 0 || line == 0 || column == 0)
            fail("an error without its line and column", error);
        if (!printable(error)) fail("an error echoes raw control text", error);
        return 0;
    }
    DuplicateFinder finder;
    json::sax_parse(text, &finder);
    if (finder.duplicate) fail("a key given twice was accepted", text);
    for (size_t i = 0; i < timeline.steps.size(); ++i) {
        const auto &step = timeline.steps[i];
        if (i && step.at_ms < timeline.steps[i - 1].at_ms) fail("steps out of order", text);
        for (const auto *list : {&step.down, &step.up})
            for (uint32_t sap : *list)
                if (sap != 35 && sap != 70 && sap != 36) fail("a step names no service", text);
    }
    if (timeline.repeat_ms && timeline.repeat_ms <= timeline.steps.back().at_ms)
        fail("a repeat within the timeline", text);

    // The timeline under the manual clock against an independent replay.
    auto shared = std::make_shared<const Model>(base);
    std::shared_ptr<const Model> served;
    adrsvc::emu::Schedule schedule(
        {[&](std::shared_ptr<const Model> m, bool) { served = std::move(m); },
         [](const std::string &) {}});
    schedule.use_manual_clock();
    const auto steps = timeline.steps;
    const uint64_t repeat = timeline.repeat_ms;
    schedule.begin(shared, std::move(timeline));
    if (schedule.advance(advance) != 0) fail("advance failed", text);
    const uint64_t at = repeat ? advance % repeat : advance;
    Model expected = base;
    std::set<uint32_t> down;
    for (const auto &step : steps) {
        if (step.at_ms > at) break;
        adrsvc::emu::replace_sections(expected, step.values, step.sections);
        for (uint32_t sap : step.down) down.insert(sap);
        for (uint32_t sap : step.up) down.erase(sap);
    }
    if (summary(*served) != summary(expected))
        fail("the sections in force differ", summary(*served) + " against " + summary(expected));
    for (uint32_t sap : {35u, 70u, 36u})
        if (schedule.down(sap) != (down.count(sap) != 0))
            fail("a service is up or down wrongly", text);
    return 0;
}
