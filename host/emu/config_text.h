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

// The deepest nesting of arrays and objects a description may have (its
// own keys go six deep), and the most values (keys, strings, numbers,
// arrays, objects) it may hold: room for some 800,000 listed addresses. A
// description past either is refused before it is parsed, as the reader
// takes up to a hundred bytes or more for a value of two or three bytes of
// text; within them, parsing peaks near 250 MB whatever the shape.
inline constexpr size_t kMaxNesting = 32;
inline constexpr size_t kMaxValues = 2000000;

// What a description's text holds, counted outside strings before it is
// parsed: where (the byte offset, counted from 1) it opens its
// (kMaxNesting+1)-th level of arrays and objects (0: nowhere), and how many
// values it holds at most (one past every comma and colon, one for every
// array and object).
struct Shape {
    size_t too_deep_at = 0;
    size_t values = 0;
};
Shape shape_of(const std::string &text);

// A key twice in one object (the library keeps the last, so the first would
// be ignored without a word) and a NUL inside a string (text after it would
// be cut off by every C caller): a reading of the text as events
// (watch_events) notes the first. It also keeps the path of the place
// being read, for errors the library reports without a position. The
// library's own reading with a callback walks the enclosing array at the
// end of every object in it, which a list of many objects makes quadratic;
// events cost the same for every value.
class StrictWatch {
public:
    using json = nlohmann::json;
    bool null() { return scalar(); }
    bool boolean(bool) { return scalar(); }
    bool number_integer(json::number_integer_t) { return scalar(); }
    bool number_unsigned(json::number_unsigned_t) { return scalar(); }
    bool number_float(json::number_float_t, const json::string_t &) { return scalar(); }
    bool binary(json::binary_t &) { return scalar(); }
    bool string(json::string_t &value);
    bool start_object(std::size_t) { return open(true); }
    bool key(json::string_t &key);
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(false); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &) {
        failed_at = path();
        return false;
    }
    // The path of the value being read (its key's, inside an object).
    std::string path() const;

    bool found = false;
    ConfigError problem;
    int occurrence = 1;     // which occurrence of the last key the problem is at
    std::string failed_at;  // where the reading stopped at an error

private:
    struct Frame {
        bool object;
        std::set<std::string> keys;
        std::string key;
        size_t index;
    };
    bool scalar() {
        next_element();
        return true;
    }
    bool open(bool object) {
        frames_.push_back(Frame{object, {}, {}, 0});
        return true;
    }
    bool close() {
        frames_.pop_back();
        next_element();
        return true;
    }
    void note(const std::string &where, const std::string &what, int nth = 1);
    void next_element();
    std::vector<Frame> frames_;
};

// Reads text as events into watch. Through the JSON reader alone: the
// library's json::sax_parse also builds in its binary formats' readers, and
// with them the program's only need of libm, a library more to load at
// every start of the front end.
inline void watch_events(const std::string &text, StrictWatch *watch) {
    auto input = nlohmann::detail::input_adapter(text);
    nlohmann::detail::parser<nlohmann::json, decltype(input)>(std::move(input)).sax_parse(watch);
}

}  // namespace adrsvc::emu

#endif
