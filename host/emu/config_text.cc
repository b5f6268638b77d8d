#include "config_text.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace adrsvc::emu {
namespace {

using nlohmann::json;

// Finds where the thing at a JSON path ("vrrp.masters[1].address") stands in
// text, which has parsed already: a key's own text for a path ending in a
// key, the element for one ending in an index. npos when it is not there.
class Locator {
public:
    explicit Locator(const std::string &text) : t_(text) {}

    // The n-th occurrence of the path's last key counts (a key met twice).
    size_t find(const std::string &path, int occurrence = 1) const {
        // i is the value reached so far and found the place to report. They differ after a key:
        // found stays on its opening quote while i moves on to its value.
        size_t i = skip(0), found = i;
        for (size_t p = 0; p < path.size();) {
            if (path[p] == '.') ++p;
            if (i >= t_.size()) return std::string::npos;
            if (path[p] == '[') {
                const size_t close = path.find(']', p);
                size_t n = 0;
                if (close == std::string::npos || t_[i] != '[' ||
                    std::from_chars(path.data() + p + 1, path.data() + close, n).ptr !=
                        path.data() + close)
                    return std::string::npos;
                p = close + 1;
                i = skip(i + 1);
                for (size_t k = 0; k < n; ++k) i = next_in_list(i);
                found = i;
                continue;
            }
            const size_t end = std::min(path.find_first_of(".[", p), path.size());
            const std::string key = path.substr(p, end - p);
            p = end;
            if (t_[i] != '{') return std::string::npos;
            // Keys on the way to the last one take their first match. In {"a":1,"b":2,"a":3}, path
            // a with occurrence 2 yields offset 13, the second "a".
            int wanted = p == path.size() ? occurrence : 1;
            bool matched = false;
            for (i = skip(i + 1); !matched && i < t_.size() && t_[i] == '"';) {
                const size_t key_start = i;
                const size_t key_end = after_value(i);
                matched = decoded(key_start, key_end) == key && --wanted == 0;
                i = skip(skip(key_end) + 1);  // past the colon, at the value
                if (matched) {
                    found = key_start;
                } else {
                    i = next_in_list(i);
                }
            }
            if (!matched) return std::string::npos;
        }
        return found < t_.size() ? found : std::string::npos;
    }

    // Where path stands, else where the nearest enclosing place does: every
    // problem gets a line.
    size_t find_near(std::string path, int occurrence = 1) const {
        for (;;) {
            if (size_t at = find(path, occurrence); at != std::string::npos) return at;
            if (path.empty()) return 0;
            const size_t cut = path.find_last_of(".[");
            // "a.b[2].c" shrinks to "a.b[2]", "a.b", "a" and then the empty path, which finds the
            // root value. The occurrence returns to 1 because it counted the full path's last key.
            path.erase(cut == std::string::npos ? 0 : cut);
            occurrence = 1;
        }
    }

private:
    size_t skip(size_t i) const {
        while (i < t_.size() && std::isspace(static_cast<unsigned char>(t_[i]))) ++i;
        return i;
    }
    // From a value to the next value or key of the same list or object.
    size_t next_in_list(size_t i) const {
        i = skip(after_value(i));
        // The text's size stands for "no further element"; find() turns it into npos.
        return i < t_.size() && t_[i] == ',' ? skip(i + 1) : t_.size();
    }
    // Just past the value (string, nested object or array, scalar) at i.
    size_t after_value(size_t i) const {
        if (i >= t_.size()) return i;
        if (t_[i] == '"') {
            for (++i; i < t_.size() && t_[i] != '"'; ++i)
                if (t_[i] == '\\') ++i;
            return i + 1;
        }
        if (t_[i] == '{' || t_[i] == '[') {
            // One depth serves both bracket kinds because parsed text nests properly. Strings are
            // skipped whole, so a bracket inside one is not counted; the -1 makes up for the
            // loop's own step.
            for (int depth = 0; i < t_.size(); ++i) {
                if (t_[i] == '"')
                    i = after_value(i) - 1;
                else if (t_[i] == '{' || t_[i] == '[')
                    ++depth;
                else if ((t_[i] == '}' || t_[i] == ']') && --depth == 0)
                    return i + 1;
            }
            return i;
        }
        while (i < t_.size() && t_[i] != ',' && t_[i] != '}' && t_[i] != ']' &&
               !std::isspace(static_cast<unsigned char>(t_[i])))
            ++i;
        return i;
    }
    std::string decoded(size_t start, size_t end) const {
        const json key = json::parse(t_.substr(start, end - start), nullptr, false);
        return key.is_string() ? key.get<std::string>() : std::string();
    }
    const std::string &t_;
};

}  // namespace

Shape shape_of(const std::string &text) {
    Shape shape;
    shape.values = 1;
    size_t depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            ++shape.values;
            if (++depth > kMaxNesting && !shape.too_deep_at) shape.too_deep_at = i + 1;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        } else if (c == ',' || c == ':') {
            ++shape.values;
        }
    }
    return shape;
}

std::string position(const std::string &text, size_t byte) {
    size_t line = 1, column = 1;
    // Written as i + 1 < byte so that byte 0 cannot wrap around; it gives 1:1, as byte 1 does.
    // Columns count bytes, not characters. For "ab\ncd", byte 5 gives 2:2.
    for (size_t i = 0; i + 1 < byte && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return std::to_string(line) + ":" + std::to_string(column);
}

std::string located(const std::string &text, const std::string &origin, const ConfigError &e,
                    int occurrence) {
    const size_t byte = Locator(text).find_near(e.where, occurrence);
    return origin + ":" + position(text, byte + 1) + ": " +
           (e.where.empty() ? "" : e.where + ": ") + e.what;
}

bool StrictWatch::key(json::string_t &key) {
    Frame &f = frames_.back();
    f.key = key;
    if (key.find('\0') != std::string::npos)
        note(path(), "a key holds a NUL character (\\u0000)");
    else if (!f.keys.insert(key).second)
        note(path(), "the key \"" + key + "\" is given twice in one object", 2);
    return true;
}

bool StrictWatch::string(json::string_t &value) {
    if (value.find('\0') != std::string::npos)
        note(path(), "a string holds a NUL character (\\u0000)");
    return scalar();
}

std::string StrictWatch::path() const {
    std::string p;
    for (const Frame &f : frames_) {
        // An object with no key read yet adds nothing, so the path names the object itself.
        if (f.object && !f.key.empty())
            p = at(p, f.key.c_str());
        else if (!f.object)
            p = at(p, f.index);
    }
    return p;
}

void StrictWatch::note(const std::string &where, const std::string &what, int nth) {
    // Keeping only the first problem keeps occurrence in step with it: a repeated key is noted at
    // its second appearance, hence the 2 passed for it.
    if (found) return;
    found = true;
    problem = {where, what};
    occurrence = nth;
}

void StrictWatch::next_element() {
    if (!frames_.empty() && !frames_.back().object) ++frames_.back().index;
}

}  // namespace adrsvc::emu
