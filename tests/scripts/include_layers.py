#!/usr/bin/env python3
"""Checks that the includes of the product's sources follow the modules' CMake dependencies.

A source of a module may include its own module's headers and those of the modules it depends on,
directly or through others, as its CMakeLists.txt says (DEPENDS varnwick_x of varnwick_module, or
target_link_libraries for the relay server; a program's executable that links varnwick_core builds on
every module of the client); never a test's, and never a module above it. Inside
a module, the rooms (its subfolders) include each other without a circle.
"""
import os
import re
import sys

root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", ".."))
include = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
dependency = re.compile(r"\bvarnwick_(\w+)")
not_modules = {"toolchain", "pch", "embed_files", "windows_resources"}


def module_of_target(name):
    return "relay-server" if name == "relay_service" else name


def read_dependencies():
    """Each module folder and the modules its CMakeLists.txt names as its dependencies."""
    modules = {}
    texts = {}
    for folder in sorted(os.listdir(root)):
        cmake = os.path.join(root, folder, "CMakeLists.txt")
        if folder in ("tests", "bench", "cmake", "scripts") or not os.path.isfile(cmake):
            continue
        with open(cmake, encoding="utf-8") as file:
            text = file.read()
        texts[folder] = text
        named = set()
        for line in re.findall(r"(?:DEPENDS|target_link_libraries\(varnwick_relay_service)[^)\n]*", text):
            named |= {module_of_target(n) for n in dependency.findall(line)} - not_modules
        modules[folder] = named - {folder}
        if re.search(r"target_link_libraries\([^)]*\bvarnwick_core\b", text):
            modules[folder].add("core")
    clients = {name for name, text in texts.items() if "varnwick_module(" in text}
    for folder, named in modules.items():
        if "core" in named:
            modules[folder] = (named - {"core"}) | (clients - {folder})
    return modules


def closure(modules):
    reach = {}

    def visit(name, path):
        if name in path:
            sys.exit("include_layers: the modules depend on each other in a circle: " + " -> ".join(path + [name]))
        if name not in reach:
            below = set()
            for other in modules.get(name, ()):
                below |= {other} | visit(other, path + [name])
            reach[name] = below
        return reach[name]

    for name in modules:
        visit(name, [])
    return reach


def sources(folder):
    for directory, _, names in os.walk(os.path.join(root, folder)):
        for name in sorted(names):
            if name.endswith((".cpp", ".hpp", ".h")):
                path = os.path.join(directory, name)
                with open(path, encoding="utf-8") as file:
                    yield os.path.relpath(path, root), include.findall(file.read())


def room_of(path):
    parts = path.split("/")
    return parts[1] if len(parts) > 2 else None


def room_circle(edges):
    state = {}

    def visit(room, path):
        if state.get(room) == "open":
            return path[path.index(room):] + [room]
        if state.get(room) == "done":
            return None
        state[room] = "open"
        for other in sorted(edges.get(room, ())):
            found = visit(other, path + [room])
            if found:
                return found
        state[room] = "done"
        return None

    for room in sorted(edges):
        found = visit(room, [])
        if found:
            return found
    return None


def main():
    modules = read_dependencies()
    reach = closure(modules)
    faults = []
    for module in sorted(modules):
        rooms = {}
        for path, includes in sources(module):
            for target in includes:
                top = target.split("/")[0]
                if top == module:
                    here, there = room_of(path), room_of(target)
                    if here and there and here != there:
                        rooms.setdefault(here, set()).add(there)
                elif top == "tests" or (top in modules and top not in reach[module]):
                    faults.append(f"{path} includes {target}, which {module}/ does not build on")
        circle = room_circle(rooms)
        if circle:
            faults.append(f"the rooms of {module}/ include each other in a circle: " + " -> ".join(circle))
    for fault in faults:
        print(fault)
    if faults:
        sys.exit(1)
    print("include_layers: " + ", ".join(f"{m} on {{{', '.join(sorted(reach[m]))}}}" for m in sorted(modules)))


if __name__ == "__main__":
    main()
