"""The binding's copies of the header's constants equal the header's, and
each status raises its exception."""

from __future__ import annotations

import errno
import os
import re

import pytest

import adrsvc
from adrsvc import endpoint, errors
from conftest import SOURCE_DIR


def header(name: str) -> str:
    for path in (SOURCE_DIR / "include" / name, SOURCE_DIR / "host" / "include" / name):
        if path.exists():
            return path.read_text()
    pytest.skip(f"needs the source tree's {name} (ADRSVC_SOURCE_DIR)")


def test_statuses_equal_the_header() -> None:
    text = header("adrsvc.h")
    values = {name: int(value, 16) for name, value in
              re.findall(r"#define (ADRSVC_ERR_\w+)\s+UINT32_C\((0x[0-9A-Fa-f]+)\)", text)}
    block = text[text.index("#define ADRSVC_STATUS_LIST(X)"):]
    block = block[:block.index("\n\n")].replace("\\\n", " ")
    listed = [(name, re.sub(r'"\s+"', "", meaning)) for name, meaning in
              re.findall(r'X\((ADRSVC_ERR_\w+),\s*((?:"[^"]*"\s*)+)\)', block)]
    listed = [(name, meaning.strip().strip('"')) for name, meaning in listed]
    assert [(values[name], name, meaning) for name, meaning in listed] == list(errors.STATUSES)
    assert set(values) == {name for _, name, _ in errors.STATUSES}


def test_other_constants_equal_the_headers() -> None:
    platform, emu, lib = header("adrsvc_platform.h"), header("adrsvc_emu.h"), header("adrsvc.h")
    words = dict(re.findall(r"ADRSVC_RECV_(WORD_\w+|REPLY) = (\d+)", platform))
    assert {k: int(v) for k, v in words.items()} == {
        "WORD_KIND": endpoint._RECV_WORD_KIND, "WORD_WAIT": endpoint._RECV_WORD_WAIT,
        "WORD_TOKEN": endpoint._RECV_WORD_TOKEN, "REPLY": endpoint._RECV_REPLY}
    faults = re.findall(r"ADRSVC_EMU_FAULT_(\w+)", emu[emu.index("typedef enum"):])
    assert faults == [f.name for f in adrsvc.Fault]
    assert f"ADRSVC_IF_INDEX_ALL 0x{adrsvc.IF_INDEX_ALL:X}u" in lib
    assert "ADRSVC_AF_IPV4 1u" in lib and "ADRSVC_AF_IPV6 2u" in lib
    changes = {name: int(value) for name, value in
               re.findall(r"#define ADRSVC_KERNEL_CHANGE_(\w+)\s+UINT32_C\((\d+)\)", lib)}
    if changes:  # the kernel view's header
        assert changes == {**{k.name: k.value for k in adrsvc.ChangeKind},
                           **{a.name: a.value for a in adrsvc.ChangeAction}}


@pytest.mark.parametrize("status, kind, name", [
    (errors.ERR_ADDR_NOT_FOUND, adrsvc.AddressNotFoundError, "ADRSVC_ERR_ADDR_NOT_FOUND"),
    (errors.ERR_INVALID_FAMILY, adrsvc.InvalidAddressError, "ADRSVC_ERR_INVALID_FAMILY"),
    (errors.ERR_ROUTE_MASK, adrsvc.InvalidRouteError, "ADRSVC_ERR_ROUTE_MASK"),
    (errors.ERR_REJECTED, adrsvc.RejectedError, "ADRSVC_ERR_REJECTED"),
    (errors.ERR_NO_GATEWAY, adrsvc.NoGatewayError, "ADRSVC_ERR_NO_GATEWAY"),
    (errors.ERR_SYSTEM | errno.ETIMEDOUT, adrsvc.SystemCallError, "ADRSVC_ERR_SYSTEM"),
    (0x40220FFF, adrsvc.AdrsvcError, "0x40220FFF"),  # none the library defines
])
def test_status_exceptions(status: int, kind: type[adrsvc.AdrsvcError], name: str) -> None:
    error = errors.error_for(status, "adrsvc_call")
    assert type(error) is kind and isinstance(error, adrsvc.AdrsvcError)
    assert (error.status, error.name) == (status, name)
    assert str(error).startswith(f"adrsvc_call: {name} (")
    if kind is adrsvc.SystemCallError:
        assert isinstance(error, adrsvc.SystemCallError) and error.errno == errno.ETIMEDOUT
        assert "timed out" in str(error)


def test_version_is_the_projects() -> None:
    version = os.environ.get("ADRSVC_PROJECT_VERSION")
    if not version:
        pytest.skip("needs the build's version (ADRSVC_PROJECT_VERSION, set by ctest)")
    assert adrsvc.__version__ == version  # python/adrsvc/_version.py follows project(VERSION)
