"""The checks and the name mapping through the binding: ipaddress objects in,
booleans or the status's exception out."""

from __future__ import annotations

from ipaddress import IPv4Address as v4
from ipaddress import ip_address as ip

import pytest

import adrsvc

@pytest.mark.parametrize("text, address, nexthop", [
    ("10.1.1.1", True, True),
    ("127.0.0.1", False, False),
    ("0.0.0.0", False, True),  # the null record is no address but a usable "no next hop"
    ("224.0.0.1", False, False),
    ("240.0.0.1", False, False),
    ("2001:db8::1", True, True),
    ("::1", False, False),
    ("::", False, True),
    ("ff02::1", False, False),
    ("fe80::1", True, True),
])
def test_address_and_nexthop(text: str, address: bool, nexthop: bool) -> None:
    assert adrsvc.validate_ip_address(ip(text)) is address
    assert adrsvc.validate_nexthop(ip(text)) is nexthop


def test_no_nexthop_is_usable() -> None:
    assert adrsvc.validate_nexthop(None)


def test_address_of_a_subclass() -> None:
    class Mine(v4):
        pass

    assert adrsvc.validate_ip_address(Mine("10.1.1.1"))
    assert not adrsvc.validate_ip_address(Mine("127.0.0.1"))


@pytest.mark.parametrize("address, prefix_len, expected", [
    ("10.1.1.1", 24, True),
    ("127.0.0.1", 8, False),  # refused, but no error
    ("10.1.1.0", 24, adrsvc.errors.ERR_INVALID_MASK),  # the subnet's network address
    ("10.1.1.255", 24, adrsvc.errors.ERR_INVALID_MASK),  # its broadcast address
    ("10.1.1.1", 33, adrsvc.errors.ERR_INVALID_MASK),
    ("2001:db8::1", 64, True),
    ("2001:db8::1", 129, adrsvc.errors.ERR_INVALID_MASK),
])
def test_address_with_prefix(address: str, prefix_len: int, expected: bool | int) -> None:
    mask = ip(address).max_prefixlen
    if isinstance(expected, bool):
        assert adrsvc.validate_ip(ip(address), prefix_len) is expected
        if mask == 32:
            netmask = v4((0xFFFFFFFF << (32 - prefix_len)) & 0xFFFFFFFF)
            assert adrsvc.check_ip_is_valid(v4(address), netmask) is expected
        return
    with pytest.raises(adrsvc.InvalidAddressError) as raised:
        adrsvc.validate_ip(ip(address), prefix_len)
    assert (raised.value.status, raised.value.name) == (expected, "ADRSVC_ERR_INVALID_MASK")


def test_noncontiguous_mask_is_refused() -> None:
    with pytest.raises(adrsvc.InvalidAddressError):
        adrsvc.check_ip_is_valid(v4("10.1.1.1"), v4("255.0.255.0"))


@pytest.mark.parametrize("dest, mask, error", [
    ("0.0.0.0", "0.0.0.0", None),
    ("10.1.1.0", "255.255.255.0", None),
    ("10.1.1.1", "255.255.255.0", "ADRSVC_ERR_ROUTE_MASK"),
    ("10.0.0.0", "255.0.255.0", "ADRSVC_ERR_ROUTE_MASK"),
    ("0.0.0.0", "255.0.0.0", "ADRSVC_ERR_INVALID_ROUTE"),
    ("127.0.0.0", "255.0.0.0", "ADRSVC_ERR_INVALID_ADDR"),
])
def test_ipv4_route(dest: str, mask: str, error: str | None) -> None:
    if error is None:
        adrsvc.check_route_is_valid(v4(dest), v4(mask))
        return
    with pytest.raises(adrsvc.AdrsvcError) as raised:
        adrsvc.check_route_is_valid(v4(dest), v4(mask))
    assert raised.value.name == error


@pytest.mark.parametrize("dest, prefix_len, nexthop, dev, error", [
    ("2001:db8::", 32, "fe80::1", "ips1-1", None),
    ("2001:db8::", 32, "fe80::1", None, adrsvc.errors.ERR_NEXTHOP_NEEDS_IF),
    ("0.0.0.0", 0, "10.20.1.254", None, None),
    ("10.1.1.0", 24, "127.0.0.1", None, adrsvc.errors.ERR_INVALID_NEXTHOP),
    ("10.1.1.0", 33, None, None, adrsvc.errors.ERR_INVALID_MASK),
    ("10.1.1.5", 24, None, None, adrsvc.errors.ERR_ROUTE_MASK),
])
def test_route(dest: str, prefix_len: int, nexthop: str | None, dev: str | None,
               error: int | None) -> None:
    iface = adrsvc.kifname2ifindex(dev) if dev else 0
    hop = ip(nexthop) if nexthop else None
    if error is None:
        adrsvc.validate_route(ip(dest), prefix_len, hop, iface)
        return
    with pytest.raises(adrsvc.AdrsvcError) as raised:
        adrsvc.validate_route(ip(dest), prefix_len, hop, iface)
    assert raised.value.status == error


@pytest.mark.parametrize("name, index", [
    ("eth1", 0x10000000),
    ("vsan10", 0x2000000A),
    ("pc2.100", 0x30001064),
    ("ips1-1", 0x40000000),
    ("ips2-1.10", 0x4010000A),
    ("vsanx", None),
    ("vsan99999999999", None),  # beyond int
    ("lo", None),
    ("", None),
    ("eth1\0tail", None),  # C would see "eth1": refused before the call
])
def test_interface_names(name: str, index: int | None) -> None:
    if index is None:
        with pytest.raises(ValueError):
            adrsvc.kifname2ifindex(name)
        return
    assert adrsvc.kifname2ifindex(name) == index
    # The host platform names the index back, and parses the name to it.
    assert adrsvc.if_index_name(index) == name
    assert adrsvc.if_index_parse(name) == index


def test_host_index_fields() -> None:
    fields = adrsvc.if_index_decode(adrsvc.kifname2ifindex("ips2-1.10"))
    assert fields == adrsvc.HostIfFields(type=4, vsan=0, channel=0, slot=1, port=0, sub=10)
    with pytest.raises(ValueError):
        adrsvc.if_index_decode(0)


def test_small_conversions() -> None:
    assert adrsvc.print_ip(v4("192.168.10.21")) == "192.168.10.21"
    assert adrsvc.is_dhcpcd_running() is False
    assert adrsvc.get_hostname()
    assert adrsvc.is_interface_up(0)
