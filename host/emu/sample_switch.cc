// The built-in sample switch: the management port, VSAN, port-channel and
// Ethernet interfaces (sub-interfaces among them), IPv4 and IPv6 addresses,
// VRRP, contexts and MPLS routes.
#include "model.h"

namespace adrsvc::emu {

const char kSampleSwitch[] = R"json({
  "interfaces": [
    {"name": "eth1", "addresses": ["192.168.10.21/24", "2001:db8:10::21/64", "fe80::2a0:c9ff:fe10:2115/64"],
     "config": "000005dc 00000001 00a0c910 21150000"},
    {"name": "vsan1", "addresses": ["10.1.1.1/24"], "config": "00000800 00000001 00000000 00000000"},
    {"name": "vsan10", "addresses": ["10.1.10.1/24", "2001:db8:a::1/64"],
     "config": "00000800 00000001 00000000 00000000"},
    {"name": "pc1", "addresses": ["172.16.1.1/30"], "config": "00002328 00000001 00a0c910 2c010000"},
    {"name": "pc2.100", "addresses": ["172.16.100.1/24"], "config": "000005dc 00000001 00a0c910 2c020064"},
    {"name": "ips1-1", "addresses": ["10.20.1.1/24", "2001:db8:20:1::1/64"],
     "config": "00002328 00000001 00a0c910 31010000"},
    {"name": "ips1-2", "addresses": [], "config": "000005dc 00000000 00a0c910 31020000"},
    {"name": "ips2-1.10", "addresses": ["10.30.10.1/24"], "config": "000005dc 00000001 00a0c910 3201000a"}
  ],
  "vsans": [
    {"vsan": 1, "entries": [{"interface": "vsan1", "address": "10.1.1.1/24"}]},
    {"vsan": 10, "entries": [{"interface": "vsan10", "address": "10.1.10.1/24"},
                             {"interface": "vsan10", "address": "2001:db8:a::1/64"}]}
  ],
  "vrrp": {
    "masters": [
      {"address": "10.20.1.254", "master": 1, "interface": "ips1-1"},
      {"address": "172.16.100.254", "master": 0, "interface": "pc2.100"}
    ],
    "interface_state": [
      {"interface": "ips1-1", "state": "00000001 00000001 00000064"},
      {"interface": "pc2.100", "state": "00000001 00000002 00000064"}
    ],
    "router_state": [
      {"interface": "ips1-1", "vrid": 1, "state": "01 03 64 00 0a1401fe"},
      {"interface": "pc2.100", "vrid": 2, "state": "02 02 64 00 ac1064fe"}
    ]
  },
  "contexts": [
    {"id": "management", "first": 2, "second": 0},
    {"id": "storage-a", "first": 3, "second": 10},
    {"id": "0x000000000000000000000000000000000000000000000000000000000000002a", "first": 42, "second": 1}
  ],
  "mpls": [
    {"value": 100, "routes": [
      {"interface": "ips1-1", "data": "0a140102 00000018", "value": 16001},
      {"interface": "pc1", "data": "ac100102 0000001e", "value": 16002}
    ]},
    {"value": 200, "routes": []}
  ],
  "intf_addresses": [
    {"interface": "eth1", "answer": "c0a80a15 ffffff00 c0a80aff", "oneshot": "c0a80a15"},
    {"interface": "ips1-1", "answer": "0a140101 ffffff00 0a1401ff", "oneshot": "0a140101"}
  ]
}
)json";

}  // namespace adrsvc::emu
