"""The library's calls that need no endpoint: the checks, the name mapping,
the kernel-direct answers, the shell calls, the management port, the parse
calls of the send/parse pairs, and the host platform's utilities."""

from __future__ import annotations

import ctypes
import ipaddress
import os
import struct
import sys
from ctypes import c_int, c_uint32
from typing import Any, Callable, Protocol

from . import _native
from ._native import host, lib
from .errors import NoGatewayError, check, error_for
from .records import (
    AddressList,
    DefaultGateway,
    Family,
    HostIfFields,
    IfConfig,
    IPAddress,
    Ipv4Info,
    KernelRoute,
    MplsRoute,
    VsanAddressList,
    address_list,
    from_ip_addr,
    in_addr,
    kernel_route,
    take,
    to_ip_addr,
    vsan_list,
)


def text(value: str | os.PathLike[str]) -> bytes:
    """A string for a C call; a NUL inside would cut it short silently."""
    raw = value.encode() if isinstance(value, str) else os.fsencode(value)
    if 0 in raw:  # an int: memchr; a bytes operand takes the slow search
        raise ValueError(f"{value!r}: a NUL character in a name or path")
    return raw


def library_nodes() -> frozenset[str]:
    """The symbol version nodes of the loaded libraries whose calls are all
    present ("ADRSVC_1.0", "ADRSVC_1.1", "ADRSVC_HOST_1.0", ...)."""
    return frozenset(_native.lib.nodes | _native.host.nodes | _native.emu.nodes)


# ---- Address and route checks: no side effects, no wait, any thread --------


def validate_ip_address(address: IPAddress) -> bool:
    """True when address is a usable unicast host address."""
    valid: int = lib.adrsvc_validate_ip_address(to_ip_addr(address))
    return valid != 0


def check_ip_is_valid(address: ipaddress.IPv4Address, mask: ipaddress.IPv4Address) -> bool:
    """IPv4 address and mask: True when usable, False for a refused address.
    Raises InvalidAddressError (ADRSVC_ERR_INVALID_MASK) when the address is
    the subnet's network or broadcast address or the mask is not
    contiguous."""
    valid = c_int(0)
    check(lib.adrsvc_check_ip_is_valid(int(address), int(mask), valid),
          "adrsvc_check_ip_is_valid")
    return bool(valid.value)


def validate_ip(address: IPAddress, prefix_len: int) -> bool:
    """An address with its prefix length: True when usable. Raises
    InvalidAddressError (ADRSVC_ERR_INVALID_MASK) for a length above 32
    (IPv4) or 128 (IPv6) and for the mask failures of check_ip_is_valid."""
    valid = c_int(0)
    check(lib.adrsvc_validate_ip(to_ip_addr(address), prefix_len, valid),
          "adrsvc_validate_ip")
    return bool(valid.value)


def check_route_is_valid(dest: ipaddress.IPv4Address, mask: ipaddress.IPv4Address) -> None:
    """An IPv4 route destination and mask; returns for a usable route
    (0.0.0.0/0 included). Raises InvalidRouteError (ADRSVC_ERR_INVALID_ROUTE:
    destination 0 with a mask; ADRSVC_ERR_ROUTE_MASK: bits outside the mask
    or a mask that is not contiguous) or InvalidAddressError
    (ADRSVC_ERR_INVALID_ADDR: a refused destination)."""
    check(lib.adrsvc_check_route_is_valid(int(dest), int(mask)), "adrsvc_check_route_is_valid")


def validate_nexthop(nexthop: IPAddress | None) -> bool:
    """True when nexthop is usable as a next hop (None, no address, too)."""
    return bool(lib.adrsvc_validate_nexthop(to_ip_addr(nexthop)))


def validate_route(dest: IPAddress, prefix_len: int, nexthop: IPAddress | None = None,
                   iface: int = 0) -> None:
    """A whole route: destination with prefix length, next hop (None: none)
    and outgoing interface (0: none). Returns when usable; raises the first
    failing test's status, the destination judged before the next hop."""
    check(lib.adrsvc_validate_route(to_ip_addr(dest), prefix_len,
                                    to_ip_addr(nexthop), iface), "adrsvc_validate_route")


# ---- Kernel interface names ---------------------------------------------------


def kifname2ifindex(name: str) -> int:
    """The interface index (host form) of a kernel device name (eth1, vsanN,
    pcN[.S], ipsS-P[.S]). Raises ValueError when a known prefix has numbers
    that do not parse and when the name matches no pattern. No wait; any
    thread."""
    index = c_uint32(0)
    if lib.adrsvc_kifname2ifindex(text(name), index) != 0:
        raise ValueError(f"{name!r}: the numbers of the interface name do not parse")
    found: int = index.value
    if found == 0:
        raise ValueError(f"{name!r}: no interface name of the switch")
    return found


# ---- Kernel-direct answers (rtnetlink) -----------------------------------------


def kernel_ip2ifindex(address: IPAddress, if_index: int = 0) -> int:
    """The interface holding the local address in the kernel's address list
    (a tentative or deprecated IPv6 address too). For an IPv6 link-local
    address if_index says which interface (0 gives InvalidAddressError
    without asking) and is returned when it holds it; otherwise the first
    device in the kernel's order that holds it. Raises AddressNotFoundError,
    NoSwitchNameError (held first by lo, eth0), or SystemCallError. Opens
    and closes its own NETLINK_ROUTE socket; any thread."""
    index = c_uint32(if_index)
    check(lib.adrsvc_kernel_ip2ifindex(to_ip_addr(address), index),
          "adrsvc_kernel_ip2ifindex")
    return index.value


def kernel_default_gw(family: int = Family.IPV4) -> DefaultGateway:
    """The default route of family (Family.IPV4 or Family.IPV6) that the
    kernel takes: of the unicast and reject routes to 0.0.0.0/0 or ::/0 in
    the main table that the kernel has not marked dead, the lowest metric,
    of equal metrics the first listed. Raises NoGatewayError (a route "dev
    NAME" only, .if_index its interface; a blackhole, unreachable or
    prohibit default that wins, .if_index 0), NoDefaultRouteError,
    InvalidAddressError (ADRSVC_ERR_INVALID_FAMILY)."""
    return gateway_answer(lambda gateway, index: int(lib.adrsvc_kernel_default_gw(
        int(family), gateway, index)), "adrsvc_kernel_default_gw")


def gateway_answer(call: Callable[[Any, Any], int], name: str) -> DefaultGateway:
    """Runs a default-gateway call on its two outputs: the answer, or the
    status's exception (NoGatewayError with the interface written)."""
    gateway, index = _native.IpAddr(), c_uint32(0)
    status = call(gateway, index)
    if status:
        error = error_for(status, name)
        if isinstance(error, NoGatewayError):
            error.if_index = index.value
        raise error
    return DefaultGateway(from_ip_addr(gateway), index.value)


def kernel_route_get(destination: IPAddress) -> KernelRoute:
    """The route the kernel takes for destination in its main table, by its
    own lookup: the longest prefix, then the lowest metric (policy rules,
    other tables and the multipath hash left out; every live hop given).
    Raises NoRouteError when none covers it."""
    return route_answer(lambda route: int(lib.adrsvc_kernel_route_get(
        to_ip_addr(destination), route)), "adrsvc_kernel_route_get")


def route_answer(call: Callable[[Any], int], name: str) -> KernelRoute:
    """Runs a route call on its output: the route, or the status's exception."""
    record = _native.KernelRoute()
    check(call(ctypes.byref(record)), name)
    return kernel_route(record)


def kernel_ipv4_info(name: str) -> Ipv4Info:
    """The IPv4 address, broadcast address (0.0.0.0 for none) and netmask of
    a device (eth1) or alias label (eth1:0), as ifconfig shows them. Raises
    AddressNotFoundError (no such device or label, a name of more than 15
    characters)."""
    return ipv4_info_answer(lambda *outputs: lib.adrsvc_kernel_ipv4_info(text(name), *outputs),
                            "adrsvc_kernel_ipv4_info")


def ipv4_info_answer(call: Callable[..., int], name: str) -> Ipv4Info:
    """Runs an IPv4-values call on its three outputs."""
    address, broadcast, netmask = _native.InAddr(), _native.InAddr(), _native.InAddr()
    check(call(address, broadcast, netmask), name)
    return Ipv4Info(in_addr(address), in_addr(broadcast), in_addr(netmask))


# ---- Shell capture, default gateway, address to interface ----------------------


def shell_capture(command: str) -> bytes:
    """Runs command through the shell with its standard output captured in
    this process's capture file (popen_workaround) and returns what it
    wrote; the stream is released with pclose_workaround, which deletes the
    file. Raises OSError when the capture file cannot be made safely or
    opened, or when the command with its redirection exceeds 127
    characters (nothing runs then). One capture at a time per process:
    callers in several threads serialise."""
    stream = lib.popen_workaround(text(command), b"r")
    if not stream:
        raise OSError(f"popen_workaround: the command {command!r} did not run")
    chunks = []
    try:
        buffer = ctypes.create_string_buffer(65536)
        while True:
            n = _native.fread(buffer, 1, len(buffer), stream)
            if n == 0:
                break
            chunks.append(buffer.raw[:n])
    finally:
        lib.pclose_workaround(stream)
    return b"".join(chunks)


def get_default_gw() -> ipaddress.IPv4Address | None:
    """The IPv4 gateway of the last default route that names one in dotted
    form ("ip route" through the shell capture), or None. Serialise with
    other captures of the process."""
    gateway = _native.InAddr()
    if lib.adrsvc_get_default_gw(gateway) != 0:
        return None
    return in_addr(gateway)


def ip2ifindex(address: IPAddress) -> int:
    """The interface named last on the first "ip addr" line of address, or 0
    (a miss; an IPv6 address; an alias label). Through the shell capture:
    serialise with other captures of the process. Raises ValueError when
    the name found has numbers that do not parse."""
    index = c_uint32(0)
    if lib.adrsvc_ip2ifindex(to_ip_addr(address), index) != 0:
        raise ValueError(f"{address}: the interface name holding it does not parse")
    return index.value


# ---- Management port, DHCP, host name --------------------------------------------


def is_interface_up(if_index: int) -> bool:
    """True when the interface is up (and for index 0), False when down or
    unreadable (then a line may be printed on standard output)."""
    return bool(lib.is_interface_up(if_index))


def get_hostname() -> str:
    """The host name. Raises SystemCallError."""
    name = ctypes.create_string_buffer(256)
    check(lib.adrsvc_get_hostname(name, len(name) - 1), "adrsvc_get_hostname")
    return name.value.decode(errors="replace")


def get_dhcp_ip_info(ifname: str, key: str) -> str:
    """The IPv4 "ip", "broadcast" or "netmask" of ifname read from ifconfig;
    "" on any failure and for a name of other characters than letters,
    digits and ".:-_" or beginning with '-' (no command runs then)."""
    value = ctypes.create_string_buffer(17)
    lib.adrsvc_get_dhcp_ip_info(text(ifname), text(key), value)
    return value.value.decode(errors="replace")


def dhcpcd_get_info(path: str | os.PathLike[str], key: str) -> str | None:
    """The value of key in the KEY=VALUE lease file at path (newline kept,
    at most 128 bytes); the last matching line wins. None for a missing file
    or key."""
    value = ctypes.create_string_buffer(129)
    lib.dhcpcd_get_info(text(path), text(key), value)
    return value.value.decode(errors="replace") if value.value else None


def get_dhcpcd_pid() -> int:
    """The process id of the management port's DHCP client, or 0 (getDhcpcdPid)."""
    return int(lib.getDhcpcdPid())


def is_dhcpcd_running() -> bool:
    """Always False: the product does not report its DHCP client running."""
    return bool(lib.isDhcpcdRunning())


def print_ip(address: ipaddress.IPv4Address) -> str:
    """The dotted text of an IPv4 address, as adrsvc_print_ip writes it."""
    buffer = ctypes.create_string_buffer(16)
    lib.adrsvc_print_ip(buffer, int(address))
    return buffer.value.decode()


def flush_c_stdout() -> None:
    """Lets what Python buffered go out before the C calls print, and what
    C's stdio buffered go out after."""
    sys.stdout.flush()
    _native.fflush(None)


# ---- Parse calls: read a reply the caller received ---------------------------------


class _Received(Protocol):
    """What the parse calls need of a received reply (endpoint.Reply)."""

    @property
    def message(self) -> _native.KbxMsg: ...


def parse_if_config(reply: _Received) -> IfConfig | None:
    """The interface configuration in a received 1194 reply, or None (a reply
    too short, allocation failure)."""
    size = host.kbx_payload_size(reply.message)
    block = take(lib.adrsvc_parse_if_config(reply.message), size)
    if not block:
        return None
    reserved, if_index = struct.unpack_from("=II", block)
    return IfConfig(reserved, if_index, block[8:])


def parse_if_inet_addrs(reply: _Received) -> AddressList | None:
    """The address list in a received 1193 reply, or None (a reply too short
    for its count, allocation failure)."""
    pointer = lib.adrsvc_parse_if_inet_addrs(reply.message)
    if not pointer:
        return None
    (count,) = struct.unpack(">I", ctypes.string_at(pointer + 4, 4))
    return address_list(take(pointer, 8 + 28 * count))


def parse_vsan_ip_addresses(reply: _Received) -> VsanAddressList | None:
    """The VSAN list in a received 863 reply, or None (count -1 or below, a
    short reply, allocation failure)."""
    pointer = lib.adrsvc_parse_vsan_ip_addresses(reply.message)
    if not pointer:
        return None
    (count,) = struct.unpack("=i", ctypes.string_at(pointer + 4, 4))
    return vsan_list(take(pointer, 8 + 28 * max(count, 0)))[0]


def parse_mpls_route(reply: _Received) -> tuple[MplsRoute, ...] | None:
    """The MPLS routes in a received 877 reply, or None (count -1 or below, a
    short reply, allocation failure)."""
    pointer = lib.adrsvc_parse_mpls_route(reply.message)
    if not pointer:
        return None
    (count,) = struct.unpack("=i", ctypes.string_at(pointer, 4))
    block = take(pointer, 4 + 16 * count)
    return tuple(MplsRoute(*struct.unpack_from("=I8sI", block, 4 + 16 * i))
                 for i in range(count))


def parse_intf_ip_address(reply: _Received) -> bytes | None:
    """The 12-byte answer of a received 862 reply as received (network
    order), or None (a non-zero result word, a reply shorter than 124
    bytes, allocation failure)."""
    block = take(lib.adrsvc_parse_intf_ip_address(reply.message), 12)
    return block or None


# ---- The host platform's utilities ------------------------------------------------


def set_transport_dir(directory: str | os.PathLike[str]) -> None:
    """The transport directory of the process (the host platform's; endpoints
    and emulators started afterwards use it)."""
    if host.adrsvc_host_set_transport_dir(text(directory)) != 0:
        code = _native.errno()
        raise OSError(code, os.strerror(code), os.fspath(directory))


def transport_dir() -> str:
    """The transport directory of the process."""
    return os.fsdecode(host.adrsvc_host_transport_dir() or b"")


def default_transport_dir() -> tuple[str, bool]:
    """The transport directory used when none is set, and whether the
    environment (ADRSVC_TRANSPORT_DIR) named it rather than the platform's
    default. Needs libadrsvc-host 1.1."""
    call = host.adrsvc_host_default_transport_dir
    if call is None:
        raise NotImplementedError(
            "the loaded libadrsvc-host has no default_transport_dir (node ADRSVC_HOST_1.1)")
    buffer = ctypes.create_string_buffer(4096)
    named = call(buffer, len(buffer))
    if named < 0:
        code = _native.errno()
        raise OSError(code, os.strerror(code))
    return os.fsdecode(buffer.value), named == 1


def probe_transport_dir(directory: str | os.PathLike[str]) -> None:
    """Returns when services answer in directory (it passes the transport's
    trust checks and the address-configuration service's socket takes a
    connection); raises OSError with the errno (ENOENT: no directory or no
    service socket, ECONNREFUSED: a socket left by a service that ended,
    ELOOP, ENOTDIR, EPERM: refused) and the one-line reason as its
    strerror. Sends nothing. Needs libadrsvc-host 1.1."""
    call = host.adrsvc_host_probe_transport_dir
    if call is None:
        raise NotImplementedError(
            "the loaded libadrsvc-host has no probe_transport_dir (node ADRSVC_HOST_1.1)")
    why = ctypes.create_string_buffer(512)
    if call(text(directory), why, len(why)) != 0:
        code = _native.errno()
        raise OSError(code, why.value.decode(errors="replace"), os.fspath(directory))


def set_wait_unit_ms(ms: int) -> None:
    """The unit of the receive wait limit in milliseconds (0: 1000, seconds)."""
    host.adrsvc_host_set_wait_unit_ms(ms)


def if_index_name(if_index: int) -> str:
    """The kernel name of an interface index on the host platform. Raises
    ValueError for an index of no known type."""
    buffer = ctypes.create_string_buffer(64)
    if host.adrsvc_host_if_index_name(if_index, buffer, len(buffer)) < 0:
        raise ValueError(f"0x{if_index:08x}: no interface index of a known type")
    return buffer.value.decode()


def if_index_parse(name: str) -> int:
    """The host platform's index of a kernel name (eth1, vsanN, pcN[.S],
    ipsS-P[.S]). Raises ValueError for a name of no known form."""
    index = c_uint32(0)
    if host.adrsvc_host_if_index_parse(text(name), index) != 0:
        raise ValueError(f"{name!r}: no interface name of a known form")
    return index.value


def if_index_decode(if_index: int) -> HostIfFields:
    """The fields of an interface index. Raises ValueError for an index of
    no known type."""
    fields = _native.HostIfFields()
    if host.adrsvc_host_if_index_decode(if_index, fields) != 0:
        raise ValueError(f"0x{if_index:08x}: no interface index of a known type")
    return HostIfFields(fields.type, fields.vsan, fields.channel, fields.slot, fields.port,
                        fields.sub)
