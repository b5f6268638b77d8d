"""The kernel-direct calls, the shell calls and the kernel view through the
binding, on a real kernel in a network namespace of their own, with
iproute2's JSON as the oracle."""

from __future__ import annotations

import asyncio
import json
import os
import subprocess
import threading
from ipaddress import IPv4Address, ip_interface
from ipaddress import ip_address as ip
from typing import Any, Callable

import pytest

import adrsvc
from conftest import in_netns, sh

SETUP = (
    "ip link set lo up",
    "ip link add eth1 type veth peer name vsan10", "ip link add ips1-1 type veth peer name vsan11",
    "ip link add eth0 type veth peer name vsan12",
    *(f"ip link set {dev} up" for dev in ("eth1", "ips1-1", "eth0", "vsan10", "vsan11", "vsan12")),
    "ip addr add 192.168.10.21/24 brd + dev eth1",
    "ip addr add 192.168.20.5/24 dev eth1 label eth1:0",
    "ip addr add 10.20.1.1/24 dev ips1-1",
    "ip addr add 2001:db8:20:1::1/64 dev ips1-1 nodad",
    "ip addr add 10.0.0.7/8 dev eth0",
    "ip addr add fe80::21/64 dev eth1 nodad",
    "ip route add default via 10.20.1.254 dev ips1-1",
)


def outcome(call: Callable[[], object]) -> object:
    """A call's answer, or its error as (class name, status, if_index):
    what a child process can hand back."""
    try:
        return call()
    except adrsvc.AdrsvcError as error:
        return (type(error).__name__, error.name, getattr(error, "if_index", None))
    except ValueError as error:
        return ("ValueError", str(error), None)


def ip_json(*args: str) -> Any:
    return json.loads(subprocess.run(["ip", "-j", *args], capture_output=True, text=True,
                                     check=True).stdout)


def kernel_answers() -> dict[str, object]:
    sh(*SETUP)
    eth1_ll = ip("fe80::21")
    answers: dict[str, object] = {"oracle_eth1": ip_json("-4", "addr", "show", "dev", "eth1")}
    for text in ("10.20.1.1", "2001:db8:20:1::1", "127.0.0.1", "10.0.0.7", "10.9.9.9"):
        answers[text] = outcome(lambda: adrsvc.kernel_ip2ifindex(ip(text)))
    answers["ll_without_index"] = outcome(lambda: adrsvc.kernel_ip2ifindex(eth1_ll))
    eth1 = adrsvc.kifname2ifindex("eth1")
    answers["ll_on_eth1"] = outcome(lambda: adrsvc.kernel_ip2ifindex(eth1_ll, eth1))
    for name in ("eth1", "eth1:0", "eth9"):
        answers[name] = outcome(lambda: adrsvc.kernel_ipv4_info(name))
    answers["gw4"] = outcome(lambda: adrsvc.kernel_default_gw(adrsvc.Family.IPV4))
    answers["gw6_none"] = outcome(lambda: adrsvc.kernel_default_gw(adrsvc.Family.IPV6))
    answers["gw_family_7"] = outcome(lambda: adrsvc.kernel_default_gw(7))
    sh("ip -6 route add default dev ips1-1")
    answers["gw6_dev_only"] = outcome(lambda: adrsvc.kernel_default_gw(adrsvc.Family.IPV6))
    if os.path.exists("/sbin/ip"):
        answers["shell_gw"] = adrsvc.get_default_gw()
    answers["shell_ip2ifindex"] = outcome(lambda: adrsvc.ip2ifindex(ip("10.20.1.1")))
    answers["shell_capture"] = json.loads(adrsvc.shell_capture("ip -j -4 addr show dev ips1-1"))
    return answers


def test_kernel_calls_against_ip() -> None:
    answers = in_netns(kernel_answers)
    ips = adrsvc.kifname2ifindex("ips1-1")
    eth1 = adrsvc.kifname2ifindex("eth1")
    no_name = ("NoSwitchNameError", "ADRSVC_ERR_NO_SWITCH_NAME", None)
    assert answers["10.20.1.1"] == ips and answers["2001:db8:20:1::1"] == ips
    assert answers["127.0.0.1"] == no_name and answers["10.0.0.7"] == no_name
    assert answers["10.9.9.9"] == ("AddressNotFoundError", "ADRSVC_ERR_ADDR_NOT_FOUND", None)
    assert answers["ll_without_index"] == ("InvalidAddressError", "ADRSVC_ERR_INVALID_ADDR", None)
    assert answers["ll_on_eth1"] == eth1

    (info,) = [a for a in answers["oracle_eth1"][0]["addr_info"]  # type: ignore[index]
               if a["label"] == "eth1"]
    mask = IPv4Address((0xFFFFFFFF << (32 - info["prefixlen"])) & 0xFFFFFFFF)
    assert answers["eth1"] == adrsvc.Ipv4Info(IPv4Address(info["local"]),
                                              IPv4Address(info["broadcast"]), mask)
    assert answers["eth1:0"] == adrsvc.Ipv4Info(IPv4Address("192.168.20.5"),
                                                IPv4Address("0.0.0.0"),
                                                IPv4Address("255.255.255.0"))
    assert answers["eth9"] == ("AddressNotFoundError", "ADRSVC_ERR_ADDR_NOT_FOUND", None)

    assert answers["gw4"] == adrsvc.DefaultGateway(ip("10.20.1.254"), ips)
    assert answers["gw6_none"] == ("NoDefaultRouteError", "ADRSVC_ERR_NO_DEFAULT_ROUTE", None)
    assert answers["gw_family_7"] == ("InvalidAddressError", "ADRSVC_ERR_INVALID_FAMILY", None)
    assert answers["gw6_dev_only"] == ("NoGatewayError", "ADRSVC_ERR_NO_GATEWAY", ips)

    if "shell_gw" in answers:
        assert answers["shell_gw"] == IPv4Address("10.20.1.254")
    assert answers["shell_ip2ifindex"] == ips
    captured = answers["shell_capture"]
    assert captured[0]["addr_info"][0]["local"] == "10.20.1.1"  # type: ignore[index]


def view_answers() -> dict[str, object]:
    sh(*SETUP)
    answers: dict[str, object] = {}
    with adrsvc.KernelView() as view:
        answers["same"] = [
            (outcome(lambda: view.ip2ifindex(ip(a))),
             outcome(lambda: adrsvc.kernel_ip2ifindex(ip(a))))
            for a in ("10.20.1.1", "127.0.0.1", "10.9.9.9")] + [
            (outcome(lambda: view.default_gw(f)), outcome(lambda: adrsvc.kernel_default_gw(f)))
            for f in (adrsvc.Family.IPV4, adrsvc.Family.IPV6)] + [
            (outcome(lambda: view.ipv4_info(n)), outcome(lambda: adrsvc.kernel_ipv4_info(n)))
            for n in ("eth1", "eth1:0")]
        sh("ip -6 addr add 2001:db8:20:1::7/64 dev ips1-1 nodad valid_lft 100 preferred_lft 0")

        def held(v: adrsvc.KernelView) -> adrsvc.AddressState | None:
            try:
                return v.address_state(ip("2001:db8:20:1::7"))
            except adrsvc.AddressNotFoundError:
                return None  # the kernel tells a new IPv6 address a little later

        first = asyncio.run(view.wait_for(held, timeout=5))
        answers["state"] = (first.name, first.if_index, first.prefix_len, first.flags,
                            first.valid_lifetime, first.preferred_lifetime)
        answers["no_next"] = outcome(
            lambda: view.address_state(ip("2001:db8:20:1::7"), first.kernel_index))
        # The view's array holds it once, in the same state.
        answers["in_array"] = [(s.name, s.kernel_index, int(s.flags), s.prefix_len)
                               for a, s in view.addresses() if a == ip("2001:db8:20:1::7")]
        answers["first"] = [(first.name, first.kernel_index, int(first.flags), first.prefix_len)]
        link = view.link_state(first.kernel_index)
        answers["link"] = (link.name, link.flags & 0x1, link.mtu)
        sh("ip link set ips1-1 mtu 1400")
        told_links: list[adrsvc.KernelChange] = []
        view.on_change(told_links.append)
        view.process()
        answers["mtu"] = [(c.before.mtu if c.before else None, c.state.mtu if c.state else None)
                          for c in told_links if c.name == "ips1-1"]
        answers["default_dev"] = outcome(lambda: view.default_dev(adrsvc.Family.IPV6))
        changes: list[adrsvc.KernelChange] = []
        view.on_change(changes.append)

        def holds(v: adrsvc.KernelView) -> int | None:
            try:
                return v.ip2ifindex(ip("10.20.1.99"))
            except adrsvc.AddressNotFoundError:
                return None

        async def wait() -> int:
            # the address comes a little after the wait has begun
            threading.Timer(0.05, sh, ["ip addr add 10.20.1.99/24 dev ips1-1"]).start()
            return await view.wait_for(holds, timeout=10)

        answers["waited"] = asyncio.run(wait())
        answers["already"] = asyncio.run(view.wait_for(holds, timeout=0))
        answers["told"] = [(c.kind, c.action, c.name, c.address, c.prefix_len) for c in changes
                           if c.kind == adrsvc.ChangeKind.ADDRESS]

        async def never() -> object:
            return await view.wait_for(lambda v: None, timeout=0.05)

        try:
            asyncio.run(never())
        except TimeoutError:
            answers["timeout"] = "TimeoutError"
        reloads = view.reloads
        view.reload()
        answers["reloads"] = view.reloads - reloads
        answers["memory"] = view.memory

        def fails(change: adrsvc.KernelChange) -> None:
            raise LookupError(change.name)

        view.on_change(fails)
        sh("ip addr del 10.20.1.99/24 dev ips1-1")
        answers["raised"] = None
        try:
            asyncio.run(view.wait_for(lambda v: None, timeout=5))
        except LookupError as error:
            answers["raised"] = str(error)
        view.on_change(None)

    # A view of another namespace, by path: there 10.99.0.1 is eth1's.
    other = subprocess.Popen(
        ["unshare", "-n", "sh", "-c", "ip link add eth1 type veth peer name vsan10 && "
         "ip addr add 10.99.0.1/24 dev eth1 && echo ready && exec sleep 30"],
        stdout=subprocess.PIPE, text=True)
    try:
        assert other.stdout is not None and other.stdout.readline() == "ready\n"
        with adrsvc.KernelView(f"/proc/{other.pid}/ns/net") as there:
            answers["there"] = outcome(lambda: there.ip2ifindex(ip("10.99.0.1")))
        answers["here"] = outcome(lambda: adrsvc.kernel_ip2ifindex(ip("10.99.0.1")))
    finally:
        other.kill()
        other.wait()
    return answers


@pytest.mark.skipif(not adrsvc.kernel_view.available(),
                    reason="the loaded libadrsvc has no kernel view (ADRSVC_1.2)")
def test_kernel_view_and_wait_for() -> None:
    answers = in_netns(view_answers)
    for through_view, uncached in answers["same"]:  # type: ignore[attr-defined]
        assert through_view == uncached
    ips = adrsvc.kifname2ifindex("ips1-1")
    assert answers["waited"] == ips and answers["already"] == ips
    assert (adrsvc.ChangeKind.ADDRESS, adrsvc.ChangeAction.NEW, "ips1-1", ip("10.20.1.99"),
            24) in answers["told"]  # type: ignore[operator]
    state = answers["state"]
    assert isinstance(state, tuple)
    name, index, prefix_len, flags, valid, preferred = state
    assert (name, index, prefix_len, preferred) == ("ips1-1", ips, 64, 0)
    assert flags == adrsvc.AddressFlag.NODAD | adrsvc.AddressFlag.DEPRECATED and 98 <= valid <= 100
    assert answers["link"] == ("ips1-1", 1, 1500)
    assert (1500, 1400) in answers["mtu"]  # type: ignore[operator]
    assert answers["default_dev"][0] == "NoDefaultRouteError"  # type: ignore[index]
    assert answers["no_next"] == ("AddressNotFoundError", "ADRSVC_ERR_ADDR_NOT_FOUND", None)
    assert answers["in_array"] == answers["first"]
    assert answers["timeout"] == "TimeoutError"
    assert answers["reloads"] == 1 and answers["memory"] > 0  # type: ignore[operator]
    assert answers["raised"] == "ips1-1"  # the callback's error, raised by process()
    assert answers["there"] == adrsvc.kifname2ifindex("eth1")
    assert answers["here"] == ("AddressNotFoundError", "ADRSVC_ERR_ADDR_NOT_FOUND", None)


def test_view_absent_says_so() -> None:
    if adrsvc.kernel_view.available():
        pytest.skip("the loaded libadrsvc has the kernel view")
    with pytest.raises(NotImplementedError, match="ADRSVC_1.2"):
        adrsvc.KernelView()


def route_answers() -> dict[str, object]:
    sh(*SETUP, "ip route add 172.30.0.0/16 proto static metric 7 "
               "nexthop via 10.20.1.2 dev ips1-1 nexthop via 10.20.1.3 dev ips1-1 weight 3",
       "ip route add blackhole 10.31.0.0/16")
    answers: dict[str, object] = {}
    with adrsvc.KernelView(routes=True) as view:
        for text in ("172.30.5.5", "10.31.0.1", "192.168.10.99", "10.20.1.1", "2001:db8:20:1::9"):
            answers[text] = (outcome(lambda: adrsvc.kernel_route_get(ip(text))),
                             outcome(lambda: view.route_get(ip(text))))
        sh("ip route del 172.30.0.0/16", "ip route del default")
        view.process()
        answers["gone"] = outcome(lambda: view.route_get(ip("172.30.5.5")))
    with adrsvc.KernelView() as plain:
        answers["plain"] = outcome(lambda: plain.route_get(ip("172.30.5.5")))
    return answers


def test_route_get_uncached_and_from_the_view() -> None:
    answers = in_netns(route_answers)
    ips = adrsvc.kifname2ifindex("ips1-1")
    for text in ("172.30.5.5", "10.31.0.1", "192.168.10.99", "10.20.1.1", "2001:db8:20:1::9"):
        pair: Any = answers[text]
        assert pair[0] == pair[1], text
    route = answers["172.30.5.5"][0]  # type: ignore[index]
    assert isinstance(route, adrsvc.KernelRoute)
    assert route.destination == ip_interface("172.30.0.0/16")
    assert (route.type, route.protocol, route.metric, route.hop_count) == (
        adrsvc.RouteType.UNICAST, 4, 7, 2)
    assert [(h.gateway, h.name, h.if_index, h.weight) for h in route.hops] == [
        (ip("10.20.1.2"), "ips1-1", ips, 1), (ip("10.20.1.3"), "ips1-1", ips, 3)]
    assert answers["10.31.0.1"][0].type == adrsvc.RouteType.BLACKHOLE  # type: ignore[index]
    local = answers["10.20.1.1"][0]  # type: ignore[index]
    assert local.destination == ip_interface("10.20.1.0/24")  # the main table's
    assert local.prefsrc == ip("10.20.1.1")
    assert answers["gone"] == ("NoRouteError", "ADRSVC_ERR_NO_ROUTE", None)
    assert answers["plain"][0] == "SystemCallError"  # type: ignore[index]
