"""The queries to the services through the binding, against the emulator on
the sample switch; expected values come from the emulator's own
description, not from the library."""

from __future__ import annotations

import copy
import ctypes
import dataclasses
import ipaddress
import pickle
from concurrent.futures import ThreadPoolExecutor
from ipaddress import ip_address as ip
from ipaddress import ip_interface
from typing import Any, Callable

import pytest

import adrsvc

SAMPLE: dict[str, Any] = adrsvc.sample_config()


def index(name: str) -> int:
    return adrsvc.kifname2ifindex(name)


def sample_addresses(name: str | None = None) -> list[tuple[int, ipaddress.IPv4Interface
                                                         | ipaddress.IPv6Interface]]:
    return [(index(i["name"]), ip_interface(a)) for i in SAMPLE["interfaces"]
            if name in (None, i["name"]) for a in i["addresses"]]


def test_first_script() -> None:
    seen = []
    with adrsvc.Emulator() as emu, adrsvc.Endpoint() as ep:
        for e in ep.if_inet_addrs(adrsvc.kifname2ifindex("eth1")):
            seen.append((e.if_index, e.address))
    assert emu.transport_dir and seen == sample_addresses("eth1")
    assert isinstance(seen[0][1], ipaddress.IPv4Interface)


def test_every_address_in_file_order(endpoint: adrsvc.Endpoint) -> None:
    listed = endpoint.if_inet_addrs()
    assert [(e.if_index, e.address) for e in listed] == sample_addresses()
    assert listed.reserved == 0 and len(listed) == len(sample_addresses())
    first = listed[0]
    assert (first.family, first.prefix_len, first.raw[:4]) == (1, 24, bytes([192, 168, 10, 21]))


def test_address_entries_are_frozen_records_of_their_fields(endpoint: adrsvc.Endpoint) -> None:
    entry = next(iter(endpoint.if_inet_addrs()))
    same = adrsvc.IfAddress(entry.if_index, entry.family, entry.raw, entry.prefix_len)
    assert entry == same and hash(entry) == hash(same)
    assert entry != adrsvc.IfAddress(entry.if_index, entry.family, entry.raw, entry.prefix_len + 1)
    assert entry != tuple(entry), "equal only to another entry"
    assert repr(entry) == (f"IfAddress(if_index={entry.if_index!r}, family={entry.family!r}, "
                           f"raw={entry.raw!r}, prefix_len={entry.prefix_len!r})")
    for name in ("if_index", "prefix_len", "address", "other"):
        with pytest.raises(dataclasses.FrozenInstanceError):
            setattr(entry, name, 1)
    with pytest.raises(dataclasses.FrozenInstanceError):
        del entry.if_index
    assert pickle.loads(pickle.dumps(entry)) == entry and copy.copy(entry) == entry
    odd = adrsvc.IfAddress(1, 7, bytes(16), 24)
    assert odd.address is None and odd.prefix_len == 24, "a strange entry loses nothing"
    with pytest.raises(ValueError, match="16"):
        adrsvc.IfAddress(1, 1, bytes(4), 24)


def test_blocking_calls(endpoint: adrsvc.Endpoint) -> None:
    vsan10 = endpoint.vsan_ip_addresses(10)
    assert vsan10 is not None and vsan10.count == 2
    assert [(e.if_index, e.address) for e in vsan10] == sample_addresses("vsan10")
    every = endpoint.all_vsan_ip_addresses()
    assert every is not None
    assert [[e.address for e in one] for one in every] == [
        [ip_interface(e["address"]) for e in v["entries"]] for v in SAMPLE["vsans"]]
    assert endpoint.vsan_ip_addresses(99) is None  # the service has no list

    assert endpoint.local_vrrp_master(ip("10.20.1.254")) == adrsvc.VrrpMaster(True, index("ips1-1"))
    assert endpoint.local_vrrp_master(ip("172.16.100.254")) == adrsvc.VrrpMaster(
        False, index("pc2.100"))
    for state in SAMPLE["vrrp"]["interface_state"]:
        assert endpoint.vrrp_status(index(state["interface"])) == bytes.fromhex(state["state"])
    for state in SAMPLE["vrrp"]["router_state"]:
        assert endpoint.vrrp_status(index(state["interface"]), state["vrid"]) == bytes.fromhex(
            state["state"])
    with pytest.raises(ValueError):
        endpoint.vrrp_status(index("ips1-1"), 256)

    assert endpoint.if_config(index("eth1")) == adrsvc.IfConfig(0, index("eth1"), None)
    assert endpoint.intf_ip_address(index("eth1")) == bytes.fromhex("c0a80a15")
    assert endpoint.intf_ip_address(index("pc1")) is None  # no answer for it


@pytest.mark.parametrize("context, expected", [
    (b"management".ljust(32, b"\0"), adrsvc.ContextResolution(2, 0)),
    (bytes(31) + b"\x2a", adrsvc.ContextResolution(42, 1)),  # only the last byte set: asked
    (bytes(32), adrsvc.ContextResolution(31, 0)),  # answered without the service
    (b"nobody".ljust(32, b"\0"), None),
])
def test_context(endpoint: adrsvc.Endpoint, context: bytes,
                 expected: adrsvc.ContextResolution | None) -> None:
    assert endpoint.resolve_context(context) == expected


def test_context_is_32_bytes(endpoint: adrsvc.Endpoint) -> None:
    with pytest.raises(ValueError):
        endpoint.resolve_context(b"management")


def test_address_to_interface(endpoint: adrsvc.Endpoint) -> None:
    assert endpoint.inet2ifindex(ip("10.1.10.1")) == index("vsan10")
    link_local = ip("fe80::2a0:c9ff:fe10:2115")
    assert endpoint.inet2ifindex(link_local, index("eth1")) == index("eth1")
    with pytest.raises(adrsvc.InvalidAddressError):
        endpoint.inet2ifindex(link_local)  # one per link: which link?
    with pytest.raises(adrsvc.AddressNotFoundError) as raised:
        endpoint.inet2ifindex(ip("10.9.9.9"))
    assert raised.value.name == "ADRSVC_ERR_ADDR_NOT_FOUND"
    with pytest.raises(adrsvc.RejectedError):
        endpoint.if_inet_addrs(index("vsan2"))  # no such interface on the switch


def _pairs(ep: adrsvc.Endpoint) -> list[tuple[Callable[[], int], Callable[[adrsvc.Reply], object],
                                              object]]:
    mpls = {m["value"]: tuple(adrsvc.MplsRoute(index(r["interface"]), bytes.fromhex(r["data"]),
                                               r["value"]) for r in m["routes"])
            for m in SAMPLE["mpls"]}
    eth1 = index("eth1")
    config = next(i["config"] for i in SAMPLE["interfaces"] if i["name"] == "eth1")
    return [
        (lambda: ep.send_if_inet_addrs_req(), adrsvc.parse_if_inet_addrs, ep.if_inet_addrs()),
        (lambda: ep.send_if_config_req(eth1), adrsvc.parse_if_config,
         adrsvc.IfConfig(0, eth1, bytes.fromhex(config))),
        (lambda: ep.send_vsan_ip_addresses_req(10), adrsvc.parse_vsan_ip_addresses,
         ep.vsan_ip_addresses(10)),
        (lambda: ep.send_vsan_ip_addresses_req(99), adrsvc.parse_vsan_ip_addresses, None),
        (lambda: ep.send_mpls_route_req(100), adrsvc.parse_mpls_route, mpls[100]),
        (lambda: ep.send_mpls_route_req(200), adrsvc.parse_mpls_route, ()),
        (lambda: ep.send_intf_ip_address_req(eth1), adrsvc.parse_intf_ip_address,
         bytes.fromhex("c0a80a15 ffffff00 c0a80aff")),
        (lambda: ep.send_local_vrrp_master(ip("10.20.1.254")), adrsvc.vrrp_master_reply,
         ep.local_vrrp_master(ip("10.20.1.254"))),
    ]


def test_send_parse_pairs(endpoint: adrsvc.Endpoint) -> None:
    for send, parse, expected in _pairs(endpoint):
        with endpoint.receive(send(), 5) as reply:
            assert not reply.is_reject
            assert parse(reply) == expected
        with pytest.raises(ValueError):
            parse(reply)  # released


def test_exchange(endpoint: adrsvc.Endpoint) -> None:
    wire_eth1 = index("eth1").to_bytes(4, "big")
    payload = endpoint.send_receive(1193, 0xFE000000, 35, wire_eth1, 5)
    assert len(payload) == 8 + 28 * len(sample_addresses("eth1"))
    with pytest.raises(adrsvc.RejectedError):
        endpoint.send_receive(1193, 0xFE000000, 35, b"\xff\xff", 5)  # a request too short


def test_display(endpoint: adrsvc.Endpoint, capfd: pytest.CaptureFixture[str]) -> None:
    assert endpoint.sprint_ip_info_brief(index("eth1"), "[%s] 100%%") == "[192.168.10.21/24] 100%"
    assert endpoint.sprint_ip_info_brief(index("ips1-2")) == "--"
    for bad in ("%s %s", "%d", "none", "%s %n"):
        with pytest.raises(ValueError):
            endpoint.sprint_ip_info_brief(index("eth1"), bad)
    endpoint.print_ip_info_detail(index("vsan10"))
    printed = capfd.readouterr().out
    assert "10.1.10.1/24" in printed and "2001:db8:a::1/64" in printed


def test_closed_endpoint_refuses() -> None:
    with adrsvc.Emulator():
        ep = adrsvc.Endpoint()
        ep.close()
        with pytest.raises(ValueError):
            ep.if_inet_addrs()
        ep.close()  # twice is harmless


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
        "fordblks", "keepcost")]


def _heap_in_use() -> int:
    mallinfo2 = ctypes.CDLL(None).mallinfo2
    mallinfo2.restype = _MallInfo2
    info = mallinfo2()
    return int(info.uordblks + info.hblkhd)


def test_blocks_handed_out_are_freed(endpoint: adrsvc.Endpoint) -> None:
    def round_of_calls() -> None:
        endpoint.if_inet_addrs()
        endpoint.all_vsan_ip_addresses()
        endpoint.vrrp_status(index("ips1-1"))
        endpoint.send_receive(1193, 0xFE000000, 35, index("eth1").to_bytes(4, "big"), 5)
        for send, parse, _ in _pairs(endpoint):
            with endpoint.receive(send(), 5) as reply:
                parse(reply)

    for _ in range(20):
        round_of_calls()  # the transport's and Python's own caches settle
    before = _heap_in_use()
    for _ in range(500):
        round_of_calls()
    # 500 rounds hand out about 1 MB of C blocks; what stays is noise.
    assert _heap_in_use() - before < 64 * 1024


def test_threads_share_an_endpoint(endpoint: adrsvc.Endpoint) -> None:
    """ctypes lets go of the interpreter's lock in each call: queries of
    several threads on one endpoint are in flight together, and each gets
    its own reply."""
    asked = [index(name) for name in ("eth1", "vsan10", "ips1-1", "pc1")]

    def ask(if_index: int) -> list[object]:
        return [tuple(e.address for e in endpoint.if_inet_addrs(if_index)) for _ in range(50)]

    with ThreadPoolExecutor(len(asked)) as pool:
        answers = list(pool.map(ask, asked))
    for if_index, answer in zip(asked, answers):
        expected = tuple(a for i, a in sample_addresses() if i == if_index)
        assert answer == [expected] * 50
