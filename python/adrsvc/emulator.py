"""The services emulator of the host platform, in process."""

from __future__ import annotations

import ctypes
import json
import os
import shutil
import tempfile
from enum import IntEnum
from typing import IO, Any, Mapping, Union

from ._closing import Closing, Guard
from ._native import emu as _emu
from ._native import errno
from .calls import set_transport_dir, text

Config = Union[str, "os.PathLike[str]", Mapping[str, Any], None]


class Fault(IntEnum):
    """The emulator's fault knobs (adrsvc_emu_fault)."""

    NONE = 0
    DELAY_MS = 1  # reply value ms late; other requests are answered meanwhile
    REJECT = 2
    DROP = 3  # never answer
    TRUNCATE = 4  # reply cut to value bytes
    BAD_COUNT = 5  # counts promise value (at least 1) more entries than the reply holds


class EmulatorError(RuntimeError):
    """The emulator refused a switch description or a setting; the message is
    its own one-line reason."""


def sample_config() -> dict[str, Any]:
    """The built-in sample switch's description."""
    raw = _emu.adrsvc_emu_sample_config()
    parsed: dict[str, Any] = json.loads(raw.decode())
    return parsed


def set_socket_access(mode: int, group: int = -1) -> None:
    """Who may reach the services of emulators started afterwards: their
    socket files get the permission bits mode (at most 0o777) and, with
    group 0 or above, that group. Process-wide."""
    if _emu.adrsvc_emu_set_socket_access(mode, group) != 0:
        raise ValueError(f"socket mode {mode:#o}: at most 0o777")


def _error_buffer() -> ctypes.Array[ctypes.c_char]:
    return ctypes.create_string_buffer(512)


class Emulator(Closing):
    """Serves the address-configuration (35), VRRP (70) and
    context-resolution (36) services from background threads of this
    process.

    config: None for the built-in sample switch, the path of a description
    file, or the description itself as a mapping (docs/emulator.md).
    transport_dir: where to serve; None makes a private temporary directory,
    removed again at stop(). Either way the process's transport directory is
    set to it, so Endpoints opened afterwards ask this emulator (the
    transport directory is process-wide).
    replay: instead of a description, serve nothing but a recording made by
    set_record() (libadrsvc-emu 1.1): a request whose service, type,
    one-shot flag and bytes equal a recorded one gets the recorded outcome,
    any other a reject; faults and reloads do not apply."""

    def __init__(self, config: Config = None, transport_dir: str | os.PathLike[str] | None = None,
                 replay: str | os.PathLike[str] | None = None) -> None:
        if replay is not None and config is not None:
            raise ValueError("an emulator serves a description or a recording, not both")
        self._made_dir: str | None = None
        self._guard = Guard(None, "the emulator is stopped")
        if transport_dir is None:
            self._made_dir = tempfile.mkdtemp(prefix="adrsvc-py.")
            transport_dir = self._made_dir
        self._sinks: dict[str, IO[Any] | int | None] = {}
        error = _error_buffer()
        try:
            set_transport_dir(transport_dir)
            if replay is not None:
                start = self._clock_call("adrsvc_emu_start_replay")
                handle = start(text(replay), error, len(error))
            elif config is None or isinstance(config, (str, os.PathLike)):
                path = None if config is None else text(config)
                handle = _emu.adrsvc_emu_start(path, error, len(error))
            else:
                handle = _emu.adrsvc_emu_start_json(json.dumps(config).encode(), error,
                                                    len(error))
            if not handle:
                raise EmulatorError(error.value.decode(errors="replace"))
        except BaseException:
            self._remove_dir()
            raise
        # A call of another thread is never freed under: stop() waits for it.
        self._guard = Guard(handle, "the emulator is stopped")
        self.transport_dir = os.fspath(transport_dir)

    def stop(self) -> None:
        """Stops serving, removes the service sockets (and the private
        directory). Waits for calls on the emulator in progress in other
        threads; calls after it raise ValueError."""
        handle = self._guard.take()
        if handle is not None:
            _emu.adrsvc_emu_stop(handle)
        self._remove_dir()

    def close(self) -> None:
        """The same as stop()."""
        self.stop()

    def _remove_dir(self) -> None:
        if self._made_dir is not None:
            shutil.rmtree(self._made_dir, ignore_errors=True)
            self._made_dir = None


    def reload(self, config: Config = None) -> None:
        """Replaces the switch description (None: the sample), its faults
        replacing the fault settings; requests in progress finish on the old
        one. A mapping is written to a private file first. Raises
        EmulatorError with the old description still served."""
        error = _error_buffer()
        if config is None or isinstance(config, (str, os.PathLike)):
            path = None if config is None else text(config)
            with self._guard as emu:
                rc = _emu.adrsvc_emu_reload(emu, path, error, len(error))
        else:
            with tempfile.NamedTemporaryFile("w", suffix=".json", prefix="adrsvc-py.") as f:
                json.dump(config, f)
                f.flush()
                with self._guard as emu:
                    rc = _emu.adrsvc_emu_reload(emu, f.name.encode(), error, len(error))
        if rc != 0:
            raise EmulatorError(error.value.decode(errors="replace"))

    def set_fault(self, msg_type: int, fault: Fault, value: int = 0) -> None:
        """Sets a fault for msg_type (0: every type; a type's own setting wins).
        Fault.NONE clears every kind for that type."""
        with self._guard as emu:
            rc = _emu.adrsvc_emu_set_fault(emu, msg_type, int(fault), value)
        if rc != 0:
            raise ValueError(f"{fault!r}: no fault kind of the emulator")

    def set_trace(self, sink: IO[Any] | int | None) -> None:
        """Writes one JSON line for every request handled and one for its
        outcome to sink (a file object with a descriptor, or a descriptor);
        None stops. The emulator keeps the file object referenced until the
        trace stops."""
        with self._guard as emu:
            _emu.adrsvc_emu_set_trace(emu, self._fd_of(sink, "trace"))

    def set_record(self, sink: IO[Any] | int | None) -> None:
        """Writes one JSON line for every request handled to sink: its service,
        type, one-shot flag and bytes, and its outcome with the reply's bytes
        and delay; None stops. Emulator(replay=...) serves it back
        (libadrsvc-emu 1.1)."""
        call = self._clock_call("adrsvc_emu_set_record")
        with self._guard as emu:
            call(emu, self._fd_of(sink, "record"))

    def _fd_of(self, sink: IO[Any] | int | None, use: str) -> int:
        self._sinks[use] = sink  # the file stays open while the emulator writes to it
        return -1 if sink is None else sink if isinstance(sink, int) else sink.fileno()

    # ---- Manual clock (libadrsvc-emu 1.1) --------------------------------------------

    @staticmethod
    def has_manual_clock() -> bool:
        """Whether the loaded emulator library has the manual clock."""
        return _emu.adrsvc_emu_use_manual_clock is not None

    @staticmethod
    def _clock_call(name: str) -> Any:
        call = getattr(_emu, name)
        if call is None:
            raise NotImplementedError(
                f"{name}: the loaded libadrsvc-emu lacks it (node ADRSVC_EMU_1.1)")
        return call

    def use_manual_clock(self) -> None:
        """From the call on, the emulator's time (for its timeline and its
        delay faults) stands still at 0 ms and moves only with advance().
        Raises EmulatorError once serving has advanced (a request was
        answered or a step after 0 ms applied): call it right after the
        start."""
        call = self._clock_call("adrsvc_emu_use_manual_clock")
        with self._guard as emu:
            rc = call(emu)
        if rc != 0:
            raise EmulatorError("the manual clock can be taken only before serving advances")

    def advance(self, ms: int) -> None:
        """Moves the manual clock by ms and returns when every timeline step
        and every delayed reply due by then has been applied or sent, in the
        order of their times (at one millisecond: the steps in the
        description's order, then the replies). Raises OSError (EINVAL: not
        under the manual clock; ETIMEDOUT: a service did not send within
        5 s)."""
        call = self._clock_call("adrsvc_emu_advance")
        with self._guard as emu:
            rc = call(emu, ms)
            code = errno()  # EINVAL: not on the manual clock; ETIMEDOUT: a service did not send
        if rc != 0:
            raise OSError(code, f"adrsvc_emu_advance: {os.strerror(code)}")

    def status(self) -> str:
        """One line of what the emulator refused or dropped so far and what it
        holds now (libadrsvc-emu 1.3): per service its connections, the users
        of its public socket and the bytes they hold, the connections
        refused, evicted and dropped, how often a user went over its share;
        then the replay misses and the timeline steps passed over."""
        call = _emu.adrsvc_emu_status
        if call is None:
            raise NotImplementedError(
                "adrsvc_emu_status: the loaded libadrsvc-emu lacks it (node ADRSVC_EMU_1.2)")
        line = ctypes.create_string_buffer(1024)
        with self._guard as emu:
            call(emu, line, len(line))
        return line.value.decode()

    @property
    def now_ms(self) -> int:
        """The emulator's time in ms since serving started."""
        call = self._clock_call("adrsvc_emu_now_ms")
        with self._guard as emu:
            return int(call(emu))


__all__ = ["Emulator", "EmulatorError", "Fault", "sample_config", "set_socket_access"]
