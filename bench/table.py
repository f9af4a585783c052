#!/usr/bin/env python3
"""Prints the table of one run of bench/run.sh from the files it left.

Every figure is the median over all repetitions of all rounds; the spread is
the lowest and highest repetition. Ratios are library / peer, both medians of
this run.
"""
import json
import pathlib
import statistics
import sys

UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
LIBRARY = ["kesp_static", "kesp_client", "kesp_client_locking"]
PEERS = ["glibc_malloc", "std_pmr_pool", "mimalloc_heap"]
CHURN = ["a_lifo", "b_steady", "c_mixed_large", "d_lookup"]
TITLES = {
    "a_lifo": "a. LIFO pairs, 64 B",
    "b_steady": "b. steady state, 10,000 live, 16..4096 B",
    "c_mixed_large": "c. mixed large, 2,000 live, 16 B..256 KiB",
    "d_lookup": "d. size lookup",
}


def load(out):
    samples = {}
    lookup = {}
    for f in sorted(out.glob("*.json")):
        doc = json.loads(f.read_text())
        for k, v in doc.get("context", {}).items():
            if k.startswith("lookup:"):
                lookup[k[7:]] = v
        for b in doc["benchmarks"]:
            if b.get("run_type") != "iteration" or b.get("error_occurred"):
                continue
            parts = b["name"].split("/")
            workload, alloc = parts[0], parts[1]
            threads = next((int(p[8:]) for p in parts if p.startswith("threads:")), None)
            if "items_per_second" in b:
                ns = 1e9 / b["items_per_second"]
            else:
                ns = b["real_time"] * UNIT_NS[b["time_unit"]]
            samples.setdefault((workload, alloc, threads), []).append(ns)
    return samples, lookup


def load_instructions(out):
    instr = {}
    f = out / "instructions.txt"
    if f.exists():
        for line in f.read_text().split("\n"):
            fields = line.split()
            if len(fields) == 3:
                instr[fields[0]] = int(fields[2]) / int(fields[1])
    return instr


def fmt(ns, unit=False):
    """ns in the main tables (whose heading gives the unit), else with a unit."""
    if ns >= 1e6:
        return f"{ns / 1e6:.2f} ms"
    if ns >= 1e4 or (unit and ns >= 1e3):
        return f"{ns / 1e3:.1f} µs"
    return f"{ns:.1f}" + (" ns" if unit else "")


def main():
    out = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build/bench/results")
    samples, lookup = load(out)
    instr = load_instructions(out)
    med = {k: statistics.median(v) for k, v in samples.items()}
    n = min((len(v) for v in samples.values()), default=0)

    print("Parameters (fixed in bench/params.h):")
    for line in (out / "params.txt").read_text().splitlines():
        print("  " + line)
    print(f"\nns per op: median of {n} or more interleaved repetitions; spread = fastest..slowest repetition.")
    print("Ratios: library / peer, same run. Lower is better for the library.\n")

    have_instr = bool(instr)
    head = ["workload", "allocator", "ns/op", "spread"] + (["instr/op"] if have_instr else [])
    head += ["/glibc", "/pmr", "/mimalloc"]
    rows = []
    for w in CHURN:
        for a in LIBRARY + PEERS:
            key = (w, a, None)
            if key not in med:
                if w == "d_lookup":
                    rows.append([TITLES[w], a, "cannot", "", *([""] if have_instr else []), "", "", ""])
                continue
            v = samples[key]
            row = [TITLES[w], a, fmt(med[key]), f"{fmt(min(v))}..{fmt(max(v))}"]
            if have_instr:
                i = instr.get(f"{w}/{a}")
                row.append(f"{i:.0f}" if i is not None else "")
            for p in PEERS:
                pk = (w, p, None)
                row.append(f"{med[key] / med[pk]:.2f}×" if a in LIBRARY and pk in med else "")
            rows.append(row)
    print_table(head, rows)
    print("\nSize lookup from an interior address: " + ", ".join(
        f"{a} {lookup.get(a, '?')}" for a in LIBRARY + PEERS if a in lookup) +
        " (start: only from the address the allocation returned; none: no size query at all).")

    print("\ne. creation over 1 GiB")
    rows = []
    for s in ("16", "4096"):
        k, f = (f"e_create_{s}", "kesp_static", None), (f"e_create_{s}", "memset_floor", None)
        if k in med and f in med:
            rows.append([f"smallest {s} B", fmt(med[k], True), fmt(med[f], True), f"{med[k] / med[f]:.2f}×"])
    print_table(["area", "buddy_init", "memset floor", "ratio"], rows)

    print("\nf. contended: ns per op of the summed throughput of all threads")
    rows = []
    one = med.get(("f_contended", "kesp_client_locking", 1))
    for t in (1, 2, 4, 8):
        k, g = ("f_contended", "kesp_client_locking", t), ("f_contended", "glibc_malloc", t)
        if k in med and g in med:
            rows.append([str(t), fmt(med[k]), fmt(med[g]), f"{med[k] / med[g]:.2f}×",
                         f"{one / med[k]:.2f}×"])
    print_table(["threads", "kesp locking", "glibc", "kesp/glibc", "kesp throughput / 1 thread"], rows)

    print("\ng. memory efficiency on b: peak requested live bytes / bytes needed")
    rows = []
    eff = out / "efficiency.jsonl"
    effs = {}
    if eff.exists():
        for line in eff.read_text().splitlines():
            e = json.loads(line)
            effs[e["allocator"]] = e
            if "error" in e:
                rows.append([e["allocator"], e["error"], "", ""])
            else:
                rows.append([e["allocator"], f"{e['ratio']:.3f}", f"{e['bytes'] / 2**20:.1f} MiB", e["method"]])
    print_table(["allocator", "ratio", "bytes", "how"], rows)

    print("\nTargets")
    rows = []

    def target(what, value, limit, at_least=False):
        if value is None:
            rows.append([what, "n/a", "", ""])
            return
        ok = value >= limit if at_least else value <= limit
        rows.append([what, f"{value:.2f}", ("≥ " if at_least else "≤ ") + f"{limit}", "met" if ok else "MISSED"])

    def ratio(w, a, b, ta=None, tb=None):
        x, y = med.get((w, a, ta)), med.get((w, b, tb))
        return x / y if x and y else None

    target("b: static buddy / glibc", ratio("b_steady", "kesp_static", "glibc_malloc"), 0.5)
    target("b: client / glibc", ratio("b_steady", "kesp_client", "glibc_malloc"), 0.7)
    target("a: static buddy / glibc", ratio("a_lifo", "kesp_static", "glibc_malloc"), 1.0)
    target("c: static buddy / glibc", ratio("c_mixed_large", "kesp_static", "glibc_malloc"), 1.0)
    target("d: buddy_msize interior / malloc_usable_size start",
           ratio("d_lookup", "kesp_static", "glibc_malloc"), 1.0)
    for s in ("16", "4096"):
        target(f"e: creation {s} B / memset floor", ratio(f"e_create_{s}", "kesp_static", "memset_floor"), 1.1)
    f8 = ratio("f_contended", "kesp_client_locking", "kesp_client_locking", 1, 8)
    target("f: throughput 8 threads / 1 thread", f8, 0.5, at_least=True)
    for w in ("a_lifo", "b_steady"):
        target(f"f: {w[0]}, locked uncontended / non-locking client",
               ratio(w, "kesp_client_locking", "kesp_client"), 1.3)
    print_table(["target", "figure", "limit", ""], rows)


def print_table(head, rows):
    widths = [max(len(str(r[i])) for r in [head] + rows) for i in range(len(head))]
    line = lambda r: "| " + " | ".join(str(c).ljust(w) for c, w in zip(r, widths)) + " |"
    print(line(head))
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for r in rows:
        print(line(r))


if __name__ == "__main__":
    main()
