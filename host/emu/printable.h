// Outside text (keys and values of a description, file names, peer names)
// made safe to print: what a terminal or an editor would act on, or show
// other than it is, is written as an escape.
#ifndef ADRSVC_EMU_PRINTABLE_H
#define ADRSVC_EMU_PRINTABLE_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace adrsvc::emu {

// Control bytes, DEL and bytes that are no UTF-8 become "\xNN"; C1 controls,
// the bidirectional marks, embeddings, overrides and isolates, and the line
// and paragraph separators become "\uNNNN". Everything else stays as it is.
inline std::string printable(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    char cell[8];
    auto escape_byte = [&](unsigned char b) {
        std::snprintf(cell, sizeof cell, "\\x%02x", b);
        out += cell;
    };
    for (size_t i = 0; i < in.size();) {
        const auto b = static_cast<unsigned char>(in[i]);
        if (b < 0x20 || b == 0x7f) {
            escape_byte(b);
            ++i;
            continue;
        }
        if (b < 0x80) {
            out += static_cast<char>(b);
            ++i;
            continue;
        }
        // The length of a well-formed UTF-8 sequence led by b, and its code point.
        const size_t len = b >= 0xc2 && b <= 0xdf   ? 2
                           : b >= 0xe0 && b <= 0xef ? 3
                           : b >= 0xf0 && b <= 0xf4 ? 4
                                                    : 0;
        uint32_t cp = len == 2 ? b & 0x1f : len == 3 ? b & 0x0f : b & 0x07;
        bool ok = len != 0 && i + len <= in.size();
        for (size_t k = 1; ok && k < len; ++k) {
            const auto c = static_cast<unsigned char>(in[i + k]);
            ok = (c & 0xc0) == 0x80;
            cp = (cp << 6) | (c & 0x3f);
        }
        // Overlong forms, surrogates and values past U+10FFFF are no UTF-8.
        ok = ok && !(len == 3 && cp < 0x800) && !(len == 4 && (cp < 0x10000 || cp > 0x10ffff)) &&
             !(cp >= 0xd800 && cp <= 0xdfff);
        if (!ok) {
            escape_byte(b);
            ++i;
            continue;
        }
        const bool hidden = (cp >= 0x80 && cp <= 0x9f) || cp == 0x061c || cp == 0x200e ||
                            cp == 0x200f || (cp >= 0x2028 && cp <= 0x202e) ||
                            (cp >= 0x2066 && cp <= 0x2069);
        if (hidden) {
            std::snprintf(cell, sizeof cell, "\\u%04x", static_cast<unsigned>(cp));
            out += cell;
        } else {
            out.append(in.substr(i, len));
        }
        i += len;
    }
    return out;
}

}  // namespace adrsvc::emu

#endif
