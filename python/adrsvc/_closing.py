"""The context-manager form of the binding's objects that own a C resource."""

from __future__ import annotations

from types import TracebackType
from typing import TypeVar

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
