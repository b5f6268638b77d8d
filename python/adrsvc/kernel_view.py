"""The live kernel view (libadrsvc 1.2): the kernel-direct answers from a
cache kept fresh by the kernel's notifications, with one descriptor for an
event loop."""

from __future__ import annotations

import asyncio
import ctypes
import os
from ctypes import c_uint32, c_void_p
from dataclasses import dataclass
from enum import IntEnum, IntFlag
from typing import Any, Callable, TypeVar

from . import _native
from ._closing import Closing, Guard
from ._native import lib
from .calls import gateway_answer, ipv4_info_answer, route_answer, text
from .errors import check
from .records import (
    DefaultGateway,
    Family,
    IPAddress,
    Ipv4Info,
    KernelRoute,
    from_ip_addr,
    to_ip_addr,
)

T = TypeVar("T")


# ADRSVC_KERNEL_VIEW_ROUTES: the view keeps both main tables for route_get.
ROUTES = 1


def available() -> bool:
    """Whether the loaded libadrsvc has the kernel view."""
    return lib.adrsvc_kernel_view_open is not None


class ChangeKind(IntEnum):
    """ADRSVC_KERNEL_CHANGE_LINK, _ADDRESS, _ROUTE, _RELOAD."""

    LINK = 1
    ADDRESS = 2
    ROUTE = 3
    RELOAD = 4  # every table was loaded again: what changed meanwhile is unknown


class ChangeAction(IntEnum):
    """ADRSVC_KERNEL_CHANGE_NEW (added or changed), ADRSVC_KERNEL_CHANGE_DEL."""

    NEW = 1
    DEL = 2


@dataclass(frozen=True)
class KernelChange:
    """One change as the kernel told it. The interface is named by its kernel
    device: name ("" when the view does not know the device) and if_index
    (the switch interface, 0 when the name is no switch interface's). An
    address change gives the local address and prefix length; a route change
    its destination and prefix length, gateway (None: none), table and
    metric. kind and action stay ints when the library tells one this
    binding does not know."""

    kind: ChangeKind | int
    action: ChangeAction | int
    name: str
    if_index: int
    kernel_index: int
    address: IPAddress | None
    prefix_len: int
    gateway: IPAddress | None
    table: int
    metric: int
    # Since 1.3 (None with an older library): the state after the change and
    # before it (before: None when the view did not hold the object).
    state: ChangeState | None = None
    before: ChangeState | None = None


class AddressFlag(IntFlag):
    """The kernel's flags of an address (ADRSVC_KERNEL_ADDR_*, IFA_F_*)."""

    SECONDARY = 0x01
    NODAD = 0x02
    OPTIMISTIC = 0x04
    DADFAILED = 0x08  # a duplicate was found
    HOMEADDRESS = 0x10
    DEPRECATED = 0x20  # preferred lifetime over
    TENTATIVE = 0x40  # duplicate address detection runs
    PERMANENT = 0x80  # configured, not autoconfigured
    MANAGETEMPADDR = 0x100
    NOPREFIXROUTE = 0x200
    MCAUTOJOIN = 0x400
    STABLE_PRIVACY = 0x800


LIFETIME_FOREVER = 0xFFFFFFFF  # ADRSVC_KERNEL_LIFETIME_FOREVER


@dataclass(frozen=True)
class AddressState:
    """An address of one device as the view holds it: the device (name,
    switch if_index, kernel_index), prefix length, the kernel's flags and
    scope, and the seconds left of its lifetimes (LIFETIME_FOREVER: no
    end). TENTATIVE: duplicate address detection still runs (a bind() to it
    fails); DADFAILED: it found a duplicate."""

    name: str
    if_index: int
    kernel_index: int
    prefix_len: int
    flags: AddressFlag
    scope: int
    valid_lifetime: int
    preferred_lifetime: int


@dataclass(frozen=True)
class ChangeState:
    """What an address or link change record says of the object's state: an
    address's flags and lifetimes as told; a device's IFF_* flags,
    operational state (ADRSVC_KERNEL_OPER_*), carrier, MTU and master (the
    kernel's index, 0: none). The fields of the other kind are 0."""

    address_flags: AddressFlag
    valid_lifetime: int
    preferred_lifetime: int
    link_flags: int
    operstate: int
    carrier: int
    mtu: int
    master: int


@dataclass(frozen=True)
class LinkState:
    """A device as the view holds it: name, switch if_index, kernel_index,
    the kernel's IFF_* flags (IFF_UP 0x1, IFF_RUNNING 0x40, IFF_LOWER_UP
    0x10000), operational state (ADRSVC_KERNEL_OPER_*: 2 down, 3
    lowerlayerdown, 5 dormant, 6 up, 0 unknown), carrier, MTU and master
    (the kernel's index of its master device, 0: none)."""

    name: str
    if_index: int
    kernel_index: int
    flags: int
    operstate: int
    carrier: int
    mtu: int
    master: int


def _enum(kind: type[IntEnum], value: int) -> Any:
    try:
        return kind(value)
    except ValueError:
        return value


def _change(record: _native.KernelChange) -> KernelChange:
    state = before = None
    # An older library's records end before the state fields.
    if lib.adrsvc_kernel_view_address_state is not None:
        state = ChangeState(AddressFlag(record.address_flags), record.valid_lifetime,
                            record.preferred_lifetime, record.link_flags, record.operstate,
                            record.carrier, record.mtu, record.master)
        if record.before_known:
            before = ChangeState(AddressFlag(record.address_flags_before), 0, 0,
                                 record.link_flags_before, record.operstate_before,
                                 record.carrier_before, record.mtu_before, record.master_before)
    return KernelChange(_enum(ChangeKind, record.kind), _enum(ChangeAction, record.action),
                        record.name.decode(errors="replace"), record.index, record.kernel_index,
                        from_ip_addr(record.address), record.prefix_len,
                        from_ip_addr(record.gateway), record.table, record.metric, state, before)


class KernelView(Closing):
    """The caller's view of the kernel's address and route tables, of the
    calling thread's network namespace or of the one at netns (such as
    /run/netns/NAME; every socket of the view is made there, also later
    ones, so it needs CAP_SYS_ADMIN while it is used). It subscribes to the kernel's
    notifications, then loads. One view is used by one thread at a time.
    fileno() is readable when changes wait; process() applies them without
    waiting, so asyncio's loop.add_reader(view.fileno(), view.process) keeps
    it fresh. Its answers are those of the uncached kernel_* calls on the
    same tables, as of the last process()."""

    def __init__(self, netns: str | os.PathLike[str] | None = None, *,
                 routes: bool = False) -> None:
        if not available():
            raise NotImplementedError(
                "the loaded libadrsvc has no kernel view (node ADRSVC_1.2)")
        # Calls take turns (a view is one thread's at a time) and close()
        # waits for the one in progress.
        self._guard = Guard(None, "the kernel view is closed", serial=True)
        if routes and lib.adrsvc_kernel_view_open_flags is None:
            raise NotImplementedError(
                "the loaded libadrsvc keeps no routes in the view (node ADRSVC_1.3)")
        self._callback: Any = None
        self._failure: BaseException | None = None
        view = c_void_p()
        flags = ROUTES if routes else 0
        if netns is None and flags:
            check(lib.adrsvc_kernel_view_open_flags(view, flags), "adrsvc_kernel_view_open_flags")
        elif netns is None:
            check(lib.adrsvc_kernel_view_open(view), "adrsvc_kernel_view_open")
        elif flags:
            check(lib.adrsvc_kernel_view_open_netns_flags(text(netns), flags, view),
                  "adrsvc_kernel_view_open_netns_flags")
        else:
            check(lib.adrsvc_kernel_view_open_netns(text(netns), view),
                  "adrsvc_kernel_view_open_netns")
        self._guard = Guard(view.value, "the kernel view is closed", serial=True)

    def close(self) -> None:
        """Closes the view's sockets and frees it, once a call on it in
        another thread has returned; calls after it raise ValueError, and
        a change callback that closes it RuntimeError."""
        view = self._guard.take()
        if view is not None:
            lib.adrsvc_kernel_view_close(view)

    def fileno(self) -> int:
        """The descriptor that is readable when changes wait (the view's own:
        do not read or close it)."""
        with self._guard as view:
            return int(lib.adrsvc_kernel_view_fd(view))

    def process(self) -> None:
        """Applies the changes that wait, and returns when none is left; never
        waits for one. Raises the status of a failed reload (the view keeps
        its last tables and loads them all next time), or what the change
        callback raised."""
        with self._guard as view:
            status = lib.adrsvc_kernel_view_process(view)
        self._raise_failure()
        check(status, "adrsvc_kernel_view_process")

    def reload(self) -> None:
        """Loads every table again now, as after a dropped notification, and
        counts it."""
        with self._guard as view:
            status = lib.adrsvc_kernel_view_reload(view)
        self._raise_failure()
        check(status, "adrsvc_kernel_view_reload")

    @property
    def reloads(self) -> int:
        """How many times the view loaded its tables again since it opened."""
        with self._guard as view:
            return int(lib.adrsvc_kernel_view_reloads(view))

    @property
    def memory(self) -> int:
        """The bytes the view holds on the heap now."""
        with self._guard as view:
            return int(lib.adrsvc_kernel_view_memory(view))

    def on_change(self, callback: Callable[[KernelChange], object] | None) -> None:
        """Tells callback of each change after the view applied it (from
        process() and reload()); None: no more. What callback raises is raised
        by the process() or reload() that called it, after the changes that
        wait are applied; the callback must not close the view or call
        process() or reload()."""
        if callback is None:
            no_callback = ctypes.cast(0, _native.KernelViewCallback)  # a null pointer
            with self._guard as view:
                lib.adrsvc_kernel_view_set_callback(view, no_callback, None)
            self._callback = None
            return

        tell = callback

        def told(_context: int | None, record: Any) -> None:
            try:
                tell(_change(record.contents))
            except BaseException as error:  # C cannot carry it: raised after the call
                if self._failure is None:
                    self._failure = error

        self._callback = _native.KernelViewCallback(told)  # kept alive while set
        with self._guard as view:
            lib.adrsvc_kernel_view_set_callback(view, self._callback, None)

    def _raise_failure(self) -> None:
        failure, self._failure = self._failure, None
        if failure is not None:
            raise failure

    def ip2ifindex(self, address: IPAddress, if_index: int = 0) -> int:
        """As kernel_ip2ifindex, from the view's tables."""
        index = c_uint32(if_index)
        with self._guard as view:
            status = lib.adrsvc_kernel_view_ip2ifindex(view, to_ip_addr(address), index)
        check(status, "adrsvc_kernel_view_ip2ifindex")
        return index.value

    def address_state(self, address: IPAddress, after_kernel_index: int = 0) -> AddressState:
        """The state of the local address on the device of the lowest kernel
        index above after_kernel_index that holds it (0: the first holder in
        the kernel's order; then the kernel_index it gave, for the next).
        Raises AddressNotFoundError when no further device holds it."""
        call = lib.adrsvc_kernel_view_address_state
        if call is None:
            raise NotImplementedError(
                "the loaded libadrsvc has no address state (node ADRSVC_1.3)")
        state = _native.KernelAddressState()
        with self._guard as view:
            status = call(view, to_ip_addr(address), after_kernel_index, state)
        check(status, "adrsvc_kernel_view_address_state")
        return AddressState(state.name.decode(errors="replace"), state.index,
                            state.kernel_index, state.prefix_len, AddressFlag(state.flags),
                            state.scope, state.valid_lifetime, state.preferred_lifetime)

    def addresses(self) -> list[tuple[IPAddress, AddressState]]:
        """Every address the view holds, each with its state: IPv4 before
        IPv6, each family by the device's kernel index."""
        call = lib.adrsvc_kernel_view_addresses
        if call is None:
            raise NotImplementedError(
                "the loaded libadrsvc has no address array (node ADRSVC_1.3)")
        array = ctypes.POINTER(_native.KernelViewAddress)()
        count = ctypes.c_size_t()
        with self._guard as view:
            status = call(view, ctypes.byref(array), ctypes.byref(count))
        check(status, "adrsvc_kernel_view_addresses")
        try:
            held = []
            for i in range(count.value):
                address = from_ip_addr(array[i].address)
                state = array[i].state
                if address is not None:
                    held.append((address, AddressState(
                        state.name.decode(errors="replace"), state.index, state.kernel_index,
                        state.prefix_len, AddressFlag(state.flags), state.scope,
                        state.valid_lifetime, state.preferred_lifetime)))
            return held
        finally:
            _native.free(array)

    def link_state(self, kernel_index: int) -> LinkState:
        """The device of that kernel index; raises AddressNotFoundError when
        the view holds none."""
        call = lib.adrsvc_kernel_view_link_state
        if call is None:
            raise NotImplementedError("the loaded libadrsvc has no link state (node ADRSVC_1.3)")
        state = _native.KernelLinkState()
        with self._guard as view:
            status = call(view, kernel_index, state)
        check(status, "adrsvc_kernel_view_link_state")
        return LinkState(state.name.decode(errors="replace"), state.index, state.kernel_index,
                         state.flags, state.operstate, state.carrier, state.mtu, state.master)

    def default_dev(self, family: int = Family.IPV4) -> int:
        """The kernel index of the device of the default route default_gw
        answers with (0: it names none); raises NoDefaultRouteError."""
        call = lib.adrsvc_kernel_view_default_dev
        if call is None:
            raise NotImplementedError("the loaded libadrsvc has no default_dev (node ADRSVC_1.3)")
        index = c_uint32()
        with self._guard as view:
            status = call(view, int(family), index)
        check(status, "adrsvc_kernel_view_default_dev")
        return index.value

    def default_gw(self, family: int = Family.IPV4) -> DefaultGateway:
        """As kernel_default_gw, from the view's tables."""
        with self._guard as view:
            return gateway_answer(lambda gateway, index: int(lib.adrsvc_kernel_view_default_gw(
                view, int(family), gateway, index)), "adrsvc_kernel_view_default_gw")

    def ipv4_info(self, name: str) -> Ipv4Info:
        """As kernel_ipv4_info, from the view's tables."""
        with self._guard as view:
            return ipv4_info_answer(lambda *outputs: lib.adrsvc_kernel_view_ipv4_info(
                view, text(name), *outputs), "adrsvc_kernel_view_ipv4_info")

    def route_get(self, destination: IPAddress) -> KernelRoute:
        """As kernel_route_get, from the view's route table (a view opened
        with routes=True; SystemCallError with EOPNOTSUPP otherwise). Raises
        NoRouteError when no route covers destination."""
        with self._guard as view:
            return route_answer(lambda route: int(lib.adrsvc_kernel_view_route_get(
                view, to_ip_addr(destination), route)), "adrsvc_kernel_view_route_get")

    async def wait_for(self, condition: Callable[[KernelView], T | None],
                       timeout: float | None = None) -> T:
        """Returns condition(view) as soon as it is neither None nor False, at
        once when it already holds; meanwhile the running loop's reader on
        fileno() keeps the view fresh. Raises TimeoutError after timeout
        seconds (None: no limit), or what condition or process() raised."""
        loop = asyncio.get_running_loop()
        done: asyncio.Future[T] = loop.create_future()

        def look() -> None:
            if done.done():
                return
            try:
                self.process()
                result = condition(self)
            except Exception as error:
                done.set_exception(error)
                return
            if result is not None and result is not False:
                done.set_result(result)

        look()
        if done.done():
            return done.result()
        fd = self.fileno()
        loop.add_reader(fd, look)
        try:
            return await asyncio.wait_for(done, timeout)
        finally:
            loop.remove_reader(fd)


__all__ = ["LIFETIME_FOREVER", "AddressFlag", "AddressState", "ChangeAction", "ChangeKind",
           "ChangeState", "KernelChange", "KernelView", "LinkState", "available"]
