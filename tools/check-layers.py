#!/usr/bin/env python3
# Checks the layering of src/: no file includes a header of a layer above its own, and the modules
# (a header and its source file) include one another in no circle. Exit code 1 with a list of the
# faults when either is broken; run from anywhere: tools/check-layers.py [SOURCE_DIR].
#
# The layers, lowest first, and what each may include besides its own headers:
#   base      text, json, clock, fatal_error, guarded, line buffer and queue, the service address
#   platform  the platform interfaces (src/platform/*.h) and their backends (posix/, win32/): base
#   core      the other modules in src/: base, platform
#   qt        the desktop shell's Qt modules (src/platform/qt/): base, platform
#   program   main.cpp: any
import re
import sys
from pathlib import Path

BASE_MODULES = {"text", "json", "clock", "fatal_error", "guarded", "line_buffer", "line_queue", "service_address"}
MAY_INCLUDE = {
    "base": {"base"},
    "platform": {"base", "platform"},
    "core": {"base", "platform", "core"},
    "qt": {"base", "platform", "qt"},
    "program": {"base", "platform", "core", "qt", "program"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def layer_of(rel: Path) -> str:
    parts = rel.parts
    if parts[0] == "platform":
        return "qt" if len(parts) > 2 and parts[1] == "qt" else "platform"
    if rel.stem == "main":
        return "program"
    return "base" if rel.stem in BASE_MODULES else "core"


def module_of(rel: Path) -> str:
    return str(rel.with_suffix(""))


def find_circle(edges):
    """One circle of the module graph as a list of modules, or None."""
    state = {}  # module -> 1 while on the path, 2 when done
    path = []

    def visit(node):
        state[node] = 1
        path.append(node)
        for nxt in sorted(edges.get(node, ())):
            if state.get(nxt) == 1:
                return path[path.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt)
                if found:
                    return found
        path.pop()
        state[node] = 2
        return None

    for node in sorted(edges):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


def main() -> int:
    root = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent
    src = root / "src"
    files = sorted(p for p in src.rglob("*") if p.suffix in {".h", ".cpp"})
    if not files:
        print(f"check-layers: no sources under {src}", file=sys.stderr)
        return 2
    faults = []
    edges = {}
    for path in files:
        rel = path.relative_to(src)
        layer = layer_of(rel)
        for name in INCLUDE.findall(path.read_text(encoding="utf-8", errors="replace")):
            target = src / name
            if not target.is_file():
                continue  # a generated header or one beside the file (the Qt modules' own)
            target_rel = target.relative_to(src)
            target_layer = layer_of(target_rel)
            if target_layer not in MAY_INCLUDE[layer]:
                faults.append(f"src/{rel}: {layer} includes {name} ({target_layer})")
            if module_of(target_rel) != module_of(rel):
                edges.setdefault(module_of(rel), set()).add(module_of(target_rel))
    circle = find_circle(edges)
    if circle:
        faults.append("modules include one another in a circle: " + " -> ".join(circle))
    for fault in faults:
        print(fault)
    if faults:
        return 1
    print(f"check-layers: {len(files)} files, {len(edges)} modules with includes, no upward include, no circle")
    return 0


if __name__ == "__main__":
    sys.exit(main())
