#!/usr/bin/env python3
"""Every JSON output of the golden cases matches the schema in docs/json.md.

    cli_json_schema.py DOCS_JSON_MD GOLDEN_DIR

Each case whose command line asks for JSON (-j, --json) and whose standard
output is not empty is validated against the schema of its command, and
against the shared "schema": 1 version; every command of the schema must be
covered by at least one case.
"""
import json
import pathlib
import re
import shlex
import sys

import jsonschema

doc, golden_dir = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
blocks = re.findall(r"^```json\n(.*?)^```", doc.read_text(), re.S | re.M)
schema = json.loads(blocks[-1])
commands = schema["commands"]
shapes = schema["shapes"]
value_options = {"--config", "--transport", "--timeout", "--shape"}


def command_of(words):
    """The longest command of the schema that the words begin with."""
    plain, skip = [], False
    for w in words:
        if skip:
            skip = False
        elif w in value_options:
            skip = True
        elif not w.startswith("-"):
            plain.append(w)
    for n in range(len(plain), 0, -1):
        if " ".join(plain[:n]) in commands:
            return " ".join(plain[:n])
    return None


failures, covered = [], set()
for case in sorted(golden_dir.glob("*.golden")):
    text = case.read_text()
    words = shlex.split(text.splitlines()[0].removeprefix("$ adrsvc "))
    shape = words[words.index("--shape") + 1] if "--shape" in words[:-1] else None
    if "-j" not in words and "--json" not in words and shape is None:
        continue
    stdout = text.split("--- stdout\n", 1)[1].split("--- stderr\n", 1)[0]
    if not stdout.strip():
        continue
    if shape is not None:
        if shape not in shapes:
            continue  # refused on the command line
        covered.add("--shape " + shape)
        try:
            jsonschema.Draft202012Validator(shapes[shape]).validate(json.loads(stdout))
        except (jsonschema.ValidationError, json.JSONDecodeError) as e:
            failures.append(f"{case.name}: {e}")
        continue
    command = command_of(words)
    if command is None:
        failures.append(f"{case.name}: no schema for {' '.join(words)}")
        continue
    covered.add(command)
    full = {"$defs": schema["$defs"], "allOf": [{"$ref": "#/$defs/versioned"}, commands[command]],
            "type": "object"}
    try:
        jsonschema.Draft202012Validator(full).validate(json.loads(stdout))
    except (jsonschema.ValidationError, json.JSONDecodeError) as e:
        failures.append(f"{case.name}: {e}")

for command in sorted((set(commands) | {"--shape " + s for s in shapes}) - covered):
    failures.append(f"no golden JSON case for '{command}'")
for f in failures:
    print("FAILED:", f)
print(f"{len(covered)} commands checked, {len(failures)} failures")
sys.exit(1 if failures else 0)
