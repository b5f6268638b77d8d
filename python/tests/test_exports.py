"""Every export of the loaded libadrsvc is bound, at the version node it is
exported under, or listed with the reason it is not; the exports are read
from the library's dynamic symbol table."""

from __future__ import annotations

import re
import shutil
import subprocess
from pathlib import Path

import pytest

import adrsvc
from adrsvc import _native

PACKAGE = Path(adrsvc.__file__).parent


def loaded_path(soname: str) -> str:
    with open("/proc/self/maps") as maps:
        for line in maps:
            path = line.split()[-1]
            if Path(path).name.startswith(soname.split(".so")[0] + ".so"):
                return path
    raise AssertionError(f"{soname} is not loaded")


def exports(soname: str) -> dict[str, str]:
    """The functions a library exports, each with its version node."""
    if shutil.which("nm") is None:
        pytest.skip("needs nm (binutils)")
    listing = subprocess.run(["nm", "-D", "--defined-only", loaded_path(soname)],
                             capture_output=True, text=True, check=True).stdout
    found = {}
    for line in listing.splitlines():
        match = re.fullmatch(r"\S+ [TW] (\w+)@@?(\S+)", line)
        if match:
            found[match.group(1)] = match.group(2)
    assert found, listing
    return found


@pytest.mark.parametrize("soname, calls, unbound", [
    (_native.LIBADRSVC, _native.ADRSVC_CALLS, _native.NOT_BOUND),
    (_native.LIBADRSVC_HOST, _native.HOST_CALLS, None),
    (_native.LIBADRSVC_EMU, _native.EMU_CALLS, None),
])
def test_exports_are_bound(soname: str, calls: tuple[_native.Prototype, ...],
                           unbound: dict[str, str] | None) -> None:
    exported = exports(soname)
    bound = {name: node for name, node, _, _ in calls}
    present_nodes = set(exported.values())
    for name, node in bound.items():
        if name in exported:
            assert exported[name] == node, f"{name} is exported under {exported[name]}"
        else:  # a call of a later node, absent from an older library as a whole
            assert node not in present_nodes, f"{name} ({node}) is not exported"
            assert getattr(getattr(_native, soname_attr(soname)), name) is None
    if unbound is None:
        return  # of the host and the emulator, only what the binding's users need
    neither = sorted(set(exported) - set(bound) - set(unbound))
    assert not neither, f"exports neither bound nor listed in NOT_BOUND with a reason: {neither}"
    stale = sorted(set(unbound) - set(exported))
    assert not stale, f"NOT_BOUND lists calls the library does not export: {stale}"
    assert all(len(reason) > 20 for reason in unbound.values())


def soname_attr(soname: str) -> str:
    return {_native.LIBADRSVC: "lib", _native.LIBADRSVC_HOST: "host",
            _native.LIBADRSVC_EMU: "emu"}[soname]


def test_every_bound_call_is_called() -> None:
    """A prototype alone binds nothing: each call is made by the package."""
    sources = "".join(p.read_text() for p in PACKAGE.glob("*.py") if p.name != "_native.py")
    calls = _native.ADRSVC_CALLS + _native.HOST_CALLS + _native.EMU_CALLS
    unused = [name for name, _, _, _ in calls if not re.search(rf"\b{name}\b", sources)]
    assert not unused


def test_nodes_of_the_loaded_libraries() -> None:
    assert _native.REQUIRED_NODES <= adrsvc.library_nodes()
    assert adrsvc.kernel_view.available() == ("ADRSVC_1.2" in adrsvc.library_nodes())
