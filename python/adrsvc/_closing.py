"""The context-manager form of the binding's objects that own a C resource."""

from __future__ import annotations

import threading
from types import TracebackType
from typing import Any, TypeVar

Self = TypeVar("Self", bound="Closing")


class Closing:
    """with obj: ... closes obj at the end of the block, and so does the
    garbage collector for an object left open; close() is the subclass's
    and may be called again."""

    def close(self) -> None:
        raise NotImplementedError

    def __enter__(self: Self) -> Self:
        return self

    def __exit__(self, kind: type[BaseException] | None, value: BaseException | None,
                 traceback: TracebackType | None) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:  # half made, or at the interpreter's exit: nothing to report to
            pass


class Guard:
    """Keeps a C handle from being freed under a call on it. A call takes
    the handle with `with guard as handle:` (ValueError once it is closed);
    take() gives it up for freeing once no call is in progress, and refuses
    new ones meanwhile. serial: calls also take turns, for a handle that
    one thread at a time may use (a thread's calls from inside its own call,
    such as a callback's, go on)."""

    __slots__ = ("_handle", "_closed", "_serial", "_cond", "_users")

    def __init__(self, handle: Any, closed: str, serial: bool = False) -> None:
        self._handle = handle
        self._closed = closed  # the ValueError's message once it is closed
        self._serial = serial
        self._cond = threading.Condition(threading.Lock())
        self._users: dict[int, int] = {}  # thread: calls in progress

    def __enter__(self) -> Any:
        me = threading.get_ident()
        with self._cond:
            while (self._serial and self._handle is not None and self._users
                   and me not in self._users):
                self._cond.wait()
            if self._handle is None:
                raise ValueError(self._closed)
            self._users[me] = self._users.get(me, 0) + 1
            return self._handle

    def __exit__(self, *_: object) -> None:
        me = threading.get_ident()
        with self._cond:
            left = self._users[me] - 1
            if left:
                self._users[me] = left
            else:
                del self._users[me]
                self._cond.notify_all()

    def take(self) -> Any:
        """The handle, to free, once the calls in progress have returned;
        None when it was taken already. RuntimeError from inside a call on
        it (a callback's), which would free it under that call."""
        me = threading.get_ident()
        with self._cond:
            if me in self._users:
                raise RuntimeError("closed from inside a call on it, which would go on freed")
            handle, self._handle = self._handle, None
            while self._users:
                self._cond.wait()
            self._cond.notify_all()
            return handle
