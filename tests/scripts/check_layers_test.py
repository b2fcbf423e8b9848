#!/usr/bin/env python3
"""scripts/check-layers against its fixtures: a tree whose one area holds
tests/fixtures/check-layers/flagged.cc, every code line of which must be
named, and passed.cc, none of which may be.

Usage: check_layers_test.py SCRIPT FIXTURES
"""

import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path


def code_lines(path):
    """Numbers of the lines that are neither blank nor comments, nor the
    second line of a statement."""
    numbers = []
    statement_open = False
    for number, line in enumerate(path.read_text().splitlines(), start=1):
        text = line.strip()
        if not text or text.startswith(("//", "/*")):
            continue
        if not statement_open:
            numbers.append(number)
        statement_open = not text.endswith((";", "}", "{"))
    return numbers


def run(script, root):
    result = subprocess.run([sys.executable, str(script), str(root)], capture_output=True, text=True)
    named = {}
    for line in result.stderr.splitlines():
        match = re.match(r"check-layers: (Core/area/\w+\.cc):(\d+): (.*)", line)
        if match:
            named.setdefault(match.group(1), {}).setdefault(int(match.group(2)), []).append(match.group(3))
        elif line.strip():
            print(f"unexpected output: {line}")
            return result.returncode, None
    return result.returncode, named


def main():
    script, fixtures = Path(sys.argv[1]), Path(sys.argv[2])
    failures = []
    with tempfile.TemporaryDirectory(prefix="vx-check-layers-") as folder:
        root = Path(folder)
        (root / "CMakeLists.txt").write_text("set(VANTORIX_AREAS Platform Core/area)\n")
        (root / "Core" / "area").mkdir(parents=True)
        (root / "Platform").mkdir()

        shutil.copy(fixtures / "passed.cc", root / "Core" / "area" / "passed.cc")
        code, named = run(script, root)
        if code != 0 or named:
            failures.append(f"passed.cc alone: exit {code}, named {named}")

        shutil.copy(fixtures / "flagged.cc", root / "Core" / "area" / "flagged.cc")
        code, named = run(script, root)
        if code == 0:
            failures.append("flagged.cc: the check passed")
        named = named or {}
        flagged = named.get("Core/area/flagged.cc", {})
        lines = (fixtures / "flagged.cc").read_text().splitlines()
        for number in code_lines(fixtures / "flagged.cc"):
            if number not in flagged:
                failures.append(f"flagged.cc:{number} not named: {lines[number - 1].strip()}")
        for number in sorted(set(flagged) - set(code_lines(fixtures / "flagged.cc"))):
            failures.append(f"flagged.cc:{number} named off a statement's first line: {flagged[number]}")
        if "Core/area/passed.cc" in named:
            failures.append(f"passed.cc named beside flagged.cc: {named['Core/area/passed.cc']}")

        # The platform layer's backend may call the system: the same lines pass there.
        (root / "Core" / "area" / "flagged.cc").unlink()
        (root / "Platform" / "linux").mkdir()
        shutil.copy(fixtures / "flagged.cc", root / "Platform" / "linux" / "flagged.cc")
        code, named = run(script, root)
        if code != 0 or named:
            failures.append(f"flagged.cc in Platform/linux: exit {code}, named {named}")

    for failure in failures:
        print(failure)
    print(f"check_layers_test: {'FAILED' if failures else 'passed'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
