#!/usr/bin/env python3
"""Checks a heap map: well-formed SVG, and one drawn entry per walk entry.

usage: svg_check.py MAP.svg EXPECTED.txt
EXPECTED holds one line per walk entry, in walk order: its class name.
Every entry must be drawn, as one or more rectangles of its class, each
inside the drawing and none wider than a row.
"""
import sys
import xml.etree.ElementTree as ET

NS = "{http://www.w3.org/2000/svg}"


def main(svg_path, expected_path):
    root = ET.parse(svg_path).getroot()  # raises on malformed XML
    if root.tag != NS + "svg":
        return f"root element is {root.tag}, not svg"
    width = float(root.get("width"))
    expected = open(expected_path).read().split()
    drawn = {}
    for rect in root.iter(NS + "rect"):
        entry = rect.get("data-entry")
        if entry is None:
            continue
        i = int(entry)
        cls = rect.get("class")
        if drawn.setdefault(i, cls) != cls:
            return f"entry {i} drawn as {drawn[i]} and {cls}"
        x, w = float(rect.get("x")), float(rect.get("width"))
        if x < 0 or w < 0 or x + w > width + 0.01:
            return f"entry {i} drawn outside the picture: x {x}, width {w}"
    if len(drawn) != len(expected):
        return f"{len(drawn)} entries drawn, the walk has {len(expected)}"
    for i, cls in enumerate(expected):
        if drawn.get(i) != cls:
            return f"entry {i}: drawn as {drawn.get(i)}, the walk says {cls}"
    return None


if __name__ == "__main__":
    problem = main(sys.argv[1], sys.argv[2])
    if problem:
        print(problem)
        sys.exit(1)
    print("map agrees with the walk")
