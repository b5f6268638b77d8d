"""The live kernel view (libadrsvc 1.2): the kernel-direct answers from a
cache kept fresh by the kernel's notifications, with one descriptor for an
event loop."""

from __future__ import annotations

import asyncio
from ctypes import c_uint32, c_void_p
from typing import Callable, TypeVar

from ._closing import Closing
from ._native import lib
from .calls import gateway_answer, ipv4_info_answer, text
from .errors import check
from .records import DefaultGateway, Family, IPAddress, Ipv4Info, to_ip_addr

T = TypeVar("T")


def available() -> bool:
    """Whether the loaded libadrsvc has the kernel view."""
    return lib.adrsvc_kernel_view_open is not None


class KernelView(Closing):
    """The caller's view of the kernel's address and route tables: it
    subscribes to the kernel's notifications, then loads. One view is used by
    one thread at a time. fileno() is readable when changes wait; process()
    applies them without blocking, so asyncio's loop.add_reader(view.fileno(),
    view.process) keeps it fresh. Its answers are those of the uncached
    kernel_* calls on the same tables."""

    def __init__(self) -> None:
        if not available():
            raise NotImplementedError(
                "the loaded libadrsvc has no kernel view (node ADRSVC_1.2)")
        view = c_void_p()
        check(lib.adrsvc_kernel_view_open(view), "adrsvc_kernel_view_open")
        self._view: int | None = view.value

    def _handle(self) -> int:
        if self._view is None:
            raise ValueError("the kernel view is closed")
        return self._view

    def close(self) -> None:
        if self._view is not None:
            lib.adrsvc_kernel_view_close(self._view)
            self._view = None


    def fileno(self) -> int:
        """The descriptor that is readable when changes wait."""
        return int(lib.adrsvc_kernel_view_fd(self._handle()))

    def process(self) -> None:
        """Applies the changes that wait; never blocks."""
        check(lib.adrsvc_kernel_view_process(self._handle()), "adrsvc_kernel_view_process")

    def ip2ifindex(self, address: IPAddress, if_index: int = 0) -> int:
        """As kernel_ip2ifindex, from the view."""
        index = c_uint32(if_index)
        check(lib.adrsvc_kernel_view_ip2ifindex(self._handle(), to_ip_addr(address),
                                                index), "adrsvc_kernel_view_ip2ifindex")
        return index.value

    def default_gw(self, family: int = Family.IPV4) -> DefaultGateway:
        """As kernel_default_gw, from the view."""
        return gateway_answer(lambda gateway, index: int(lib.adrsvc_kernel_view_default_gw(
            self._handle(), int(family), gateway, index)), "adrsvc_kernel_view_default_gw")

    def ipv4_info(self, name: str) -> Ipv4Info:
        """As kernel_ipv4_info, from the view."""
        return ipv4_info_answer(lambda *outputs: lib.adrsvc_kernel_view_ipv4_info(
            self._handle(), text(name), *outputs), "adrsvc_kernel_view_ipv4_info")

    async def wait_for(self, condition: Callable[[KernelView], T | None],
                       timeout: float | None = None) -> T:
        """Returns condition(view) as soon as it is neither None nor False, at
        once when it already holds; the view is kept fresh through the running
        loop's reader on fileno() meanwhile. Raises TimeoutError after
        timeout seconds (None: no limit)."""
        loop = asyncio.get_running_loop()
        done: asyncio.Future[T] = loop.create_future()

        def look() -> None:
            if done.done():
                return
            try:
                result = condition(self)
            except Exception as error:  # a failing condition ends the wait with its error
                done.set_exception(error)
                return
            if result is not None and result is not False:
                done.set_result(result)

        def readable() -> None:
            try:
                self.process()
            except Exception as error:
                if not done.done():
                    done.set_exception(error)
                return
            look()

        look()
        if done.done():
            return done.result()
        fd = self.fileno()
        loop.add_reader(fd, readable)
        try:
            return await asyncio.wait_for(done, timeout)
        finally:
            loop.remove_reader(fd)


__all__ = ["KernelView", "available"]
