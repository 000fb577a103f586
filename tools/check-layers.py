#!/usr/bin/env python3
# Checks the layering of src/: no file includes a header of a layer above its own, and the modules
# (a header and its source file) include one another in no circle. Exit code 1 with a list of the
# faults when either is broken; run from anywhere: tools/check-layers.py [SOURCE_DIR].
#
# The layers are those of the build: each library of cmake/layers.cmake owns the folders its
# sources are globbed from and may include what it links (PUBLIC, transitively); the Qt modules
# (src/platform/qt/, CMakeLists.txt) link the platform library; the executable's entry
# (src/main.cpp) sits on top and may include any layer but the Qt modules, which it only loads.
import re
import sys
from pathlib import Path

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
GLOB = re.compile(r"file\(GLOB OMBRIX_(\w+)_SOURCES CONFIGURE_DEPENDS([^)]*)\)")
FOLDER = re.compile(r"\$\{CMAKE_SOURCE_DIR\}/src/([^*\s]*)\*\.cpp")
LINKS = re.compile(r"target_link_libraries\(ombrix_(\w+) PUBLIC([^)]*)\)")


def read_layers(root: Path):
    """(folder of src/ -> layer, layer -> the layers it may include) from cmake/layers.cmake."""
    text = (root / "cmake" / "layers.cmake").read_text(encoding="utf-8")
    folders = {}
    for name, paths in GLOB.findall(text):
        for folder in FOLDER.findall(paths):
            for backend in ("posix", "win32"):
                folders[folder.replace("${OMBRIX_BACKEND}", backend)] = name.lower()
    links = {name: set(re.findall(r"\bombrix_(\w+)", deps)) for name, deps in LINKS.findall(text)}
    if not folders or not links:
        raise SystemExit(f"check-layers: no layer libraries read from {root / 'cmake' / 'layers.cmake'}")
    folders["platform/qt/"] = "qt"
    links["qt"] = {"platform"}
    may = {}
    for layer in set(folders.values()):
        seen, todo = {layer}, [layer]
        while todo:
            for below in links.get(todo.pop(), ()):
                if below not in seen:
                    seen.add(below)
                    todo.append(below)
        may[layer] = seen
    may["program"] = set(folders.values()) - {"qt"} | {"program"}
    return folders, may


def layer_of(rel: Path, folders) -> str:
    if rel.as_posix() == "main.cpp":
        return "program"
    folder = rel.parent.as_posix() + "/" if rel.parent != Path(".") else ""
    if folder not in folders:
        raise SystemExit(f"check-layers: src/{rel} lies in no layer of the build")
    return folders[folder]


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
    folders, may_include = read_layers(root)
    faults = []
    edges = {}
    for path in files:
        rel = path.relative_to(src)
        layer = layer_of(rel, folders)
        for name in INCLUDE.findall(path.read_text(encoding="utf-8", errors="replace")):
            target = src / name
            if not target.is_file():
                continue  # a generated header or one beside the file (the Qt modules' own)
            target_rel = target.relative_to(src)
            target_layer = layer_of(target_rel, folders)
            if target_layer not in may_include[layer]:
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
