#!/usr/bin/env python3
"""Checks a heap map: well-formed SVG, and one drawn entry per walk entry.

usage: svg_check.py MAP.svg EXPECTED.txt
EXPECTED holds one line per walk entry, in walk order: its class name.
Every entry must be drawn, as one or more rectangles of its class, each
inside the drawing and none wider than a row. The only other classed
rectangles are the bytes outside the area and the context's bookkeeping,
and neither may lie over any part of a block (a client's own block, drawn
wider than its bytes to be seen, aside).
"""
import sys
import xml.etree.ElementTree as ET

NS = "{http://www.w3.org/2000/svg}"
UNWALKED = ("outside", "bookkeeping")
EPSILON = 0.01  # pixels: positions are written to a thousandth


def overlaps(a, b):
    return (a[0] < b[0] + b[2] - EPSILON and b[0] < a[0] + a[2] - EPSILON and
            a[1] < b[1] + b[3] and b[1] < a[1] + a[3])


def main(svg_path, expected_path):
    root = ET.parse(svg_path).getroot()  # raises on malformed XML
    if root.tag != NS + "svg":
        return f"root element is {root.tag}, not svg"
    width = float(root.get("width"))
    expected = open(expected_path).read().split()
    drawn = {}
    unwalked, blocks = [], []
    for rect in root.iter(NS + "rect"):
        cls = rect.get("class")
        if cls is None:
            continue
        box = tuple(float(rect.get(k)) for k in ("x", "y", "width", "height"))
        x, w = box[0], box[2]
        if x < 0 or w < 0 or x + w > width + EPSILON:
            return f"{cls} drawn outside the picture: x {x}, width {w}"
        entry = rect.get("data-entry")
        if entry is None:
            if cls not in UNWALKED:
                return f"a {cls} rectangle names no walk entry"
            unwalked.append((cls, box))
            continue
        i = int(entry)
        if drawn.setdefault(i, cls) != cls:
            return f"entry {i} drawn as {drawn[i]} and {cls}"
        if cls != "client":
            blocks.append((i, box))
    if len(drawn) != len(expected):
        return f"{len(drawn)} entries drawn, the walk has {len(expected)}"
    for i, cls in enumerate(expected):
        if drawn.get(i) != cls:
            return f"entry {i}: drawn as {drawn.get(i)}, the walk says {cls}"
    for cls, box in unwalked:
        for i, other in blocks:
            if overlaps(box, other):
                return f"{cls} at {box} lies over entry {i} at {other}"
    return None


if __name__ == "__main__":
    problem = main(sys.argv[1], sys.argv[2])
    if problem:
        print(problem)
        sys.exit(1)
    print("map agrees with the walk")
