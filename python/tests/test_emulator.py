"""The emulator through the binding: descriptions, faults, reload, trace,
transport directories and the manual clock."""

from __future__ import annotations

import contextlib
import errno
import json
import os
import shutil
import tempfile
import time
from ipaddress import ip_interface
from pathlib import Path
from typing import Iterator

import pytest

import adrsvc
from adrsvc.emulator import Config

ONE_INTERFACE = {"interfaces": [{"name": "ips3-1", "addresses": ["10.3.1.1/24"], "config": ""}]}


@contextlib.contextmanager
def short_waits() -> Iterator[None]:
    """Wait limits in units of 20 ms, so that a dropped request times out
    quickly; only around the call that is to time out, since a loaded
    machine may take longer than that to answer."""
    adrsvc.set_wait_unit_ms(20)
    try:
        yield
    finally:
        adrsvc.set_wait_unit_ms(0)


def addresses(ep: adrsvc.Endpoint) -> list[object]:
    return [e.address for e in ep.if_inet_addrs()]


@pytest.mark.parametrize("fault, value, raised", [
    (adrsvc.Fault.REJECT, 0, adrsvc.RejectedError),
    (adrsvc.Fault.TRUNCATE, 10, adrsvc.BadReplyError),
    (adrsvc.Fault.BAD_COUNT, 1, adrsvc.BadReplyError),
    (adrsvc.Fault.DROP, 0, adrsvc.SystemCallError),
])
def test_faults(emulator: adrsvc.Emulator, endpoint: adrsvc.Endpoint,
                fault: adrsvc.Fault, value: int, raised: type[adrsvc.AdrsvcError]) -> None:
    emulator.set_fault(1193, fault, value)
    dropped = fault == adrsvc.Fault.DROP
    with pytest.raises(raised) as error, short_waits() if dropped else contextlib.nullcontext():
        endpoint.if_inet_addrs()
    if dropped:
        assert isinstance(error.value, adrsvc.SystemCallError)
        assert error.value.errno == errno.ETIMEDOUT
    assert endpoint.if_config(adrsvc.kifname2ifindex("eth1")).if_index  # other types answer
    emulator.set_fault(1193, adrsvc.Fault.NONE)
    assert len(endpoint.if_inet_addrs()) > 0


def test_fault_for_every_type_and_delays(emulator: adrsvc.Emulator,
                                         endpoint: adrsvc.Endpoint) -> None:
    emulator.set_fault(0, adrsvc.Fault.BAD_COUNT, 1)
    assert endpoint.vsan_ip_addresses(10) is None  # the call gives no reason
    emulator.set_fault(0, adrsvc.Fault.NONE)
    emulator.set_fault(863, adrsvc.Fault.DELAY_MS, 40)  # late, but well within its 30 s
    assert endpoint.vsan_ip_addresses(10) is not None
    emulator.set_fault(1193, adrsvc.Fault.DROP)
    token = endpoint.send_if_inet_addrs_req()
    with pytest.raises(TimeoutError), short_waits():
        endpoint.receive(token, 1)


def test_descriptions(tmp_path: Path) -> None:
    path = tmp_path / "switch.json"
    path.write_text(json.dumps(ONE_INTERFACE))
    configs: tuple[Config, ...] = (ONE_INTERFACE, path, str(path))
    for config in configs:
        with adrsvc.Emulator(config=config) as emu, adrsvc.Endpoint() as ep:
            assert addresses(ep) == [ip_interface("10.3.1.1/24")]
            emu.reload()  # back to the sample
            assert ip_interface("192.168.10.21/24") in addresses(ep)
            emu.reload(ONE_INTERFACE)
            assert addresses(ep) == [ip_interface("10.3.1.1/24")]


@pytest.mark.parametrize("config, message", [
    ({"interfaces": [{"name": "ips3-1", "adresses": []}]}, "unknown key"),
    ({"interfaces": [{"name": "ips3-1", "addresses": ["10.0.0.300/24"]}]}, "not an IPv4"),
    ("/nonexistent/switch.json", "switch.json"),
])
def test_bad_descriptions(config: dict[str, object] | str, message: str,
                          monkeypatch: pytest.MonkeyPatch) -> None:
    # A temporary directory of this test's own: other tests running at the
    # same time make and remove theirs in the shared one.
    private = tempfile.mkdtemp(prefix="adrsvc-t.")
    try:
        with monkeypatch.context() as m:
            m.setattr(tempfile, "tempdir", private)
            with pytest.raises(adrsvc.EmulatorError, match=message):
                adrsvc.Emulator(config=config)
        assert os.listdir(private) == []  # the private directory went again
    finally:
        shutil.rmtree(private, ignore_errors=True)
    with adrsvc.Emulator() as emu, adrsvc.Endpoint() as ep:
        served = addresses(ep)
        with pytest.raises(adrsvc.EmulatorError, match=message):
            emu.reload(config)
        assert addresses(ep) == served  # the old description still served


def test_transport_directory(tmp_path: Path) -> None:
    directory = tmp_path / "transport"
    directory.mkdir(mode=0o700)
    with adrsvc.Emulator(transport_dir=directory) as emu, adrsvc.Endpoint() as ep:
        assert adrsvc.transport_dir() == str(directory) == emu.transport_dir
        assert any(name.endswith(".sock") for name in os.listdir(directory))
        assert len(ep.if_inet_addrs()) > 0
    assert directory.is_dir()  # the caller's directory stays
    with adrsvc.Emulator() as emu:
        private = emu.transport_dir
        assert os.stat(private).st_mode & 0o777 == 0o700
    assert not os.path.exists(private)
    with pytest.raises(ValueError):
        emu.set_fault(0, adrsvc.Fault.NONE)  # stopped


def test_trace(emulator: adrsvc.Emulator, endpoint: adrsvc.Endpoint, tmp_path: Path) -> None:
    with open(tmp_path / "trace", "w+") as trace:
        emulator.set_trace(trace)
        endpoint.if_inet_addrs(adrsvc.kifname2ifindex("eth1"))
        emulator.set_trace(None)
        endpoint.if_inet_addrs()
        trace.seek(0)
        lines = [json.loads(line) for line in trace]
    assert [(line["direction"], line["type"]) for line in lines] == [
        ("request", 1193), ("reply", 1193)]
    assert lines[0]["fields"]["interface"]["name"] == "eth1"


def test_sample_and_socket_access() -> None:
    sample = adrsvc.sample_config()
    assert {i["name"] for i in sample["interfaces"]} >= {"eth1", "vsan10", "ips1-1"}
    with pytest.raises(ValueError):
        adrsvc.set_socket_access(0o1777)
    adrsvc.set_socket_access(0o666)


needs_emu_1_1 = pytest.mark.skipif(
    not adrsvc.Emulator.has_manual_clock(),
    reason="the loaded libadrsvc-emu has no manual clock, record or replay (ADRSVC_EMU_1.1)")


@needs_emu_1_1
def test_manual_clock() -> None:
    timeline = dict(ONE_INTERFACE, timeline=[
        {"at_ms": 1000, "interfaces": [{"name": "ips3-1", "addresses": ["10.3.1.2/24"],
                                       "config": ""}]}])
    with adrsvc.Emulator(config=timeline) as emu, adrsvc.Endpoint() as ep:
        emu.use_manual_clock()
        assert emu.now_ms == 0
        emu.advance(999)
        assert addresses(ep) == [ip_interface("10.3.1.1/24")]
        emu.advance(1)
        assert emu.now_ms == 1000
        assert addresses(ep) == [ip_interface("10.3.1.2/24")]
    with adrsvc.Emulator() as emu:
        with pytest.raises(OSError) as raised:
            emu.advance(1)  # not on the manual clock
        assert raised.value.errno == errno.EINVAL


@needs_emu_1_1
def test_record_then_replay(tmp_path: Path) -> None:
    eth1 = adrsvc.kifname2ifindex("eth1")
    with adrsvc.Emulator() as emu, adrsvc.Endpoint() as ep:
        with open(tmp_path / "session", "w") as record:
            emu.set_record(record)
            recorded = (ep.if_inet_addrs(eth1), ep.vrrp_status(adrsvc.kifname2ifindex("ips1-1"), 1))
            emu.set_record(None)
    with adrsvc.Emulator(replay=tmp_path / "session") as emu, adrsvc.Endpoint() as ep:
        assert (ep.if_inet_addrs(eth1), ep.vrrp_status(adrsvc.kifname2ifindex("ips1-1"), 1)) == \
            recorded
        with pytest.raises(adrsvc.RejectedError):
            ep.if_inet_addrs()  # never recorded
    with pytest.raises(ValueError):
        adrsvc.Emulator(config=ONE_INTERFACE, replay=tmp_path / "session")


def test_without_emulator_1_1_says_so(emulator: adrsvc.Emulator) -> None:
    if adrsvc.Emulator.has_manual_clock():
        pytest.skip("the loaded libadrsvc-emu has the manual clock")
    with pytest.raises(NotImplementedError, match="ADRSVC_EMU_1.1"):
        emulator.advance(1)


def test_wait_cap_and_the_transport_directory(emulator: adrsvc.Emulator,
                                              endpoint: adrsvc.Endpoint, tmp_path: Path) -> None:
    # A reply 1 s late comes within the library's own limit, not within a
    # cap of 0.2 s; 0 caps nothing again.
    emulator.set_fault(863, adrsvc.Fault.DELAY_MS, 1000)
    endpoint.set_wait_cap_ms(200)
    started = time.monotonic()
    assert endpoint.vsan_ip_addresses(10) is None  # timed out; the call gives no reason
    assert time.monotonic() - started < 0.9
    endpoint.set_wait_cap_ms(0)
    assert endpoint.vsan_ip_addresses(10) is not None
    emulator.set_fault(863, adrsvc.Fault.NONE)
    # The directory the emulator serves answers; an empty one says why.
    adrsvc.probe_transport_dir(emulator.transport_dir)
    empty = tmp_path / "empty"
    empty.mkdir(mode=0o700)
    with pytest.raises(OSError) as refused:
        adrsvc.probe_transport_dir(empty)
    assert refused.value.errno == errno.ENOENT and "no service socket" in refused.value.strerror
    directory, named = adrsvc.default_transport_dir()
    assert directory and named == bool(os.environ.get("ADRSVC_TRANSPORT_DIR"))
