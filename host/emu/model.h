// The emulated switch: what its services know, read from JSON, and the
// replies they give.
#ifndef ADRSVC_EMU_MODEL_H
#define ADRSVC_EMU_MODEL_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <adrsvc.h>

namespace adrsvc::emu {

using Bytes = std::vector<uint8_t>;

struct Address {
    ip_addr addr;
    uint32_t prefix_len;
};

struct Interface {
    if_index index;
    std::vector<Address> addresses;
    Bytes config;   // the configuration data after the 8-byte head of a configuration reply
    Bytes entries;  // the addresses as 28-byte list entries, built once by encode_entries
};

void encode_entries(Interface &intf);

struct VsanEntry {
    if_index index;
    std::array<uint8_t, 24> data;
};

struct Vsan {
    uint32_t number;
    std::vector<VsanEntry> entries;
};

struct VrrpMaster {
    ip_addr addr;
    uint32_t master;
    if_index index;
};

struct VrrpInterfaceState {
    if_index index;
    Bytes state;
};

struct VrrpRouterState {
    if_index index;
    uint8_t vrid;
    Bytes state;
};

// A context identifier the context service resolves, and its two numbers.
struct ContextMapping {
    std::array<uint8_t, 32> id;
    uint32_t first;
    uint32_t second;
};

struct MplsRoute {
    if_index index;
    std::array<uint8_t, 8> data;
    uint32_t value;
};

struct Mpls {
    uint32_t value;
    std::vector<MplsRoute> routes;
};

struct IntfAddress {
    if_index index;
    std::array<uint8_t, 12> answer;
    std::array<uint8_t, 4> oneshot;  // as sent; all zero: none
};

struct Fault {
    uint32_t msg_type;
    int kind;  // adrsvc_emu_fault
    uint32_t value;
};

struct Model {
    std::vector<Interface> interfaces;
    std::vector<Vsan> vsans;
    std::vector<VrrpMaster> masters;
    std::vector<VrrpInterfaceState> interface_states;
    std::vector<VrrpRouterState> router_states;
    std::vector<ContextMapping> contexts;
    std::vector<Mpls> mpls;
    std::vector<IntfAddress> intf_addresses;
    std::vector<Fault> faults;  // set at start
};

// The keys of a description that a timeline step may replace, as bits.
enum Section : unsigned {
    kInterfaces = 1u << 0,
    kVsans = 1u << 1,
    kVrrp = 1u << 2,
    kContexts = 1u << 3,
    kMpls = 1u << 4,
    kIntfAddresses = 1u << 5,
    kFaults = 1u << 6,
};

// Copies the sections named in `sections` from `from` into `into`.
void replace_sections(Model &into, const Model &from, unsigned sections);

// One step of a timeline: at at_ms after its cycle began, the sections it
// names replace those in force, then the services in `down` stop answering
// and those in `up` answer again.
struct Step {
    uint64_t at_ms = 0;
    unsigned sections = 0;
    Model values;  // only the named sections are filled
    std::vector<uint32_t> down;
    std::vector<uint32_t> up;
};

struct Timeline {
    std::vector<Step> steps;  // at_ms never falls
    uint64_t repeat_ms = 0;   // 0: run once
    unsigned sections = 0;    // every section some step names
};

// The most addresses "generate" makes: some 50 MB of model, far more than
// the list of all addresses a reply carries (about 150,000).
inline constexpr uint32_t kMaxGenerated = 1000000;

// The largest description read, in bytes: room for some 800,000 explicitly
// listed addresses, far more than one reply of the transport holds
// (config_text.h bounds what parsing it takes).
inline constexpr size_t kMaxDescriptionBytes = 16u << 20;

// Reads a configuration; false with a one-line message naming origin, line
// and column. Its timeline goes to *timeline when that is given.
bool parse_config(const std::string &text, const std::string &origin, Model *out,
                  std::string *error, Timeline *timeline = nullptr);

extern const char kSampleSwitch[];

struct Reply {
    bool reject = false;
    Bytes payload;
    int count_offset = -1;  // where the reply's leading count is, for the bad-count fault
};

// The answer of service access point sap to one request, built in scratch
// (a reply buffer handed back for reuse: fresh large blocks cost page faults).
Reply answer(const Model &model, uint32_t sap, uint32_t msg_type, bool one_shot,
             const uint8_t *payload, size_t len, Bytes scratch = {});

}  // namespace adrsvc::emu

#endif
