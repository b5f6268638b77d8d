"""Typed binding of libadrsvc: IP configuration of a switch's interfaces.

Loads libadrsvc.so.1, its host platform libadrsvc-host.so.1 and the services
emulator libadrsvc-emu.so.1 by soname through the dynamic loader (an
installed libadrsvc1, or a build tree on LD_LIBRARY_PATH), and refuses a
library older than the binding at import.

    import ipaddress, adrsvc
    with adrsvc.Emulator() as emu, adrsvc.Endpoint() as ep:
        for e in ep.if_inet_addrs(adrsvc.kifname2ifindex("eth1")):
            print(e.if_index, e.address)
    adrsvc.kernel_ip2ifindex(ipaddress.ip_address("10.1.1.5"))

Addresses go in and come out as ipaddress objects, records are frozen
dataclasses, and a status other than 0 raises AdrsvcError (.status, .name)
or the subclass of its kind. Memory the C calls hand out is freed by the
binding. Blocking calls wait as the C call does (its limit is in each
docstring); the kernel-direct calls, the checks and the name mapping never
wait on the services.
"""

from ._version import __version__
from .calls import (
    check_ip_is_valid,
    check_route_is_valid,
    default_transport_dir,
    dhcpcd_get_info,
    get_default_gw,
    get_dhcp_ip_info,
    get_dhcpcd_pid,
    get_hostname,
    if_index_decode,
    if_index_name,
    if_index_parse,
    ip2ifindex,
    is_dhcpcd_running,
    is_interface_up,
    kernel_default_gw,
    kernel_ip2ifindex,
    kernel_ipv4_info,
    kernel_route_get,
    kifname2ifindex,
    library_nodes,
    parse_if_config,
    parse_if_inet_addrs,
    parse_intf_ip_address,
    parse_mpls_route,
    parse_vsan_ip_addresses,
    print_ip,
    probe_transport_dir,
    set_transport_dir,
    set_wait_unit_ms,
    shell_capture,
    transport_dir,
    validate_ip,
    validate_ip_address,
    validate_nexthop,
    validate_route,
)
from .emulator import Emulator, EmulatorError, Fault, sample_config, set_socket_access
from .endpoint import Endpoint, Reply, vrrp_master_reply
from .errors import (
    AddressNotFoundError,
    AdrsvcError,
    BadReplyError,
    InvalidAddressError,
    InvalidRouteError,
    NoDefaultRouteError,
    NoGatewayError,
    NoMemoryError,
    NoRouteError,
    NoSwitchNameError,
    RejectedError,
    SystemCallError,
    status_meaning,
    status_name,
)
from .kernel_view import (
    AddressFlag,
    AddressState,
    ChangeAction,
    ChangeKind,
    ChangeState,
    KernelChange,
    KernelView,
    LinkState,
)
from .records import (
    IF_INDEX_ALL,
    AddressList,
    ContextResolution,
    DefaultGateway,
    Family,
    HostIfFields,
    IfAddress,
    IfConfig,
    Ipv4Info,
    KernelHop,
    KernelRoute,
    MplsRoute,
    RouteType,
    VrrpMaster,
    VsanAddress,
    VsanAddressList,
)

__all__ = [
    "IF_INDEX_ALL", "AddressFlag", "AddressList", "AddressState", "ChangeAction", "ChangeKind",
    "ChangeState", "KernelChange", "LinkState",
    "AddressNotFoundError", "AdrsvcError", "BadReplyError", "ContextResolution",
    "DefaultGateway", "Emulator", "EmulatorError", "Endpoint", "Family", "Fault",
    "HostIfFields", "IfAddress", "IfConfig", "InvalidAddressError", "InvalidRouteError",
    "Ipv4Info", "KernelView", "MplsRoute", "NoDefaultRouteError", "NoGatewayError",
    "NoMemoryError", "NoSwitchNameError", "RejectedError", "Reply", "SystemCallError",
    "VrrpMaster", "VsanAddress", "VsanAddressList", "__version__", "KernelHop", "KernelRoute",
    "NoRouteError", "RouteType", "kernel_route_get", "check_ip_is_valid",
    "check_route_is_valid", "dhcpcd_get_info", "get_default_gw", "get_dhcp_ip_info",
    "get_dhcpcd_pid", "get_hostname", "if_index_decode", "if_index_name", "if_index_parse",
    "ip2ifindex", "is_dhcpcd_running", "is_interface_up", "kernel_default_gw",
    "kernel_ip2ifindex", "kernel_ipv4_info", "kifname2ifindex", "library_nodes",
    "parse_if_config", "parse_if_inet_addrs", "parse_intf_ip_address", "parse_mpls_route",
    "parse_vsan_ip_addresses", "print_ip", "sample_config", "set_socket_access",
    "default_transport_dir", "probe_transport_dir", "set_transport_dir", "set_wait_unit_ms", "shell_capture", "status_meaning", "status_name",
    "transport_dir", "validate_ip", "validate_ip_address", "validate_nexthop",
    "validate_route", "vrrp_master_reply",
]
