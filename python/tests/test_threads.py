"""The binding's objects used from several threads: closing or stopping one
while another thread is inside a call on it waits for that call, and later
calls raise ValueError; integers out of a C argument's range raise
OverflowError instead of reaching C cut to their bits."""

from __future__ import annotations

import threading
import time
from typing import Callable

import pytest

import adrsvc
from adrsvc import kernel_view


def hammer(call: Callable[[], object], close: Callable[[], None]) -> list[BaseException]:
    """Calls call in a loop in another thread, closes meanwhile; what the
    caller met besides the ValueError of a closed object."""
    errors: list[BaseException] = []
    started = threading.Event()

    def caller() -> None:
        try:
            while True:
                call()
                started.set()
        except ValueError:
            pass
        except BaseException as error:  # the test reports it
            errors.append(error)
        started.set()

    thread = threading.Thread(target=caller)
    thread.start()
    started.wait(5)
    time.sleep(0.02)
    close()
    thread.join(10)
    assert not thread.is_alive(), "a call after close did not return"
    return errors


def test_stopping_an_emulator_while_another_thread_calls_it() -> None:
    for _ in range(5):
        emu = adrsvc.Emulator()
        emu.use_manual_clock()
        def ask() -> None:
            emu.advance(1)
            emu.status()

        assert hammer(ask, emu.stop) == []
        with pytest.raises(ValueError, match="stopped"):
            emu.advance(1)


@pytest.mark.skipif(not kernel_view.available(), reason="the loaded libadrsvc has no kernel view")
def test_closing_a_kernel_view_while_another_thread_calls_it() -> None:
    for _ in range(5):
        view = adrsvc.KernelView()
        def ask() -> None:
            view.reload()
            assert view.memory > 0

        assert hammer(ask, view.close) == []
        with pytest.raises(ValueError, match="closed"):
            view.reload()


@pytest.mark.parametrize("call", [
    lambda ep: adrsvc.set_wait_unit_ms(-5),
    lambda ep: adrsvc.set_wait_unit_ms(1 << 32),
    lambda ep: ep.if_inet_addrs(-1),
    lambda ep: ep.if_inet_addrs(1 << 32),
    lambda ep: ep.if_config(-1),
])
def test_integers_out_of_range_are_refused(endpoint: adrsvc.Endpoint,
                                           call: Callable[[adrsvc.Endpoint], object]) -> None:
    with pytest.raises(OverflowError, match="out of range"):
        call(endpoint)
