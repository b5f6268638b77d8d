// The example daemon's loop (examples/vrrp_watch.h) through a VRRP master
// flip, as a reader would test their own daemon: the emulator in this
// process on the manual clock, a timeline that flips the master at 5 s and
// back at 8 s, and the loop's timer played by the test, 100 virtual ms a
// round. Ten virtual seconds take milliseconds and give the same flips on
// every run.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "addresses.h"
#include "emu_fixture.h"
#include "vrrp_watch.h"

namespace {

constexpr const char *kSwitch = R"({
  "interfaces": [{"name": "ips1-1", "addresses": ["10.20.1.1/24"]}],
  "vrrp": {"masters": [{"address": "10.20.1.254", "master": 0, "interface": "ips1-1"}]},
  "timeline": [
    {"at_ms": 5000, "vrrp": {"masters": [{"address": "10.20.1.254", "master": 1, "interface": "ips1-1"}]}},
    {"at_ms": 8000, "vrrp": {"masters": [{"address": "10.20.1.254", "master": 0, "interface": "ips1-1"}]}}
  ]
})";

class ExampleDaemon : public adrsvc::test::TransportDir {};

TEST_F(ExampleDaemon, FollowsAMasterFlipOnTheManualClock) {
    char error[256] = "";
    adrsvc_emu *emu = adrsvc_emu_start_json(kSwitch, error, sizeof error);
    ASSERT_NE(emu, nullptr) << error;
    ASSERT_EQ(adrsvc_emu_use_manual_clock(emu), 0);

    std::vector<std::pair<uint64_t, VrrpWatch::State>> flips;
    VrrpWatch watch(endpoint_, adrsvc::test::v4("10.20.1.254"),
                    [&](VrrpWatch::State s) { flips.emplace_back(adrsvc_emu_now_ms(emu), s); });
    for (int round = 0; round < 100; ++round) {
        ASSERT_TRUE(watch.poll()) << "no answer at " << adrsvc_emu_now_ms(emu) << " ms";
        ASSERT_EQ(adrsvc_emu_advance(emu, 100), 0);
    }
    adrsvc_emu_stop(emu);

    using S = VrrpWatch::State;
    const std::vector<std::pair<uint64_t, S>> expected = {
        {0, S::backup}, {5000, S::master}, {8000, S::backup}};
    EXPECT_EQ(flips, expected);
}

}  // namespace
