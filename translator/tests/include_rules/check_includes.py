#!/usr/bin/env python3
"""Checks the include directions between the service's folders.

Usage: check_includes.py SRC_DIR

Each folder of SRC_DIR may include, besides itself and the libraries outside
it (core, wire, common):
  base/              nothing else
  channel/           base/
  upstream/          channel/, base/
  outputs/<name>/    channel/, base/ (never another output)
  http/              base/
  shell/             base/, and any folder's *_settings.hpp
  main.cpp           everything
No other file may lie directly in SRC_DIR. Prints every breach and exits 1
when there is one.
"""
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
ALLOWED = {
    "base": set(),
    "channel": {"base"},
    "upstream": {"channel", "base"},
    "http": {"base"},
    "shell": {"base"},
}
SOURCE_SUFFIXES = {".cpp", ".hpp", ".h", ".cc"}


def folder_of(relative: pathlib.PurePosixPath):
    """The folder a path belongs to: "outputs/<name>" or its first part."""
    parts = relative.parts
    if len(parts) < 2:
        return None
    if parts[0] == "outputs":
        return "/".join(parts[:2]) if len(parts) > 2 else None
    return parts[0]


def allowed(source: str, target: str, included: pathlib.PurePosixPath) -> bool:
    if source == target:
        return True
    if source.startswith("outputs/"):
        return target in {"channel", "base"}
    if source == "shell" and included.name.endswith("_settings.hpp"):
        return True
    return target in ALLOWED.get(source, set())


def main() -> int:
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    root = pathlib.Path(sys.argv[1])
    folders = {p.name for p in root.iterdir() if p.is_dir()}
    breaches = []
    for path in sorted(root.rglob("*")):
        if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
            continue
        relative = pathlib.PurePosixPath(path.relative_to(root).as_posix())
        source = folder_of(relative)
        if source is None:
            if relative.stem != "main":
                breaches.append(f"{relative}: lies directly in the source folder")
            continue
        for match in INCLUDE.finditer(path.read_text(encoding="utf-8", errors="replace")):
            included = pathlib.PurePosixPath(match.group(1))
            if included.parts[0] not in folders:
                continue  # a library outside the service, or a system header
            target = folder_of(included)
            if target is None:
                breaches.append(f"{relative}: includes {included}, which names no folder")
            elif not allowed(source, target, included):
                breaches.append(f"{relative}: {source}/ may not include {included}")
    for breach in breaches:
        print(breach)
    return 1 if breaches else 0


if __name__ == "__main__":
    sys.exit(main())
