// Blocking queries of every kind against the sample switch, each reduced to
// the bytes its caller got, so that runs on many threads can be compared with
// one quiet run.
#ifndef ADRSVC_TESTS_RELIABILITY_MIXED_QUERIES_H
#define ADRSVC_TESTS_RELIABILITY_MIXED_QUERIES_H

#include <dirent.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "query_support.h"

namespace adrsvc::test {

struct MixedQuery {
    std::string name;
    // What the caller got, or nothing when the query failed.
    std::function<std::optional<Bytes>(uint32_t endpoint)> run;
};

// Copies size bytes and then frees block, so the caller must not use or free it afterwards. The
// block must come from malloc and hold at least size bytes. Null stands for a failed query and
// gives nullopt.
inline std::optional<Bytes> taken(const void *block, size_t size) {
    if (block == nullptr) return std::nullopt;
    Bytes b = bytes_of(block, size);
    std::free(const_cast<void *>(block));
    return b;
}

inline std::optional<Bytes> address_list(uint32_t endpoint, if_index ifindex) {
    adrsvc_if_addr_list *list = nullptr;
    if (adrsvc_get_if_inet_addrs(endpoint, ifindex, &list) != ADRSVC_OK) return std::nullopt;
    // The count is big-endian here. An 8-byte header precedes 28 bytes per entry, so two entries
    // make 8 + 28 * 2 = 64 bytes.
    return taken(list, 8 + 28 * size_t{ntohl(list->count)});
}

// Queries whose answers differ from one another, so a reply handed to the
// wrong caller shows.
inline std::vector<MixedQuery> mixed_queries() {
    std::vector<MixedQuery> q;
    for (const char *name : {"eth1", "ips1-1", "ips2-1.10", "pc2.100", "vsan10"}) {
        // Looked up once while the list is built and captured by value, so the query can still run
        // after this loop has ended.
        const if_index ifindex = index_of(name);
        q.push_back({std::string("addresses of ") + name,
                     [ifindex](uint32_t ep) { return address_list(ep, ifindex); }});
    }
    q.push_back(
        {"every address", [](uint32_t ep) { return address_list(ep, ADRSVC_IF_INDEX_ALL); }});
    for (const char *name : {"pc1", "vsan1"}) {
        const if_index ifindex = index_of(name);
        q.push_back({std::string("configuration of ") + name, [ifindex](uint32_t ep) {
                         adrsvc_if_config *config = nullptr;
                         // Both returns must have the same type for the lambda's return type to be
                         // deduced, hence an empty optional of Bytes rather than std::nullopt.
                         if (adrsvc_get_if_config(ep, ifindex, &config) != ADRSVC_OK)
                             return std::optional<Bytes>{};
                         return taken(config, 8 + 16);
                     }});
    }
    for (uint32_t vsan : {1u, 10u}) {
        q.push_back({"VSAN " + std::to_string(vsan), [vsan](uint32_t ep) {
                         adrsvc_vsan_addr_list *list = adrsvc_get_vsan_ip_addresses(ep, vsan);
                         // This count is used without ntohl, unlike the one in address_list. For
                         // null the size is 0, which avoids reading through list, and taken
                         // reports the failure.
                         return taken(list, list ? 8 + 28 * size_t(list->count) : 0);
                     }});
    }
    q.push_back({"every VSAN", [](uint32_t ep) {
                     adrsvc_vsan_addr_lists *all = adrsvc_get_all_vsan_ip_addresses(ep);
                     if (all == nullptr) return std::optional<Bytes>{};
                     // The lists lie one after another and differ in length, so the total is found
                     // by walking them: 4 bytes for the outer count, then 8 bytes per list and 28
                     // per entry. Lists of 1 and 3 entries take size from 4 to 40 to 132.
                     size_t size = 4;
                     for (int32_t i = 0; i < all->count; ++i) {
                         int32_t count;
                         // size is the offset of the current list, whose count is its second word;
                         // memcpy reads it whatever its alignment.
                         std::memcpy(&count, reinterpret_cast<uint8_t *>(all) + size + 4, 4);
                         size += 8 + 28 * size_t(count);
                     }
                     return taken(all, size);
                 }});
    for (const ip_addr addr : {ipv4(10, 20, 1, 254), ipv4(172, 16, 100, 254)}) {
        q.push_back({"VRRP master", [addr](uint32_t ep) {
                         // Zeroed so that a word the call leaves unset compares equal from run to
                         // run.
                         uint32_t out[2] = {};
                         if (adrsvc_local_vrrp_master(ep, &addr, &out[0], &out[1]) != ADRSVC_OK)
                             return std::optional<Bytes>{};
                         return std::optional<Bytes>(bytes_of(out, sizeof out));
                     }});
    }
    const if_index ips = index_of("ips1-1"), pc = index_of("pc2.100");
    q.push_back({"VRRP state", [ips](uint32_t ep) {
                     void *state = nullptr;
                     if (adrsvc_ifindex_vrrp_status(ep, ips, &state) != ADRSVC_OK)
                         return std::optional<Bytes>{};
                     return taken(state, 12);
                 }});
    q.push_back({"VRRP router state", [pc](uint32_t ep) {
                     void *state = nullptr;
                     if (adrsvc_vrid_ifindex_vr_status(ep, pc, 2, &state) != ADRSVC_OK)
                         return std::optional<Bytes>{};
                     return taken(state, 8);
                 }});
    q.push_back({"context", [](uint32_t ep) {
                     uint8_t context[32] = {};
                     // Copies the nine characters without their terminator; the zeroed array
                     // supplies it and the padding up to 32 bytes.
                     std::memcpy(context, "storage-a", 9);
                     uint32_t out[3] = {};
                     if (adrsvc_resolve_context(ep, context, &out[0], &out[1], &out[2]) !=
                         ADRSVC_OK)
                         return std::optional<Bytes>{};
                     return std::optional<Bytes>(bytes_of(out, sizeof out));
                 }});
    q.push_back({"interface address", [ips](uint32_t ep) {
                     uint32_t answer = 0;
                     if (adrsvc_get_intf_ip_address(ep, ips, &answer) != 0)
                         return std::optional<Bytes>{};
                     return std::optional<Bytes>(bytes_of(&answer, sizeof answer));
                 }});
    return q;
}

// The descriptors this process holds.
inline size_t open_descriptors() {
    // Reading the directory opens a descriptor that is listed too: with 0, 1 and 2 open, n reaches
    // 4 and 3 is returned. The entries . and .. are skipped.
    size_t n = 0;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) return 0;
    while (const dirent *e = readdir(dir))
        if (e->d_name[0] != '.') ++n;
    closedir(dir);
    return n - 1;  // the directory's own
}

}  // namespace adrsvc::test

#endif
