#ifndef ADRSVC_STATUS_H
#define ADRSVC_STATUS_H

#include <adrsvc.h>

#include <cstdint>

namespace adrsvc {

// The system status carrying errno, packed as the public header packs it.
constexpr std::uint32_t system_status(int err) noexcept { return ADRSVC_ERR_SYSTEM_ERRNO(err); }

}  // namespace adrsvc

#endif
