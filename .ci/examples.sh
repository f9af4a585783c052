#!/usr/bin/env bash
# The code in README.md and every docs/*.md cannot drift from what builds:
# each fenced block is tied, by the HTML comment right above it, to a file
# under examples/, and this script checks the tie, then builds and runs every
# example with the very lines the text shows. Text moves between these files,
# so their links to each other (and to the tree) are checked too: the file
# must exist, and an anchor must name a heading of it.
#
#   <!-- example: examples/F -->           the block is file F, byte for byte
#   <!-- example: examples/F#NAME -->      the lines of F between the lines
#                                          holding "example-begin NAME" and
#                                          "example-end NAME"
#   <!-- output: examples/S.sh -->         the block is what S prints
#   <!-- command: WHY -->                  a command that CI runs elsewhere
#                                          (.ci/run); its presets and scripts
#                                          must exist
#
# Every examples/*.sh runs from the top of the tree with bash -e, against the
# default preset's build tree; examples/install.sh installs into a temporary
# prefix. A block without a tie fails.
set -euo pipefail
cd "$(dirname "$0")/.."

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

step() { printf '\n--- %s ---\n' "$*"; }

step "the library the examples link"
cmake --preset default >/dev/null
cmake --build --preset default --target kesp kesp_host_library kesp_svg kesp_malloc
mkdir -p build

step "each example"
failed=0
for script in examples/*.sh; do
    name=$(basename "$script" .sh)
    if [ "$name" = install ]; then
        KESP_PREFIX=$work/prefix bash -e "$script" >"$work/$name.out" 2>"$work/$name.err" || status=$?
    else
        bash -e "$script" >"$work/$name.out" 2>"$work/$name.err" || status=$?
    fi
    if [ "${status:-0}" -ne 0 ]; then
        echo "FAILED: $script (exit ${status})"
        tail -20 "$work/$name.err"
        failed=$((failed + 1))
    else
        echo "ok: $script"
    fi
    unset status
done

step "the blocks of the text against the files and outputs"
python3 - "$work" README.md docs/*.md <<'PY' || failed=$((failed + 1))
import json, os, re, sys

work, docs = sys.argv[1], sys.argv[2:]
presets = json.load(open("CMakePresets.json"))
preset_names = {p["name"] for kind in presets.values() if isinstance(kind, list) for p in kind}
marker = re.compile(r"<!-- (example|output|command): (.*?) -->$")
problems = []


def region(path, name):
    lines = open(path).read().splitlines(keepends=True)
    begin = [i for i, l in enumerate(lines) if re.search(r"example-begin %s\b" % re.escape(name), l)]
    end = [i for i, l in enumerate(lines) if re.search(r"example-end %s\b" % re.escape(name), l)]
    if len(begin) != 1 or len(end) != 1 or end[0] < begin[0]:
        return None
    # The region's lines, their common indentation taken off.
    body = lines[begin[0] + 1:end[0]]
    indent = min((len(l) - len(l.lstrip(" ")) for l in body if l.strip()), default=0)
    return "".join(l[indent:] if l.strip() else l for l in body)


for doc in docs:
    lines = open(doc).read().splitlines(keepends=True)
    i = 0
    blocks = 0
    while i < len(lines):
        if not lines[i].startswith("```"):
            i += 1
            continue
        start = i
        j = i + 1
        while j < len(lines) and not lines[j].startswith("```"):
            j += 1
        text = "".join(lines[start + 1:j])
        where = "%s:%d" % (doc, start + 1)
        k = start - 1
        while k >= 0 and not lines[k].strip():
            k -= 1
        m = marker.match(lines[k].strip()) if k >= 0 else None
        blocks += 1
        if m is None:
            problems.append("%s: a block without an example, output or command tie" % where)
        elif m.group(1) == "example":
            path, _, name = m.group(2).partition("#")
            if not os.path.isfile(path):
                problems.append("%s: %s does not exist" % (where, path))
            else:
                want = region(path, name) if name else open(path).read()
                if want is None:
                    problems.append("%s: %s has no single region %s" % (where, path, name))
                elif want != text:
                    problems.append("%s: differs from %s" % (where, m.group(2)))
        elif m.group(1) == "output":
            out = os.path.join(work, os.path.basename(m.group(2))[:-3] + ".out")
            if not os.path.isfile(out):
                problems.append("%s: %s did not run" % (where, m.group(2)))
            elif open(out).read() != text:
                problems.append("%s: differs from what %s prints" % (where, m.group(2)))
        else:
            for p in re.findall(r"--preset (\S+)", text):
                if p not in preset_names:
                    problems.append("%s: no preset %s" % (where, p))
            for p in re.findall(r"(?:^|\s)((?:\.ci|bench|tests|examples)/[\w./-]+\.(?:sh|py))", text):
                if not os.path.isfile(p):
                    problems.append("%s: no file %s" % (where, p))
        i = j + 1
    print("%s: %d blocks" % (doc, blocks))

def anchors(path):
    """The anchors a heading of a Markdown file gets, as the forge makes them."""
    found, fenced = set(), False
    for l in open(path).read().splitlines():
        if l.startswith("```"):
            fenced = not fenced
        elif not fenced and re.match(r"#{1,6} ", l):
            slug = re.sub(r"[^\w\- ]", "", l.lstrip("#").strip().lower()).replace(" ", "-")
            n, base = 1, slug
            while slug in found:
                slug, n = "%s-%d" % (base, n), n + 1
            found.add(slug)
    return found


for doc in docs:
    text = re.sub(r"```.*?```", "", open(doc).read(), flags=re.S)
    for target in re.findall(r"\]\(([^)\s]+)\)", text):
        if re.match(r"[a-z]+:", target):
            continue
        path, _, anchor = target.partition("#")
        path = os.path.normpath(os.path.join(os.path.dirname(doc), path)) if path else doc
        if not os.path.exists(path):
            problems.append("%s: a link to %s, which does not exist" % (doc, target))
        elif anchor and path.endswith(".md") and anchor not in anchors(path):
            problems.append("%s: a link to %s, which has no heading %s" % (doc, target, anchor))

for p in problems:
    print("FAILED:", p)
sys.exit(1 if problems else 0)
PY

echo
echo "examples: $failed failed"
[ "$failed" -eq 0 ]
