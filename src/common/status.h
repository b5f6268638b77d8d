#ifndef ADRSVC_STATUS_H
#define ADRSVC_STATUS_H

#include <adrsvc.h>

#include <cstdint>

namespace adrsvc {

// The system status carrying errno in its low 12 bits.
constexpr std::uint32_t system_status(int err) noexcept {
    return ADRSVC_ERR_SYSTEM | (static_cast<std::uint32_t>(err) & 0xFFFu);
}

}  // namespace adrsvc

#endif
