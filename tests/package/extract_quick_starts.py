#!/usr/bin/env python3
"""Writes each quick-start block of the README to OUT_DIR/NAME.sh.

    extract_quick_starts.py README OUT_DIR NAME...

A block is the fenced code block that follows a line
"<!-- quick start: NAME -->". Every NAME asked for must be there exactly
once, so that a renamed or dropped block fails the test instead of leaving
it out.
"""
import re
import sys
from pathlib import Path

MARK = re.compile(r"^<!-- quick start: ([a-z0-9-]+) -->$")


def blocks(text: str) -> dict[str, list[str]]:
    found: dict[str, list[str]] = {}
    lines = text.splitlines()
    i = 0
    while i < len(lines):
        mark = MARK.match(lines[i])
        i += 1
        if not mark:
            continue
        name = mark.group(1)
        if name in found:
            sys.exit(f"extract_quick_starts: two blocks named {name}")
        if i >= len(lines) or not lines[i].startswith("```"):
            sys.exit(f"extract_quick_starts: no code block right after the mark {name}")
        i += 1
        body = []
        while i < len(lines) and not lines[i].startswith("```"):
            body.append(lines[i])
            i += 1
        if i == len(lines):
            sys.exit(f"extract_quick_starts: the block {name} is not closed")
        found[name] = body
    return found


def main() -> None:
    readme, out, *names = sys.argv[1:]
    found = blocks(Path(readme).read_text(encoding="utf-8"))
    missing = [name for name in names if name not in found]
    if missing:
        sys.exit(f"extract_quick_starts: no quick start named {', '.join(missing)} in {readme}")
    for name in names:
        Path(out, f"{name}.sh").write_text("\n".join(found[name]) + "\n", encoding="utf-8")


if __name__ == "__main__":
    main()
