"""The three shared libraries, loaded by soname, and the C prototype of every
call the binding makes.

Each bound call is listed once with the symbol version node it is exported
under; loading checks every required call at its node (dlvsym), so a library
older than the binding is refused at import rather than failing later.
Calls of a newer node are bound when the loaded library has them and are
None otherwise. Pointer arguments are declared POINTER(T): ctypes then
passes a T instance by reference itself, cheaper than byref() per call.
"""

from __future__ import annotations

import ctypes
from ctypes import (
    POINTER,
    Structure,
    c_char_p,
    c_int,
    c_int32,
    c_long,
    c_size_t,
    c_uint,
    c_uint8,
    c_uint32,
    c_uint64,
    c_void_p,
)
from typing import TYPE_CHECKING, Any

LIBADRSVC = "libadrsvc.so.1"
LIBADRSVC_HOST = "libadrsvc-host.so.1"
LIBADRSVC_EMU = "libadrsvc-emu.so.1"


class IpAddr(Structure):
    """ip_addr: family (native u32: 1 IPv4, 2 IPv6), 16 address bytes in
    network order."""

    _fields_ = [("family", c_uint32), ("addr", c_uint8 * 16)]


class InAddr(Structure):
    """struct in_addr: 4 bytes in network order."""

    _fields_ = [("s_addr", c_uint8 * 4)]


class KbxAddr(Structure):
    _fields_ = [("node", c_uint32), ("sap", c_uint32)]


class KbxMsg(Structure):
    _fields_ = [("opaque", c_uint64 * 2)]


class KbxRecvOpts(Structure):
    _fields_ = [("word", c_uint32 * 10)]


class KernelChange(Structure):
    """adrsvc_kernel_change: one change the kernel view tells."""

    _fields_ = [
        ("kind", c_uint32),
        ("action", c_uint32),
        ("name", ctypes.c_char * 16),
        ("index", c_uint32),
        ("kernel_index", c_uint32),
        ("address", IpAddr),
        ("prefix_len", c_uint32),
        ("gateway", IpAddr),
        ("table", c_uint32),
        ("metric", c_uint32),
        # since 1.3
        ("before_known", c_uint32),
        ("address_flags", c_uint32),
        ("address_flags_before", c_uint32),
        ("valid_lifetime", c_uint32),
        ("preferred_lifetime", c_uint32),
        ("link_flags", c_uint32),
        ("link_flags_before", c_uint32),
        ("operstate", c_uint32),
        ("operstate_before", c_uint32),
        ("carrier", c_uint32),
        ("carrier_before", c_uint32),
        ("mtu", c_uint32),
        ("mtu_before", c_uint32),
        ("master", c_uint32),
        ("master_before", c_uint32),
    ]


class KernelAddressState(Structure):
    """adrsvc_kernel_address_state: an address of one device as the view
    holds it."""

    _fields_ = [
        ("name", ctypes.c_char * 16),
        ("index", c_uint32),
        ("kernel_index", c_uint32),
        ("prefix_len", c_uint32),
        ("flags", c_uint32),
        ("scope", c_uint32),
        ("valid_lifetime", c_uint32),
        ("preferred_lifetime", c_uint32),
    ]


class KernelViewAddress(Structure):
    """adrsvc_kernel_view_address: an address the view holds and its state."""

    _fields_ = [("address", IpAddr), ("state", KernelAddressState)]


class KernelLinkState(Structure):
    """adrsvc_kernel_link_state: a device as the view holds it."""

    _fields_ = [
        ("name", ctypes.c_char * 16),
        ("index", c_uint32),
        ("kernel_index", c_uint32),
        ("flags", c_uint32),
        ("operstate", c_uint32),
        ("carrier", c_uint32),
        ("mtu", c_uint32),
        ("master", c_uint32),
    ]


class KernelHop(Structure):
    """adrsvc_kernel_hop: one next hop of a route."""

    _fields_ = [
        ("gateway", IpAddr),
        ("name", ctypes.c_char * 16),
        ("index", c_uint32),
        ("kernel_index", c_uint32),
        ("weight", c_uint32),
    ]


KERNEL_ROUTE_HOPS = 16  # ADRSVC_KERNEL_ROUTE_HOPS


class KernelRoute(Structure):
    """adrsvc_kernel_route: a route as it stands in the main table."""

    _fields_ = [
        ("destination", IpAddr),
        ("prefix_len", c_uint32),
        ("type", c_uint32),
        ("table", c_uint32),
        ("protocol", c_uint32),
        ("scope", c_uint32),
        ("metric", c_uint32),
        ("prefsrc", IpAddr),
        ("nexthop_id", c_uint32),
        ("hop_count", c_uint32),
        ("hops", KernelHop * KERNEL_ROUTE_HOPS),
    ]


# adrsvc_kernel_view_callback: (context, const adrsvc_kernel_change *)
KernelViewCallback = ctypes.CFUNCTYPE(None, c_void_p, ctypes.POINTER(KernelChange))


class HostIfFields(Structure):
    _fields_ = [
        ("type", c_uint32),
        ("vsan", c_int32),
        ("channel", c_uint32),
        ("slot", c_uint32),
        ("port", c_uint32),
        ("sub", c_uint32),
    ]


u32 = c_uint32
P = POINTER
_ip = P(IpAddr)
# An ip_addr the call only reads, passed as the 20 bytes of the record
# (records.to_ip_addr): no ctypes record to make for each call.
_ip_in = c_char_p
_msg = P(KbxMsg)
_out = P(c_void_p)
_in = P(InAddr)

# name, version node, result type, argument types
Prototype = tuple[str, str, Any, list[Any]]

ADRSVC_CALLS: tuple[Prototype, ...] = (
    ("adrsvclib_send_receive", "ADRSVC_1.0", u32,
     [u32, u32, KbxAddr, c_void_p, u32, _out, P(u32), u32]),
    ("adrsvc_get_if_config", "ADRSVC_1.0", u32, [u32, u32, _out]),
    ("adrsvc_get_if_inet_addrs", "ADRSVC_1.0", u32, [u32, u32, _out]),
    ("adrsvc_send_if_config_req", "ADRSVC_1.0", c_int, [u32, u32, _msg]),
    ("adrsvc_send_if_inet_addrs_req", "ADRSVC_1.0", c_int, [u32, u32, _msg]),
    ("adrsvc_parse_if_config", "ADRSVC_1.0", c_void_p, [_msg]),
    ("adrsvc_parse_if_inet_addrs", "ADRSVC_1.0", c_void_p, [_msg]),
    ("adrsvc_get_vsan_ip_addresses", "ADRSVC_1.0", c_void_p, [u32, u32]),
    ("adrsvc_get_all_vsan_ip_addresses", "ADRSVC_1.0", c_void_p, [u32]),
    ("adrsvc_send_vsan_ip_addresses_req", "ADRSVC_1.0", c_int, [u32, u32, _msg]),
    ("adrsvc_parse_vsan_ip_addresses", "ADRSVC_1.0", c_void_p, [_msg]),
    ("adrsvc_local_vrrp_master", "ADRSVC_1.0", u32, [u32, _ip_in, P(u32), P(u32)]),
    ("adrsvc_send_local_vrrp_master", "ADRSVC_1.0", c_int, [u32, _ip_in, _msg]),
    ("adrsvc_resolve_context", "ADRSVC_1.0", u32, [u32, c_char_p, P(u32), P(u32), P(u32)]),
    ("adrsvc_send_mpls_route_req", "ADRSVC_1.0", c_int, [u32, u32, _msg]),
    ("adrsvc_parse_mpls_route", "ADRSVC_1.0", c_void_p, [_msg]),
    ("adrsvc_send_intf_ip_address_req", "ADRSVC_1.0", c_int, [u32, u32, _msg]),
    ("adrsvc_parse_intf_ip_address", "ADRSVC_1.0", c_void_p, [_msg]),
    ("adrsvc_get_intf_ip_address", "ADRSVC_1.0", c_int, [u32, u32, P(u32)]),
    ("adrsvc_validate_ip_address", "ADRSVC_1.0", c_int, [_ip_in]),
    ("adrsvc_check_ip_is_valid", "ADRSVC_1.0", u32, [u32, u32, P(c_int)]),
    ("adrsvc_validate_ip", "ADRSVC_1.0", u32, [_ip_in, u32, P(c_int)]),
    ("adrsvc_check_route_is_valid", "ADRSVC_1.0", u32, [u32, u32]),
    ("adrsvc_validate_nexthop", "ADRSVC_1.0", c_int, [_ip_in]),
    ("adrsvc_validate_route", "ADRSVC_1.0", u32, [_ip_in, u32, _ip_in, u32]),
    ("adrsvc_kifname2ifindex", "ADRSVC_1.0", c_int, [c_char_p, P(u32)]),
    ("popen_workaround", "ADRSVC_1.0", c_void_p, [c_char_p, c_char_p]),
    ("pclose_workaround", "ADRSVC_1.0", c_int, [c_void_p]),
    ("adrsvc_get_default_gw", "ADRSVC_1.0", c_int, [_in]),
    ("adrsvc_inet2ifindex", "ADRSVC_1.0", u32, [u32, _ip_in, P(u32)]),
    ("adrsvc_ip2ifindex", "ADRSVC_1.0", c_int, [_ip_in, P(u32)]),
    ("is_interface_up", "ADRSVC_1.0", c_int, [u32]),
    ("adrsvc_get_hostname", "ADRSVC_1.0", u32, [c_char_p, c_size_t]),
    ("adrsvc_get_dhcp_ip_info", "ADRSVC_1.0", c_void_p, [c_char_p, c_char_p, c_char_p]),
    ("dhcpcd_get_info", "ADRSVC_1.0", None, [c_char_p, c_char_p, c_char_p]),
    ("getDhcpcdPid", "ADRSVC_1.0", c_int, []),
    ("isDhcpcdRunning", "ADRSVC_1.0", c_int, []),
    ("adrsvc_print_ip", "ADRSVC_1.0", c_int, [c_char_p, u32]),
    ("adrsvc_sprint_ip_info_brief", "ADRSVC_1.0", u32, [u32, c_char_p, c_char_p, u32]),
    ("adrsvc_print_ip_info_detail", "ADRSVC_1.0", u32, [u32, u32]),
    ("adrsvc_kernel_ip2ifindex", "ADRSVC_1.1", u32, [_ip_in, P(u32)]),
    ("adrsvc_kernel_default_gw", "ADRSVC_1.1", u32, [u32, _ip, P(u32)]),
    ("adrsvc_kernel_ipv4_info", "ADRSVC_1.1", u32, [c_char_p, _in, _in, _in]),
    ("adrsvc_ifindex_vrrp_status_len", "ADRSVC_1.1", u32, [u32, u32, _out, P(u32)]),
    ("adrsvc_vrid_ifindex_vr_status_len", "ADRSVC_1.1", u32,
     [u32, u32, c_uint8, _out, P(u32)]),
    # The live kernel view; the view is an opaque pointer.
    ("adrsvc_kernel_view_open", "ADRSVC_1.2", u32, [_out]),
    ("adrsvc_kernel_view_open_netns", "ADRSVC_1.2", u32, [c_char_p, _out]),
    ("adrsvc_kernel_view_set_callback", "ADRSVC_1.2", None,
     [c_void_p, KernelViewCallback, c_void_p]),
    ("adrsvc_kernel_view_reload", "ADRSVC_1.2", u32, [c_void_p]),
    ("adrsvc_kernel_view_reloads", "ADRSVC_1.2", c_uint64, [c_void_p]),
    ("adrsvc_kernel_view_memory", "ADRSVC_1.2", c_size_t, [c_void_p]),
    ("adrsvc_kernel_view_close", "ADRSVC_1.2", None, [c_void_p]),
    ("adrsvc_kernel_view_fd", "ADRSVC_1.2", c_int, [c_void_p]),
    ("adrsvc_kernel_view_process", "ADRSVC_1.2", u32, [c_void_p]),
    ("adrsvc_kernel_view_ip2ifindex", "ADRSVC_1.2", u32, [c_void_p, _ip_in, P(u32)]),
    ("adrsvc_kernel_view_default_gw", "ADRSVC_1.2", u32, [c_void_p, u32, _ip, P(u32)]),
    ("adrsvc_kernel_view_ipv4_info", "ADRSVC_1.2", u32, [c_void_p, c_char_p, _in, _in, _in]),
    ("adrsvc_kernel_view_address_state", "ADRSVC_1.3", u32,
     [c_void_p, _ip_in, u32, P(KernelAddressState)]),
    ("adrsvc_kernel_view_link_state", "ADRSVC_1.3", u32, [c_void_p, u32, P(KernelLinkState)]),
    ("adrsvc_kernel_view_default_dev", "ADRSVC_1.3", u32, [c_void_p, u32, P(u32)]),
    ("adrsvc_kernel_view_addresses", "ADRSVC_1.3", u32,
     [c_void_p, P(P(KernelViewAddress)), P(ctypes.c_size_t)]),
    # Routes of the main table.
    ("adrsvc_kernel_route_get", "ADRSVC_1.3", u32, [_ip_in, P(KernelRoute)]),
    ("adrsvc_kernel_view_open_flags", "ADRSVC_1.3", u32, [_out, u32]),
    ("adrsvc_kernel_view_open_netns_flags", "ADRSVC_1.3", u32, [c_char_p, u32, _out]),
    ("adrsvc_kernel_view_route_get", "ADRSVC_1.3", u32, [c_void_p, _ip_in, P(KernelRoute)]),
)

# Exports of libadrsvc the binding leaves alone, each with its reason.
NOT_BOUND: dict[str, str] = {
    "adrsvc_ifindex_vrrp_status":
        "hands out a reply copy without its length; Endpoint.vrrp_status calls "
        "adrsvc_ifindex_vrrp_status_len, the same query with the length",
    "adrsvc_vrid_ifindex_vr_status":
        "hands out a reply copy without its length; Endpoint.vrrp_status calls "
        "adrsvc_vrid_ifindex_vr_status_len, the same query with the length",
    "adrsvc_search_ip": "looks at nothing and always answers not found",
    "adrsvc_sprint_ip_brief_cell":
        "the front end's table cell of an address; Python formats the ipaddress values of "
        "the records itself",
}

HOST_CALLS: tuple[Prototype, ...] = (
    ("kbx_rr_token_get", "ADRSVC_HOST_1.0", u32, [_msg]),
    ("kbx_drop", "ADRSVC_HOST_1.0", c_int, [u32, _msg]),
    ("kbx_recv", "ADRSVC_HOST_1.0", c_int, [u32, _msg, P(KbxRecvOpts)]),
    ("kbx_is_reject", "ADRSVC_HOST_1.0", c_int, [_msg]),
    ("kbx_payload_size", "ADRSVC_HOST_1.0", u32, [_msg]),
    ("kbx_payload_get", "ADRSVC_HOST_1.0", c_void_p, [_msg]),
    ("ntoh_if_index", "ADRSVC_HOST_1.0", u32, [u32]),
    ("adrsvc_host_open", "ADRSVC_HOST_1.0", c_int, [P(u32)]),
    ("adrsvc_host_close", "ADRSVC_HOST_1.0", c_int, [u32]),
    ("adrsvc_host_set_transport_dir", "ADRSVC_HOST_1.0", c_int, [c_char_p]),
    ("adrsvc_host_transport_dir", "ADRSVC_HOST_1.0", c_char_p, []),
    ("adrsvc_host_set_wait_unit_ms", "ADRSVC_HOST_1.0", None, [c_uint]),
    ("adrsvc_host_if_index_name", "ADRSVC_HOST_1.0", c_int, [u32, c_char_p, c_size_t]),
    ("adrsvc_host_if_index_parse", "ADRSVC_HOST_1.0", c_int, [c_char_p, P(u32)]),
    ("adrsvc_host_if_index_decode", "ADRSVC_HOST_1.0", c_int, [u32, P(HostIfFields)]),
    ("adrsvc_host_set_wait_cap_ms", "ADRSVC_HOST_1.1", c_int, [u32, c_uint]),
    ("adrsvc_host_default_transport_dir", "ADRSVC_HOST_1.1", c_int, [c_char_p, c_size_t]),
    ("adrsvc_host_probe_transport_dir", "ADRSVC_HOST_1.1", c_int, [c_char_p, c_char_p, c_size_t]),
)

_emu = c_void_p
_err = [c_char_p, c_size_t]
EMU_CALLS: tuple[Prototype, ...] = (
    ("adrsvc_emu_start", "ADRSVC_EMU_1.0", _emu, [c_char_p, *_err]),
    ("adrsvc_emu_start_json", "ADRSVC_EMU_1.0", _emu, [c_char_p, *_err]),
    ("adrsvc_emu_set_socket_access", "ADRSVC_EMU_1.0", c_int, [c_uint, c_long]),
    ("adrsvc_emu_stop", "ADRSVC_EMU_1.0", None, [_emu]),
    ("adrsvc_emu_reload", "ADRSVC_EMU_1.0", c_int, [_emu, c_char_p, *_err]),
    ("adrsvc_emu_set_trace", "ADRSVC_EMU_1.0", None, [_emu, c_int]),
    ("adrsvc_emu_sample_config", "ADRSVC_EMU_1.0", c_char_p, []),
    ("adrsvc_emu_set_fault", "ADRSVC_EMU_1.0", c_int, [_emu, u32, c_int, u32]),
    ("adrsvc_emu_use_manual_clock", "ADRSVC_EMU_1.1", c_int, [_emu]),
    ("adrsvc_emu_advance", "ADRSVC_EMU_1.1", c_int, [_emu, u32]),
    ("adrsvc_emu_now_ms", "ADRSVC_EMU_1.1", c_uint64, [_emu]),
    ("adrsvc_emu_set_record", "ADRSVC_EMU_1.1", None, [_emu, c_int]),
    ("adrsvc_emu_start_replay", "ADRSVC_EMU_1.1", _emu, [c_char_p, *_err]),
    ("adrsvc_emu_status", "ADRSVC_EMU_1.2", c_int, [_emu, c_char_p, c_size_t]),
)

# The nodes a library must have for the binding to load it; later ones are
# optional.
REQUIRED_NODES = frozenset({"ADRSVC_1.0", "ADRSVC_1.1", "ADRSVC_HOST_1.0", "ADRSVC_EMU_1.0"})

_libc = ctypes.CDLL("libc.so.6", use_errno=True)
_libc.dlvsym.restype = c_void_p
_libc.dlvsym.argtypes = [c_void_p, c_char_p, c_char_p]
# The process's free, the one that matches the malloc the libraries call (a
# preloaded allocator or sanitizer replaces libc's own).
free = ctypes.CDLL(None).free
free.restype = None
free.argtypes = [c_void_p]
fflush = _libc.fflush
fflush.restype = c_int
fflush.argtypes = [c_void_p]
fread = _libc.fread
fread.restype = c_size_t
fread.argtypes = [c_void_p, c_size_t, c_size_t, c_void_p]


_INTEGERS = (c_uint8, c_int32, c_uint32, c_int, c_uint, c_long, c_uint64, c_size_t)


def _range_checked(name: str, function: Any, argtypes: list[Any]) -> Any:
    """function, raising OverflowError for a Python int outside the range of
    its integer argument, which ctypes would pass cut to its bits (-1 as
    0xFFFFFFFF)."""
    ranges = []
    for place, ctype in enumerate(argtypes):
        if ctype in _INTEGERS:
            bits = 8 * ctypes.sizeof(ctype)
            signed = ctype(-1).value == -1
            ranges.append((place, -(1 << (bits - 1)) if signed else 0,
                           (1 << (bits - 1 if signed else bits)) - 1))
    if not ranges:
        return function

    def checked(*args: Any) -> Any:
        for place, low, high in ranges:
            value = args[place] if place < len(args) else None
            if isinstance(value, int) and not low <= value <= high:
                raise OverflowError(
                    f"{name}: argument {place + 1} is {value}, out of range ({low} to {high})")
        return function(*args)

    checked.__name__ = name
    return checked


class Library:
    """One loaded library: its calls as attributes, None where the loaded
    library lacks an optional node."""

    def __init__(self, soname: str, calls: tuple[Prototype, ...], mode: int) -> None:
        try:
            self.dll = ctypes.CDLL(soname, mode=mode, use_errno=True)
        except OSError as error:
            raise ImportError(
                f"adrsvc: cannot load {soname} ({error}); install libadrsvc1, or put the "
                "build tree's libraries on LD_LIBRARY_PATH"
            ) from error
        self.soname = soname
        self.nodes: set[str] = set()
        missing: set[str] = set()
        for name, node, restype, argtypes in calls:
            if _libc.dlvsym(self.dll._handle, name.encode(), node.encode()) is None:
                missing.add(node)
                setattr(self, name, None)
                continue
            function = getattr(self.dll, name)
            function.restype = restype
            function.argtypes = argtypes
            setattr(self, name, _range_checked(name, function, argtypes))
            self.nodes.add(node)
        self.nodes -= missing
        lacking = sorted(missing & REQUIRED_NODES)
        if lacking:
            raise ImportError(
                f"adrsvc: {soname} is older than this binding: it lacks the calls of "
                f"{', '.join(lacking)}"
            )

    if TYPE_CHECKING:
        # For the type checker only: the calls are set per instance. At run
        # time a __getattr__ would slow every attribute lookup on the
        # library, so every call.
        def __getattr__(self, name: str) -> Any: ...


# The host platform first and global: libadrsvc leaves the platform's calls
# undefined and binds them to whatever platform library is loaded.
host = Library(LIBADRSVC_HOST, HOST_CALLS, ctypes.RTLD_GLOBAL)
lib = Library(LIBADRSVC, ADRSVC_CALLS, ctypes.RTLD_GLOBAL)
emu = Library(LIBADRSVC_EMU, EMU_CALLS, ctypes.RTLD_GLOBAL)


def errno() -> int:
    """The errno the last call of a loaded library left."""
    return ctypes.get_errno()
