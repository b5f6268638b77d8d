// Reading the catalogue's fields out of a request or reply the emulator
// holds, for its answers and its trace.
#ifndef ADRSVC_EMU_FIELDS_H
#define ADRSVC_EMU_FIELDS_H

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>

#include <adrsvc_platform.h>
#include "adrsvc_messages.h"

namespace adrsvc::emu {

inline uint32_t native32_at(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// A number or interface field of msg in host form: a number from big-endian,
// an interface index through ntoh_if_index when the field is converted and
// as it travels otherwise. The caller has checked that msg holds it.
inline uint32_t value_of(const uint8_t *msg, const Field &f) {
    const uint32_t v = native32_at(msg + f.offset);
    if (f.kind == Kind::interface) return f.converted ? ntoh_if_index(v) : v;
    return ntohl(v);
}

}  // namespace adrsvc::emu

#endif
