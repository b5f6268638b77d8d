"""The Python examples of docs/python.md run, and print what the page shows
after them."""

from __future__ import annotations

import contextlib
import io
import re

import pytest

from conftest import SOURCE_DIR

PAGE = SOURCE_DIR / "docs" / "python.md"


def examples() -> list[tuple[str, str | None]]:
    if not PAGE.exists():
        return []
    text = PAGE.read_text()
    found = []
    for match in re.finditer(r"```python\n(.*?)```\n(?:\n```\n(.*?)```\n)?", text, re.S):
        found.append((match.group(1), match.group(2)))
    return found


@pytest.mark.skipif(not PAGE.exists(), reason="needs the source tree's docs/python.md")
@pytest.mark.parametrize("code, shown", examples())
def test_example(code: str, shown: str | None) -> None:
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        exec(compile(code, str(PAGE), "exec"), {})
    if shown is not None:
        assert printed.getvalue() == shown
