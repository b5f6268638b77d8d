"""What the binding's tests share: an emulator on a private transport
directory, an endpoint, and a child process in a network namespace of its
own."""

from __future__ import annotations

import ctypes
import os
import pickle
import shutil
import subprocess
from pathlib import Path
from typing import Callable, Iterator, TypeVar

import pytest

import adrsvc

T = TypeVar("T")
SOURCE_DIR = Path(os.environ.get("ADRSVC_SOURCE_DIR", Path(__file__).resolve().parents[2]))
CLONE_NEWNET = 0x40000000


@pytest.fixture
def emulator() -> Iterator[adrsvc.Emulator]:
    with adrsvc.Emulator() as emu:
        yield emu


@pytest.fixture
def endpoint(emulator: adrsvc.Emulator) -> Iterator[adrsvc.Endpoint]:
    with adrsvc.Endpoint() as ep:
        yield ep


def sh(*commands: str) -> None:
    """Runs each command; a failing one fails the test with its output."""
    for command in commands:
        done = subprocess.run(command, shell=True, capture_output=True, text=True)
        if done.returncode != 0:
            raise AssertionError(f"{command}: {done.stderr.strip()}")


class _Skip:
    def __init__(self, reason: str) -> None:
        self.reason = reason


def in_netns(body: Callable[[], T]) -> T:
    """body's result, computed in a child process in a new network namespace
    (lo down, nothing else). Skips without root or namespaces."""
    if os.geteuid() != 0:
        pytest.skip("needs root for a network namespace")
    if shutil.which("ip") is None:
        pytest.skip("needs iproute2's ip")
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child never returns into pytest
        os.close(read_end)
        result: object
        try:
            libc = ctypes.CDLL(None, use_errno=True)
            if libc.unshare(CLONE_NEWNET) != 0:
                result = _Skip(f"unshare(CLONE_NEWNET): {os.strerror(ctypes.get_errno())}")
            else:
                result = body()
        except BaseException as error:  # handed to the parent, which raises it
            result = error
        with os.fdopen(write_end, "wb") as out:
            try:
                pickle.dump(result, out)
            except Exception as error:
                pickle.dump(AssertionError(f"cannot hand back {result!r}: {error}"), out)
        os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as inp:
        data = inp.read()
    os.waitpid(pid, 0)
    outcome = pickle.loads(data)
    if isinstance(outcome, _Skip):
        pytest.skip(outcome.reason)
    if isinstance(outcome, BaseException):
        raise outcome
    return outcome  # type: ignore[no-any-return]
