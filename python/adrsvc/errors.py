"""Status codes of libadrsvc and the exceptions that carry them.

A status is a u32; 0 is success. Failures carry 0x022 in bits 16-27; bits
28-31 hold 8 for a failed system or transport call (errno in bits 0-11), 4
for a refusal by the service or a check, 0 for the resource failure.
"""

from __future__ import annotations

import os
from typing import Final

OK: Final = 0
ERR_SYSTEM: Final = 0x80220000
ERR_NO_MEMORY: Final = 0x00220001
ERR_ADDR_NOT_FOUND: Final = 0x40220007
ERR_INVALID_ADDR: Final = 0x4022000A
ERR_INVALID_FAMILY: Final = 0x4022000B
ERR_INVALID_MASK: Final = 0x40220017
ERR_INVALID_ROUTE: Final = 0x40220018
ERR_ROUTE_MASK: Final = 0x40220019
ERR_REJECTED: Final = 0x4022001C
ERR_PREFIX: Final = 0x40220021
ERR_NEXTHOP_NEEDS_IF: Final = 0x40220028
ERR_INVALID_NEXTHOP: Final = 0x40220029
ERR_BAD_REPLY: Final = 0x4022002A
ERR_NO_SWITCH_NAME: Final = 0x4022002B
ERR_NO_DEFAULT_ROUTE: Final = 0x4022002C
ERR_NO_GATEWAY: Final = 0x4022002D
ERR_NO_ROUTE: Final = 0x4022002E

# Every failure status: value, name, meaning (the header's ADRSVC_STATUS_LIST).
STATUSES: Final[tuple[tuple[int, str, str], ...]] = (
    (ERR_SYSTEM, "ADRSVC_ERR_SYSTEM", "a system or transport call failed"),
    (ERR_NO_MEMORY, "ADRSVC_ERR_NO_MEMORY", "allocating the reply copy failed"),
    (ERR_ADDR_NOT_FOUND, "ADRSVC_ERR_ADDR_NOT_FOUND", "no interface holds the address"),
    (ERR_INVALID_ADDR, "ADRSVC_ERR_INVALID_ADDR", "the address may not be used here"),
    (ERR_INVALID_FAMILY, "ADRSVC_ERR_INVALID_FAMILY",
     "the address family is neither IPv4 nor IPv6"),
    (ERR_INVALID_MASK, "ADRSVC_ERR_INVALID_MASK",
     "the prefix length or mask does not fit the address"),
    (ERR_INVALID_ROUTE, "ADRSVC_ERR_INVALID_ROUTE",
     "the route's destination and prefix do not agree, or the destination may not be routed"),
    (ERR_ROUTE_MASK, "ADRSVC_ERR_ROUTE_MASK",
     "the IPv4 destination has bits outside the mask, or the mask is not contiguous"),
    (ERR_REJECTED, "ADRSVC_ERR_REJECTED", "the service rejected the request"),
    (ERR_PREFIX, "ADRSVC_ERR_PREFIX", "forming the mask or prefix of an IPv6 destination failed"),
    (ERR_NEXTHOP_NEEDS_IF, "ADRSVC_ERR_NEXTHOP_NEEDS_IF",
     "an IPv6 link-local next hop without an interface"),
    (ERR_INVALID_NEXTHOP, "ADRSVC_ERR_INVALID_NEXTHOP", "the next hop is not a usable address"),
    (ERR_BAD_REPLY, "ADRSVC_ERR_BAD_REPLY", "the service's reply is malformed"),
    (ERR_NO_SWITCH_NAME, "ADRSVC_ERR_NO_SWITCH_NAME",
     "the address is held by a device of no switch name"),
    (ERR_NO_DEFAULT_ROUTE, "ADRSVC_ERR_NO_DEFAULT_ROUTE",
     "the main routing table holds no default route"),
    (ERR_NO_GATEWAY, "ADRSVC_ERR_NO_GATEWAY", "the default route names no gateway"),
    (ERR_NO_ROUTE, "ADRSVC_ERR_NO_ROUTE", "no route of the main table covers the destination"),
)
_BY_VALUE: Final = {value: (name, meaning) for value, name, meaning in STATUSES}


def is_system_status(status: int) -> bool:
    """Whether a status is a system status (errno in bits 0-11)."""
    return (status & 0xFFFF0000) == ERR_SYSTEM


def status_name(status: int) -> str:
    """The name of a status ("ADRSVC_ERR_..."); "ADRSVC_OK" for 0; the hex
    number for one the library does not define."""
    if status == OK:
        return "ADRSVC_OK"
    if is_system_status(status):
        return "ADRSVC_ERR_SYSTEM"
    known = _BY_VALUE.get(status)
    return known[0] if known else f"0x{status:08X}"


def status_meaning(status: int) -> str:
    """What a status means, as the header's status list says it."""
    if status == OK:
        return "success"
    if is_system_status(status):
        code = status & 0xFFF
        return f"{_BY_VALUE[ERR_SYSTEM][1]}: {os.strerror(code)} (errno {code})"
    known = _BY_VALUE.get(status)
    return known[1] if known else "a status the library does not define"


class AdrsvcError(Exception):
    """A call returned a status other than 0. .status is the u32, .name its
    "ADRSVC_ERR_..." name."""

    status: int
    name: str

    def __init__(self, status: int, call: str = "") -> None:
        self.status = status
        self.name = status_name(status)
        self.call = call
        where = f"{call}: " if call else ""
        super().__init__(f"{where}{self.name} ({status_meaning(status)})")


class SystemCallError(AdrsvcError):
    """ADRSVC_ERR_SYSTEM: a system or transport call failed; .errno is its
    errno (ETIMEDOUT when the wait limit ran out)."""

    def __init__(self, status: int, call: str = "") -> None:
        super().__init__(status, call)
        self.errno = status & 0xFFF


class NoMemoryError(AdrsvcError):
    """ADRSVC_ERR_NO_MEMORY."""


class AddressNotFoundError(AdrsvcError):
    """ADRSVC_ERR_ADDR_NOT_FOUND: no interface holds the address."""


class InvalidAddressError(AdrsvcError):
    """ADRSVC_ERR_INVALID_ADDR, ADRSVC_ERR_INVALID_FAMILY,
    ADRSVC_ERR_INVALID_MASK, ADRSVC_ERR_PREFIX: an address the call refuses."""


class InvalidRouteError(AdrsvcError):
    """ADRSVC_ERR_INVALID_ROUTE, ADRSVC_ERR_ROUTE_MASK,
    ADRSVC_ERR_NEXTHOP_NEEDS_IF, ADRSVC_ERR_INVALID_NEXTHOP."""


class RejectedError(AdrsvcError):
    """ADRSVC_ERR_REJECTED: the service rejected the request."""


class BadReplyError(AdrsvcError):
    """ADRSVC_ERR_BAD_REPLY: the reply is malformed; nothing of it is handed
    out."""


class NoSwitchNameError(AdrsvcError):
    """ADRSVC_ERR_NO_SWITCH_NAME: the address is held by a device of no switch
    name (lo, eth0)."""


class NoDefaultRouteError(AdrsvcError):
    """ADRSVC_ERR_NO_DEFAULT_ROUTE."""


class NoGatewayError(AdrsvcError):
    """ADRSVC_ERR_NO_GATEWAY: the preferred default route names no gateway;
    .if_index is its outgoing interface (0 when none or of no switch name)."""

    if_index: int = 0


class NoRouteError(AdrsvcError):
    """ADRSVC_ERR_NO_ROUTE: no route of the main table covers the
    destination."""


_CLASSES: Final[dict[int, type[AdrsvcError]]] = {
    ERR_NO_MEMORY: NoMemoryError,
    ERR_ADDR_NOT_FOUND: AddressNotFoundError,
    ERR_INVALID_ADDR: InvalidAddressError,
    ERR_INVALID_FAMILY: InvalidAddressError,
    ERR_INVALID_MASK: InvalidAddressError,
    ERR_PREFIX: InvalidAddressError,
    ERR_INVALID_ROUTE: InvalidRouteError,
    ERR_ROUTE_MASK: InvalidRouteError,
    ERR_NEXTHOP_NEEDS_IF: InvalidRouteError,
    ERR_INVALID_NEXTHOP: InvalidRouteError,
    ERR_REJECTED: RejectedError,
    ERR_BAD_REPLY: BadReplyError,
    ERR_NO_SWITCH_NAME: NoSwitchNameError,
    ERR_NO_DEFAULT_ROUTE: NoDefaultRouteError,
    ERR_NO_GATEWAY: NoGatewayError,
    ERR_NO_ROUTE: NoRouteError,
}


def error_for(status: int, call: str = "") -> AdrsvcError:
    """The exception of the subclass that fits status."""
    if is_system_status(status):
        return SystemCallError(status, call)
    return _CLASSES.get(status, AdrsvcError)(status, call)


def check(status: int, call: str) -> None:
    """Raises the fitting AdrsvcError for a status other than 0."""
    if status:
        raise error_for(status, call)
