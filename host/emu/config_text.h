// Where things stand in a description's text, and what the JSON reader
// lets through that a description must not hold.
#ifndef ADRSVC_EMU_CONFIG_TEXT_H
#define ADRSVC_EMU_CONFIG_TEXT_H

#include <cstddef>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

namespace adrsvc::emu {

// A configuration problem at a JSON path ("interfaces[2].addresses[0]").
struct ConfigError {
    std::string where;
    std::string what;
};

inline std::string at(const std::string &path, const char *key) {
    return path.empty() ? key : path + "." + key;
}
inline std::string at(const std::string &path, size_t i) {
    return path + "[" + std::to_string(i) + "]";
}

// "LINE:COLUMN" of a byte offset (counted from 1) of text.
std::string position(const std::string &text, size_t byte);

// "ORIGIN:LINE:COLUMN: PATH: WHAT" for a problem at a path of text (which
// has parsed), at the occurrence-th of the path's last key; a path not found
// is placed at the nearest enclosing place found.
std::string located(const std::string &text, const std::string &origin, const ConfigError &e,
                    int occurrence = 1);

// A key twice in one object (the library keeps the last, so the first would
// be ignored without a word) and a NUL inside a string (text after it would
// be cut off by every C caller): the parse callback notes the first. It also
// keeps the path of the place being read, for errors the library reports
// without a position.
class StrictWatch {
public:
    bool operator()(int depth, nlohmann::json::parse_event_t event, nlohmann::json &parsed);
    // The path of the value being read (its key's, inside an object).
    std::string path() const;

    bool found = false;
    ConfigError problem;
    int occurrence = 1;  // which occurrence of the last key the problem is at

private:
    struct Frame {
        bool object;
        std::set<std::string> keys;
        std::string key;
        size_t index;
    };
    void note(const std::string &where, const std::string &what, int nth = 1);
    void next_element();
    std::vector<Frame> frames_;
};

}  // namespace adrsvc::emu

#endif
