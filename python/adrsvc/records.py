"""The library's records as frozen dataclasses, and the conversion between
ip_addr and the ipaddress objects."""

from __future__ import annotations

import ctypes
import ipaddress
import struct
from itertools import repeat
from dataclasses import FrozenInstanceError, dataclass
from enum import IntEnum
from typing import Any, Callable, Iterator, Union, cast, overload

from . import _native

IPAddress = Union[ipaddress.IPv4Address, ipaddress.IPv6Address]
IPInterface = Union[ipaddress.IPv4Interface, ipaddress.IPv6Interface]

# ADRSVC_IF_INDEX_ALL: asks the address-configuration service about every
# interface.
IF_INDEX_ALL = 0xFFFFFFFF


class Family(IntEnum):
    """The family word of an ip_addr (ADRSVC_AF_IPV4, ADRSVC_AF_IPV6)."""

    IPV4 = 1
    IPV6 = 2


# An ip_addr: the family native, then the address bytes in network order.
# The family word is packed big-endian as the number whose big-endian bytes
# are the native word, so that one big-endian pack writes the whole record
# from the address's number.
_IPV4_ADDR = struct.Struct(">II12x")
_IPV6_ADDR = struct.Struct(">IQQ")
_IPV4_WORD = int.from_bytes(struct.pack("=I", 1), "big")
_IPV6_WORD = int.from_bytes(struct.pack("=I", 2), "big")
_NO_ADDRESS = bytes(_IPV6_ADDR.size)
_V4, _V6 = ipaddress.IPv4Address, ipaddress.IPv6Address


def to_ip_addr(address: IPAddress | None) -> bytes:
    """The bytes of the ip_addr record of an address, as the calls that only
    read one take it; None gives the record for no address (inet_addr_null:
    all zero)."""
    # _ip, the address's number, is what int() returns, without the call
    # into Python code: this runs on every call that takes an address.
    if type(address) is _V4:
        return _IPV4_ADDR.pack(_IPV4_WORD, address._ip)  # type: ignore[attr-defined]
    if address is None:
        return _NO_ADDRESS
    number = int(address)
    if isinstance(address, _V4):
        return _IPV4_ADDR.pack(_IPV4_WORD, number)
    return _IPV6_ADDR.pack(_IPV6_WORD, number >> 64, number & 0xFFFFFFFFFFFFFFFF)


def from_ip_addr_bytes(family: int, raw: bytes) -> IPAddress | None:
    """The address of an ip_addr's family word and 16 bytes; None for a
    family other than 1 and 2."""
    if family == Family.IPV4:
        return ipaddress.IPv4Address(raw[:4])
    if family == Family.IPV6:
        return ipaddress.IPv6Address(raw[:16])
    return None


def from_ip_addr(record: _native.IpAddr) -> IPAddress | None:
    return from_ip_addr_bytes(record.family, bytes(record.addr))


def interface_of(address: IPAddress | None, prefix_len: int) -> IPInterface | None:
    """address/prefix_len, or None when either does not make one."""
    if address is None or not 0 <= prefix_len <= address.max_prefixlen:
        return None
    # From the number: ipaddress takes an address object through its text.
    if address.version == 4:
        return ipaddress.IPv4Interface((int(address), prefix_len))
    return ipaddress.IPv6Interface((int(address), prefix_len))


def in_addr(address: _native.InAddr) -> ipaddress.IPv4Address:
    return ipaddress.IPv4Address(bytes(address.s_addr))


def take(pointer: int | None, size: int) -> bytes:
    """The size bytes of a block a C call handed out, which is then freed."""
    try:
        return ctypes.string_at(pointer, size) if pointer else b""
    finally:
        if pointer:
            _native.free(pointer)


# An entry as the list hands it out: ifindex converted, family native, the
# address bytes, prefix_len big-endian. A record holds the index and the
# other 24 bytes as received (_IF_ADDR_ENTRY).
_IF_ADDR = struct.Struct("=II16s4s")
_IF_ADDR_ENTRY = struct.Struct("=I24s")
_FAMILY_RAW = struct.Struct("=I16s")
_PREFIX_LEN = struct.Struct(">I")


class IfAddress(tuple[int, bytes]):
    """One entry of an interface address list (adrsvc_if_addr): the interface
    (converted), the address record's family and 16 bytes as received, and
    the prefix length (converted from big-endian). address is the ipaddress
    form, made when asked for; None when the family or the prefix length
    make no address.

    Frozen, and slotted: a tuple of the interface and the entry's other 24
    bytes as the list holds them, so that a list is made in one pass of the
    C unpacker with no Python code per entry; the other fields are read from
    those bytes when asked for. Equal only to an IfAddress of the same
    fields."""

    __slots__ = ()

    def __new__(cls, if_index: int, family: int, raw: bytes, prefix_len: int) -> IfAddress:
        if len(raw) != 16:
            raise ValueError(f"raw is {len(raw)} bytes: an address record holds 16")
        fields = _IF_ADDR.pack(if_index, family, raw, prefix_len.to_bytes(4, "big"))
        return tuple.__new__(cls, _IF_ADDR_ENTRY.unpack(fields))

    @property
    def if_index(self) -> int:
        return self[0]

    @property
    def family(self) -> int:
        family: int = _FAMILY_RAW.unpack_from(self[1])[0]
        return family

    @property
    def raw(self) -> bytes:
        return self[1][4:20]

    @property
    def prefix_len(self) -> int:
        prefix_len: int = _PREFIX_LEN.unpack_from(self[1], 20)[0]
        return prefix_len

    @property
    def address(self) -> IPInterface | None:
        return interface_of(from_ip_addr_bytes(*_FAMILY_RAW.unpack_from(self[1])),
                            self.prefix_len)

    def __setattr__(self, name: str, value: object) -> None:
        raise FrozenInstanceError(f"cannot assign to field {name!r}")

    def __delattr__(self, name: str) -> None:
        raise FrozenInstanceError(f"cannot delete field {name!r}")

    def __eq__(self, other: object) -> bool:
        return type(other) is IfAddress and tuple.__eq__(self, other)

    def __ne__(self, other: object) -> bool:
        return not self == other

    def __hash__(self) -> int:
        return tuple.__hash__(self)

    def __getnewargs__(self) -> tuple[int, int, bytes, int]:
        return (self[0], self.family, self.raw, self.prefix_len)

    def __repr__(self) -> str:
        return (f"IfAddress(if_index={self.if_index!r}, family={self.family!r}, "
                f"raw={self.raw!r}, prefix_len={self.prefix_len!r})")


# tuple.__new__(IfAddress, entry) makes an IfAddress of an unpacked entry
# without a call into Python code.
_new_record = cast(Callable[[type[IfAddress], tuple[Any, ...]], IfAddress], tuple.__new__)


@dataclass(frozen=True)
class AddressList:
    """An interface address list (adrsvc_if_addr_list): the reserved word as
    received and the entries. Iterates over the entries."""

    reserved: int
    entries: tuple[IfAddress, ...]

    def __iter__(self) -> Iterator[IfAddress]:
        return iter(self.entries)

    def __len__(self) -> int:
        return len(self.entries)

    @overload
    def __getitem__(self, index: int) -> IfAddress: ...
    @overload
    def __getitem__(self, index: slice) -> tuple[IfAddress, ...]: ...
    def __getitem__(self, index: int | slice) -> IfAddress | tuple[IfAddress, ...]:
        return self.entries[index]


def address_list(block: bytes) -> AddressList:
    """Reads a list as adrsvc_get_if_inet_addrs hands it out: ifindex
    converted, family native, count and prefix_len big-endian."""
    (reserved,) = struct.unpack_from("=I", block)
    (count,) = struct.unpack_from(">I", block, 4)
    entries = _IF_ADDR_ENTRY.iter_unpack(memoryview(block)[8:8 + 28 * count])
    return AddressList(reserved, tuple(map(_new_record, repeat(IfAddress, count), entries)))


@dataclass(frozen=True)
class IfConfig:
    """An interface configuration reply (adrsvc_if_config): the reserved word
    as received, the interface (converted) and the service's configuration
    data as received. data is None from the blocking call, which hands out
    no length; the send/parse pair gives it."""

    reserved: int
    if_index: int
    data: bytes | None


@dataclass(frozen=True)
class VsanAddress:
    """One entry of a VSAN address list: the interface (converted) and the
    service's 24 bytes as received. address reads them as an ip_addr and a
    big-endian prefix length, when they make one."""

    if_index: int
    data: bytes

    @property
    def address(self) -> IPInterface | None:
        family, raw = struct.unpack_from("=I16s", self.data)
        (prefix_len,) = struct.unpack_from(">I", self.data, 20)
        return interface_of(from_ip_addr_bytes(family, raw), prefix_len)


@dataclass(frozen=True)
class VsanAddressList:
    """A VSAN address list: the reserved word as received, count converted
    (a negative count other than -1 comes with no entries), the entries."""

    reserved: int
    count: int
    entries: tuple[VsanAddress, ...]

    def __iter__(self) -> Iterator[VsanAddress]:
        return iter(self.entries)

    def __len__(self) -> int:
        return len(self.entries)


def vsan_list(block: bytes, offset: int = 0) -> tuple[VsanAddressList, int]:
    """The VSAN list at offset of a converted block, and its size in bytes."""
    reserved, count = struct.unpack_from("=Ii", block, offset)
    entries = tuple(
        VsanAddress(*struct.unpack_from("=I24s", block, offset + 8 + 28 * i))
        for i in range(max(count, 0))
    )
    return VsanAddressList(reserved, count, entries), 8 + 28 * max(count, 0)


@dataclass(frozen=True)
class VrrpMaster:
    """Whether this switch is VRRP master for the address, and the interface
    the service reports for it (host form)."""

    is_master: bool
    if_index: int


@dataclass(frozen=True)
class ContextResolution:
    """A resolved context identifier's two numbers (host order)."""

    first: int
    second: int


@dataclass(frozen=True)
class MplsRoute:
    """One MPLS route entry: the interface and value converted, data as
    received."""

    if_index: int
    data: bytes
    value: int


@dataclass(frozen=True)
class DefaultGateway:
    """A default route's gateway (an IPv4 route may name an IPv6 next hop) and
    its outgoing interface (0 when that device has no switch name or the
    route names none)."""

    gateway: IPAddress | None
    if_index: int


@dataclass(frozen=True)
class KernelHop:
    """One next hop of a route: its gateway (None: straight out of the
    interface), its kernel device (name, "" when unknown; kernel_index, 0:
    none), the switch interface (if_index, 0 when the name is no switch
    interface's) and its weight in a multipath route."""

    gateway: IPAddress | None
    name: str
    if_index: int
    kernel_index: int
    weight: int


class RouteType(IntEnum):
    """ADRSVC_KERNEL_ROUTE_*: the kernel's own route types."""

    UNICAST = 1
    LOCAL = 2
    BLACKHOLE = 6
    UNREACHABLE = 7
    PROHIBIT = 8
    THROW = 9


@dataclass(frozen=True)
class KernelRoute:
    """The route the kernel takes for a destination in its main table: its
    prefix, type (a RouteType, or an int of another kernel type), table,
    protocol, scope, metric, preferred source (None: none), nexthop object
    (0: none), how many live hops it has (hop_count) and the first
    ADRSVC_KERNEL_ROUTE_HOPS of them, sorted by kernel index and gateway."""

    destination: IPInterface
    type: RouteType | int
    table: int
    protocol: int
    scope: int
    metric: int
    prefsrc: IPAddress | None
    nexthop_id: int
    hop_count: int
    hops: tuple[KernelHop, ...]


def kernel_route(record: _native.KernelRoute) -> KernelRoute:
    """The record of adrsvc_kernel_route_get and adrsvc_kernel_view_route_get."""
    destination = from_ip_addr(record.destination)
    assert destination is not None  # the library writes IPv4 or IPv6
    hops = tuple(
        KernelHop(from_ip_addr(hop.gateway), hop.name.decode(errors="replace"), hop.index,
                  hop.kernel_index, hop.weight)
        for hop in record.hops[:min(record.hop_count, _native.KERNEL_ROUTE_HOPS)])
    try:
        kind: RouteType | int = RouteType(record.type)
    except ValueError:
        kind = record.type
    return KernelRoute(ipaddress.ip_interface((destination, record.prefix_len)), kind,
                       record.table, record.protocol, record.scope, record.metric,
                       from_ip_addr(record.prefsrc), record.nexthop_id, record.hop_count, hops)


@dataclass(frozen=True)
class Ipv4Info:
    """A device's or alias label's IPv4 address, broadcast address (0.0.0.0
    for none) and netmask."""

    address: ipaddress.IPv4Address
    broadcast: ipaddress.IPv4Address
    netmask: ipaddress.IPv4Address


@dataclass(frozen=True)
class HostIfFields:
    """The fields of an interface index on the host platform (type 1 the
    management port, 2 VSAN, 3 port channel, 4 Ethernet)."""

    type: int
    vsan: int
    channel: int
    slot: int
    port: int
    sub: int
