#!/usr/bin/env python3
"""The library's folders stand on floors, and an #include only points down or
across: the public headers at the bottom, the static and extendable buddies,
the host's semaphores and the SVG writer above them, the manager above the
buddies, the drop-in malloc on top. Within a folder, headers include each
other without a circle. Prints each arrow that points up and each circle of
headers, and exits 1 if there is one.

    include_floors.py TOP_OF_THE_TREE
"""
import os
import re
import sys

FLOORS = {"include": 0, "buddy": 1, "os_dep": 1, "svg": 1, "kesp": 2, "malloc": 3}
SOURCES = (".h", ".c", ".cpp")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def library_files(top):
    for folder in FLOORS:
        for root, _, names in os.walk(os.path.join(top, folder)):
            for name in sorted(names):
                if name.endswith(SOURCES):
                    yield os.path.relpath(os.path.join(root, name), top)


def resolve(top, includer, name):
    """The file an include names: beside the includer first, then the
    folders from the lowest floor up, as the build's include paths give."""
    here = os.path.normpath(os.path.join(os.path.dirname(includer), name))
    if os.path.isfile(os.path.join(top, here)):
        return here
    for folder in sorted(FLOORS, key=FLOORS.get):
        there = os.path.normpath(os.path.join(folder, name))
        if os.path.isfile(os.path.join(top, there)):
            return there
    return None  # a system header or a generated one


def folder_of(path):
    return path.split(os.sep)[0]


def main():
    top = sys.argv[1]
    edges = {}
    failed = False
    for path in library_files(top):
        with open(os.path.join(top, path), encoding="utf-8") as f:
            text = f.read()
        edges[path] = []
        for name in INCLUDE.findall(text):
            target = resolve(top, path, name)
            if target is None:
                continue
            if folder_of(target) not in FLOORS:
                print(f"{path} includes {target}, outside the library")
                failed = True
                continue
            edges[path].append(target)
            if FLOORS[folder_of(target)] > FLOORS[folder_of(path)]:
                print(f"{path} includes {target}, a floor up")
                failed = True

    # Circles: a depth-first walk that meets a header on its own path.
    state = {}

    def visit(node, path):
        nonlocal failed
        state[node] = "open"
        for target in edges.get(node, []):
            if state.get(target) == "open":
                circle = path[path.index(target):] + [target]
                print("circle: " + " -> ".join(circle))
                failed = True
            elif target not in state:
                visit(target, path + [target])
        state[node] = "done"

    for node in sorted(edges):
        if node not in state:
            visit(node, [node])
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
