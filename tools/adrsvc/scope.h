// The names "ip" gives the kernel's address and route scopes, shared by the
// front end and the exporter.
#pragma once

#include <cstdint>
#include <string_view>

namespace adrsvc_tool {

// The name of scope (RT_SCOPE_*), or empty for one "ip" shows as a number.
constexpr std::string_view scope_word(std::uint32_t scope) noexcept {
    switch (scope) {
        case 0:
            return "global";
        case 200:
            return "site";
        case 253:
            return "link";
        case 254:
            return "host";
        case 255:
            return "nowhere";
        default:
            return {};
    }
}

}  // namespace adrsvc_tool
