/*
 * Runs tables of addresses through three library checks: one on a bare record, one on an IPv4
 * address and mask given as numbers, and one on a record with a prefix length. The rows hold text,
 * which the helpers of validate_addrs.h convert just before each call, so a row that is no address
 * fails its own test. kAddresses serves two tests, because the prefix check must agree with the
 * bare check on every IPv6 row. The IPv4 ranges are then tested again against an oracle built from
 * CIDR text, on the block edges and a million pseudo-random addresses.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "validate_addrs.h"

namespace t = adrsvc::test;

namespace {

// usable is compared for equality with the returned int, so a row needs exactly 0 or 1, not just
// some nonzero value.
struct Usable {
    const char *addr;
    int usable;
};

// Every refused range, its edges and its neighbours just outside.
const Usable kAddresses[] = {
    {"0.0.0.0", 0},
    {"0.1.2.3", 0},
    {"0.255.255.255", 0},
    {"1.0.0.0", 1},
    {"10.0.0.1", 1},
    {"126.255.255.255", 1},
    {"127.0.0.0", 0},
    {"127.0.0.1", 0},
    {"127.255.255.255", 0},
    {"128.0.0.0", 1},
    {"192.168.1.1", 1},
    {"223.255.255.255", 1},
    {"224.0.0.0", 0},
    {"224.0.0.5", 0},
    {"239.255.255.255", 0},
    {"240.0.0.0", 0},
    {"240.0.0.1", 0},
    {"255.255.255.254", 0},
    {"255.255.255.255", 0},
    // ::/96 and ::ffff:0:0/96, and the words next to them
    {"::", 0},
    {"::1", 0},
    {"::2", 0},
    {"::10.1.1.1", 0},
    {"::ffff:10.1.1.1", 0},
    {"::ffff:0:0", 0},
    {"::fffe:1.2.3.4", 1},
    {"::1:0:0:1", 1},
    {"::1:ffff:0:0", 1},
    {"0:0:1::1", 1},
    {"0:1::", 1},
    // ff00::/8 and fec0::/10, with link-local and unique-local beside them
    {"ff00::", 0},
    {"ff02::1", 0},
    {"feff::1", 0},
    {"fec0::", 0},
    {"fec0::1", 0},
    {"febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 1},
    {"febf::1", 1},
    {"fe80::1", 1},
    {"fe7f::1", 1},
    {"fc00::1", 1},
    {"2001:db8::1", 1},
    {"family 0", 0},
    {"family 3", 0},
};

TEST(ValidateIpAddress, RefusesExactlyTheReservedRanges) {
    for (const auto &c : kAddresses) {
        // EXPECT_EQ lets the loop go on after a failure, so the trace is what names the failing
        // row.
        SCOPED_TRACE(c.addr);
        const ip_addr a = t::addr(c.addr);
        EXPECT_EQ(adrsvc_validate_ip_address(&a), c.usable);
    }
}

TEST(ValidateIpAddress, NullRecordIsNotUsable) {
    EXPECT_EQ(adrsvc_validate_ip_address(nullptr), 0);
}

// Only the first 4 address bytes of an IPv4 record are read.
TEST(ValidateIpAddress, IgnoresBytesBeyondAnIpv4Address) {
    ip_addr a = t::addr("10.1.1.1");
    std::fill(a.addr + 4, a.addr + 16, 0xFF);
    EXPECT_EQ(adrsvc_validate_ip_address(&a), 1);
    a = t::addr("127.0.0.1");
    // The other direction: a nonzero tail must not make a loopback address usable.
    std::fill(a.addr + 4, a.addr + 16, 0x01);
    EXPECT_EQ(adrsvc_validate_ip_address(&a), 0);
}

// The call answers twice: status is its return value and valid is what it writes through the
// pointer. Status 0 alone does not mean usable, so each row states both.
struct WithMask {
    const char *addr;
    const char *mask;
    uint32_t status;
    int valid;
};

const WithMask kWithMask[] = {
    {"10.1.1.1", "255.255.255.0", 0, 1},
    // the subnet's network and broadcast addresses
    {"10.1.1.0", "255.255.255.0", ADRSVC_ERR_INVALID_MASK, 0},
    {"10.1.1.255", "255.255.255.0", ADRSVC_ERR_INVALID_MASK, 0},
    {"10.1.1.2", "255.255.255.252", 0, 1},
    {"10.1.1.3", "255.255.255.252", ADRSVC_ERR_INVALID_MASK, 0},
    {"10.1.1.4", "255.255.255.252", ADRSVC_ERR_INVALID_MASK, 0},
    // /31 and /32 have neither
    {"10.1.1.0", "255.255.255.254", 0, 1},
    {"10.1.1.1", "255.255.255.254", 0, 1},
    {"10.1.1.0", "255.255.255.255", 0, 1},
    {"10.1.1.255", "255.255.255.255", 0, 1},
    // contiguity
    {"10.1.1.1", "255.0.255.0", ADRSVC_ERR_INVALID_MASK, 0},
    {"10.1.1.1", "0.255.255.255", ADRSVC_ERR_INVALID_MASK, 0},
    {"10.1.2.1", "255.255.0.255", ADRSVC_ERR_INVALID_MASK, 0},
    {"10.1.1.1", "127.255.255.0", ADRSVC_ERR_INVALID_MASK, 0},
    {"10.1.1.1", "255.255.255.253", ADRSVC_ERR_INVALID_MASK, 0},
    {"10.1.1.1", "128.0.0.0", 0, 1},
    {"10.1.1.1", "0.0.0.0", 0, 1},
    // a refused address wins over every mask test: no error, not usable
    {"127.0.0.1", "255.0.255.0", 0, 0},
    {"127.0.0.0", "255.255.255.0", 0, 0},
    {"0.1.2.3", "255.255.255.0", 0, 0},
    {"224.0.0.5", "255.255.255.255", 0, 0},
    {"240.0.0.1", "0.255.255.255", 0, 0},
    {"255.255.255.255", "255.255.255.0", 0, 0},
    {"0.0.0.0", "0.0.0.0", 0, 0},
};

TEST(CheckIpIsValid, HostPartAndContiguityAfterTheRefusedRanges) {
    for (const auto &c : kWithMask) {
        SCOPED_TRACE(std::string(c.addr) + " mask " + c.mask);
        // No row expects -1, so a call that returns without writing valid fails the comparison
        // below.
        int valid = -1;
        EXPECT_EQ(adrsvc_check_ip_is_valid(t::ipv4(c.addr), t::ipv4(c.mask), &valid), c.status);
        EXPECT_EQ(valid, c.valid);
    }
}

// The out pointer is optional: without it the caller still learns of a bad mask from the return
// value.
TEST(CheckIpIsValid, NullValidStillGetsTheStatus) {
    EXPECT_EQ(adrsvc_check_ip_is_valid(t::ipv4("10.1.1.0"), t::ipv4("255.255.255.0"), nullptr),
              ADRSVC_ERR_INVALID_MASK);
    EXPECT_EQ(adrsvc_check_ip_is_valid(t::ipv4("10.1.1.1"), t::ipv4("255.255.255.0"), nullptr), 0u);
}

struct WithPrefix {
    const char *addr;
    uint32_t prefix_len;
    uint32_t status;
    int valid;
};

// The family is judged before the length, and the length before the address: family 3 with 200
// gives ADRSVC_ERR_INVALID_ADDR, while ::1 with 129 gives ADRSVC_ERR_INVALID_MASK although ::1 is
// itself refused.
const WithPrefix kWithPrefix[] = {
    // length 0 means mask /32 here, so 0, 31 and 32 skip the host-part tests
    {"10.1.1.0", 0, 0, 1},
    {"10.1.1.0", 31, 0, 1},
    {"10.1.1.0", 32, 0, 1},
    {"10.1.1.0", 24, ADRSVC_ERR_INVALID_MASK, 0},
    {"10.1.1.255", 24, ADRSVC_ERR_INVALID_MASK, 0},
    {"10.1.1.1", 24, 0, 1},
    {"10.1.1.1", 1, 0, 1},
    {"127.0.0.1", 24, 0, 0},
    // a length out of range wins over the address tests
    {"10.1.1.1", 33, ADRSVC_ERR_INVALID_MASK, 0},
    {"127.0.0.1", 33, ADRSVC_ERR_INVALID_MASK, 0},
    {"10.1.1.1", 0xFFFFFFFFu, ADRSVC_ERR_INVALID_MASK, 0},
    {"2001:db8::1", 0, 0, 1},
    {"2001:db8::1", 64, 0, 1},
    {"2001:db8::1", 128, 0, 1},
    {"fe80::1", 64, 0, 1},
    {"2001:db8::1", 129, ADRSVC_ERR_INVALID_MASK, 0},
    {"::1", 128, 0, 0},
    {"fec0::1", 10, 0, 0},
    {"::1", 129, ADRSVC_ERR_INVALID_MASK, 0},
    {"family 0", 24, ADRSVC_ERR_INVALID_ADDR, 0},
    {"family 3", 200, ADRSVC_ERR_INVALID_ADDR, 0},
};

TEST(ValidateIp, PrefixLengthThenAddressPerFamily) {
    for (const auto &c : kWithPrefix) {
        SCOPED_TRACE(std::string(c.addr) + "/" + std::to_string(c.prefix_len));
        const ip_addr a = t::addr(c.addr);
        int valid = -1;
        EXPECT_EQ(adrsvc_validate_ip(&a, c.prefix_len, &valid), c.status);
        EXPECT_EQ(valid, c.valid);
    }
}

// For IPv6 the length plays no part beyond its range: the answer is the
// address's own.
TEST(ValidateIp, Ipv6AgreesWithTheAddressCheck) {
    for (const auto &c : kAddresses) {
        const ip_addr a = t::addr(c.addr);
        // 64 is out of range for IPv4 and the family rows return an error, so neither could meet
        // the status 0 expected below.
        if (a.family != ADRSVC_AF_IPV6) continue;
        SCOPED_TRACE(c.addr);
        int valid = -1;
        EXPECT_EQ(adrsvc_validate_ip(&a, 64, &valid), 0u);
        EXPECT_EQ(valid, c.usable);
    }
}

TEST(ValidateIp, NullRecordIsRefused) {
    // An error return must still store 0, so that a caller who reads only valid sees a refusal.
    int valid = -1;
    EXPECT_EQ(adrsvc_validate_ip(nullptr, 24, &valid), ADRSVC_ERR_INVALID_ADDR);
    EXPECT_EQ(valid, 0);
}

// The same refused ranges, written as text blocks and tested another way.
class Ipv4Oracle {
public:
    Ipv4Oracle() {
        for (const char *cidr : {"0.0.0.0/32", "255.255.255.255/32", "224.0.0.0/4", "240.0.0.0/4",
                                 "127.0.0.0/8", "0.0.0.0/8"}) {
            const std::string text(cidr);
            const auto slash = text.find('/');
            in_addr net{};
            EXPECT_EQ(inet_pton(AF_INET, text.substr(0, slash).c_str(), &net), 1) << cidr;
            const int len = std::stoi(text.substr(slash + 1));
            const uint64_t size = uint64_t{1} << (32 - len);
            const uint64_t first = ntohl(net.s_addr);
            blocks_.push_back({first, first + size - 1});
        }
    }

    bool refused(uint32_t a) const {
        return std::any_of(blocks_.begin(), blocks_.end(),
                           [a](const Block &b) { return a >= b.first && a <= b.last; });
    }

    // Both ends of every block and the addresses just outside.
    std::vector<uint32_t> boundaries() const {
        std::vector<uint32_t> out;
        for (const auto &b : blocks_)
            for (uint64_t v : {b.first - 1, b.first, b.first + 1, b.last - 1, b.last, b.last + 1})
                out.push_back(static_cast<uint32_t>(v));
        return out;
    }

private:
    struct Block {
        uint64_t first, last;
    };
    std::vector<Block> blocks_;
};

TEST(ValidateIpAddress, Ipv4AgreesWithCidrOracle) {
    const Ipv4Oracle oracle;
    std::vector<uint32_t> sample = oracle.boundaries();
    // The fixed seed gives the same addresses on every run, so a mismatch can be reproduced.
    std::mt19937 rng(20261222);
    for (int i = 0; i < 1'000'000; ++i) sample.push_back(static_cast<uint32_t>(rng()));

    int mismatches = 0;
    for (uint32_t v : sample) {
        ip_addr a{ADRSVC_AF_IPV4, {}};
        // The record keeps its bytes in network order, while the oracle compares in host order.
        const uint32_t be = htonl(v);
        std::memcpy(a.addr, &be, 4);
        const int want = oracle.refused(v) ? 0 : 1;
        // Only the first 10 mismatches are printed, because one wrong range could produce a flood
        // of them. The increment sits before the limit test, so the final count still covers them
        // all.
        if (adrsvc_validate_ip_address(&a) != want && ++mismatches <= 10) {
            ADD_FAILURE() << "0x" << std::hex << v << ": want " << want;
        }
    }
    EXPECT_EQ(mismatches, 0);
}

}  // namespace
