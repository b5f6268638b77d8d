// The strided pass over u32 fields: the whole run is checked once, and a run
// that does not fit changes nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/payload.h"

namespace {

using adrsvc::wire::change_u32s;

TEST(ChangeU32s, ChangesTheWholeRunOrNothing) {
    struct Case {
        const char *what;
        std::size_t size, first, count, stride;
        bool fits;
    };
    const Case cases[] = {
        {"three records, the last field ending the buffer", 28, 4, 3, 10, true},
        {"the last field one byte past the end", 27, 4, 3, 10, false},
        {"one field, no stride", 8, 4, 1, 0, true},
        {"two fields and no stride", 8, 0, 2, 0, false},
        {"nothing to change", 0, 100, 0, 10, true},
        {"the first field past the end", 8, 6, 1, 10, false},
        {"a count whose stride would wrap", 64, 0, SIZE_MAX, 8, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::uint8_t> buf(c.size, 0x11);
        const std::vector<std::uint8_t> before = buf;
        const bool changed = change_u32s(adrsvc::wire::Bytes(buf), c.first, c.count, c.stride,
                                         [](std::uint32_t v) noexcept { return v + 1; });
        EXPECT_EQ(changed, c.fits);
        std::vector<std::uint8_t> want = before;
        const std::uint32_t changed_field = 0x11111111u + 1;
        if (c.fits)
            for (std::size_t i = 0; i < c.count; ++i)
                std::memcpy(want.data() + c.first + i * c.stride, &changed_field, 4);
        EXPECT_EQ(buf, want);
    }
}

}  // namespace
