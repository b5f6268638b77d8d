// Long replies passed as files by the emulator: asked for often in the
// same state, the list comes from a file (the emulator holds one open),
// and whatever changes the state (a fault, a reload) is never answered
// from a file made before.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <adrsvc_platform.h>
#include "emu_fixture.h"
#include "query_support.h"

namespace {

using adrsvc::test::TransportDir;

// The emulator's reply files this process holds open.
int reply_files_open() {
    int n = 0;
    for (auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        n += std::filesystem::read_symlink(entry.path(), ec).string().find("memfd:adrsvc-reply") !=
             std::string::npos;
    }
    return n;
}

std::string generated(unsigned addresses) {
    return R"({"generate": {"addresses": )" + std::to_string(addresses) + "}}";
}

TEST_F(TransportDir, AChangeIsNeverAnsweredFromAFilePassedBefore) {
    char error[256] = "";
    adrsvc_emu *emu = adrsvc_emu_start_json(generated(20000).c_str(), error, sizeof error);
    ASSERT_NE(emu, nullptr) << error;
    auto addresses = [&] {
        adrsvc::test::Exchange x;
        adrsvc::test::ask_addresses(endpoint_, ADRSVC_IF_INDEX_ALL, 50, &x);
        EXPECT_EQ(x.status, 0u);
        const auto *p = static_cast<const uint8_t *>(x.reply);
        return std::vector<uint8_t>(p, p + x.len);
    };
    // Nine askings each: the first built, the eighth put in a file, the
    // ninth from the file.
    auto nine_times = [&] {
        const std::vector<uint8_t> once = addresses();
        for (int i = 2; i <= 9; ++i) EXPECT_EQ(addresses(), once) << "asking " << i;
        return once;
    };
    const std::vector<uint8_t> first = nine_times();
    ASSERT_EQ(first.size(), 8u + 28u * 20000);
    EXPECT_GE(reply_files_open(), 1) << "the list never went as a file";

    ASSERT_EQ(adrsvc_emu_set_fault(emu, 1193, ADRSVC_EMU_FAULT_TRUNCATE, 300000), 0);
    const std::vector<uint8_t> cut = nine_times();
    EXPECT_EQ(cut, std::vector<uint8_t>(first.begin(), first.begin() + 300000)) << "a fault set";
    ASSERT_EQ(adrsvc_emu_set_fault(emu, 1193, ADRSVC_EMU_FAULT_NONE, 0), 0);
    EXPECT_EQ(nine_times(), first) << "a fault cleared";

    const std::string path = dir_ + ".json";
    FILE *f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(generated(30000).c_str(), f);
    std::fclose(f);
    EXPECT_EQ(adrsvc_emu_reload(emu, path.c_str(), error, sizeof error), 0) << error;
    std::remove(path.c_str());
    EXPECT_EQ(nine_times().size(), 8u + 28u * 30000) << "a reload";
    adrsvc_emu_stop(emu);
    EXPECT_EQ(reply_files_open(), 0) << "files left after the emulator stopped";
}

}  // namespace
