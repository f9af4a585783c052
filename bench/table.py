#!/usr/bin/env python3
"""Prints the tables of one run of bench/run.sh from the files it left and,
with --markdown PATH, writes them as the report bench/RESULTS.md: a fixed
legend, the run record (machine, compiler, revision, options) and the tables.

Every figure is the median over all repetitions of all rounds; the spread is
the lowest and highest repetition. Ratios are library / peer, both medians of
this run.

    python3 bench/table.py [RESULTS_DIR] [--markdown PATH]
"""
import contextlib
import io
import json
import pathlib
import statistics
import sys

# What the figures mean, which no run changes; the workloads themselves are
# described by the binary (--params), in the run's parameters below.
LEGEND = """\
# Benchmark results

Written by `bench/run.sh` at the end of a run, whose options and machine the
run record below gives: do not edit by hand, run it again
(`bash bench/run.sh --callgrind`). How the benchmarks measure and what each
target means are in [docs/benchmarks.md](../docs/benchmarks.md); the drop-in
malloc's workloads beside glibc are in [MALLOC_RESULTS.md](MALLOC_RESULTS.md).

How to read the tables:

- **ns/op** is the median over every repetition of every round, **spread**
  the fastest and slowest repetition; on a shared machine the spread is wide
  and the times move from run to run. **instr/op** (with `--callgrind`) is
  the instructions per operation counted under callgrind: exact, and the
  figure to compare between revisions.
- Ratios are library / peer, both medians of this same run: below 1 the
  library is faster. `/client` is the ratio to `kesp_client`.
- The library's rows: `kesp_static` a static buddy; `kesp_client` a client of
  `kesp_create_client` in a non-locking context; `kesp_client_locking` the
  same in a context with `KESP_FLAG_LOCKING`; `kesp_client_options` a client
  of `kesp_create_client_with` with a zeroed record (the defaults) in a
  non-locking context; `kesp_client_locks` and `kesp_client_owned` a client in
  a context with `KESP_FLAG_CLIENT_LOCKS` or `KESP_FLAG_OWNED_CLIENTS`, used by
  one thread: the uncontended cost of each mode.
- The peers: glibc `malloc`/`free`; `std::pmr::unsynchronized_pool_resource`
  over a `std::pmr::monotonic_buffer_resource` on the same caller area
  (nothing upstream); mimalloc heaps (`mi_heap_new`, `mi_heap_malloc`,
  `mi_free`), in a binary of their own, since mimalloc replaces `malloc` in
  any process that links it.
- Only the library tells a block's size from an address inside the block:
  glibc (`malloc_usable_size`) and mimalloc (`mi_usable_size`) answer only
  from the address the allocation returned, which is what d gives them;
  `d_start` asks the library from the block start as well. The pool resource
  has no size query at all.
- f: each thread has a heap of its own, served in six ways: clients of one
  shared context with a single lock, with client locks or with owned
  clients; a non-locking context per thread (the library without any lock);
  glibc `malloc`; a mimalloc heap per thread. 16 threads run only where the
  machine has 16 or more.
- h: the static buddy resizes with `buddy_realloc`, the client with
  `kesp_realloc`, glibc with `realloc`, mimalloc with `mi_heap_realloc`;
  **in place** is the share of resizes that returned their argument. i:
  `buddy_calloc`, `kesp_calloc`, glibc `calloc`, `mi_heap_calloc`, and the
  pool allocating and clearing.
- The targets are the figures the library aims at; a row of the last table
  that says `MISSED` is one this run did not reach.
"""

UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
LIBRARY = ["kesp_static", "kesp_client", "kesp_client_locking", "kesp_client_options", "kesp_client_locks",
           "kesp_client_owned"]
# Each client row of a to d is also shown against the default client.
CLIENTS = [a for a in LIBRARY if a.startswith("kesp_client")]
PEERS = ["glibc_malloc", "std_pmr_pool", "mimalloc_heap"]
CHURN = ["a_lifo", "b_steady", "c_mixed_large", "d_lookup", "d_start"]
# f: how the threads are served, as the benchmarks name it and as the table does.
THREADED = [
    ("single_lock", "single lock (one context, KESP_FLAG_LOCKING)"),
    ("client_locks", "client locks (one context, KESP_FLAG_CLIENT_LOCKS)"),
    ("owned_clients", "owned clients (one context, KESP_FLAG_OWNED_CLIENTS)"),
    ("context_per_thread", "a non-locking context per thread"),
    ("glibc_malloc", "glibc malloc"),
    ("mimalloc_heap", "a mimalloc heap per thread"),
]
# h and i, each in a table of its own: ns per resize (h) or per pair (i).
RESIZE = [
    ("h_double_small", "h. doubling 16 B..512 KiB (below 1 MiB)"),
    ("h_double_full", "h. doubling 16 B..16 MiB"),
    ("h_strings", "h. 10,000 strings, appends 1..64 B"),
]
ZEROED = [("i_zeroed", "i. zeroed 64 B..64 KiB, calloc + free")]
TITLES = {
    "a_lifo": "a. LIFO pairs, 64 B",
    "b_steady": "b. steady state, 10,000 live, 16..4096 B",
    "c_mixed_large": "c. mixed large, 2,000 live, 16 B..256 KiB",
    "d_lookup": "d. size lookup",
    "d_start": "d. size lookup from the block start",
}


def load(out):
    samples = {}
    lookup = {}
    in_place = {}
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
            if "in_place" in b:
                in_place.setdefault((workload, alloc), []).append(b["in_place"])
    return samples, lookup, in_place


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


def spread(v):
    """fastest..slowest, both in the unit the slowest needs."""
    lo, hi = min(v), max(v)
    if hi >= 1e6:
        return f"{lo / 1e6:.2f}..{hi / 1e6:.2f} ms"
    if hi >= 1e4:
        return f"{lo / 1e3:.1f}..{hi / 1e3:.1f} µs"
    return f"{lo:.1f}..{hi:.1f}"


def main():
    args = sys.argv[1:]
    markdown = None
    if "--markdown" in args:
        i = args.index("--markdown")
        markdown = pathlib.Path(args[i + 1])
        del args[i:i + 2]
    out = pathlib.Path(args[0] if args else "build/bench/results")
    text = io.StringIO()
    with contextlib.redirect_stdout(text):
        tables(out)
    print(text.getvalue(), end="")
    if markdown is not None:
        markdown.write_text(LEGEND + "\n" + run_record(out) + "\n" + text.getvalue())


def run_record(out):
    """The run's own record (bench/run.sh writes it) as a table of its own."""
    rows = []
    record = out / "run.txt"
    if record.exists():
        for line in record.read_text().splitlines():
            key, _, value = line.partition(": ")
            rows.append([key, value])
    counts = {}
    if (out / "instructions.txt").exists():
        for line in (out / "instructions.txt").read_text().splitlines():
            name, ops = line.split()[:2]
            counts.setdefault(ops, set()).add(name.split("/")[0])
    if counts:
        # The count most workloads ran with, then the workloads that ran fewer.
        usual = max(counts, key=lambda ops: len(counts[ops]))
        rows.append(["callgrind", f"{usual} operations per count" + "".join(
            f"; {', '.join(sorted(w))}: {ops}" for ops, w in sorted(counts.items()) if ops != usual)])
    text = io.StringIO()
    with contextlib.redirect_stdout(text):
        print("## The run\n")
        print_table(["", "this run"], rows)
    return text.getvalue()


def tables(out):
    samples, lookup, in_place = load(out)
    instr = load_instructions(out)
    med = {k: statistics.median(v) for k, v in samples.items()}
    n = min((len(v) for v in samples.values()), default=0)

    print("## Parameters\n")
    print("Fixed in `bench/params.h`:\n")
    for line in (out / "params.txt").read_text().splitlines():
        print("- " + line)
    print(f"\n## Figures\n\nns per op: median of {n} or more interleaved repetitions; "
          "spread = fastest..slowest repetition.")
    print("Ratios: library / peer, same run. Lower is better for the library.\n")
    print("### a to d: churn and size lookup\n")

    have_instr = bool(instr)
    head = ["workload", "allocator", "ns/op", "spread"] + (["instr/op"] if have_instr else [])
    head += ["/glibc", "/pmr", "/mimalloc", "/client"]
    rows = []
    for w in CHURN:
        for a in LIBRARY + PEERS:
            key = (w, a, None)
            if key not in med:
                if w == "d_lookup" and lookup.get(a) == "none":
                    rows.append([TITLES[w], a, "cannot", "", *([""] if have_instr else []), "", "", "", ""])
                continue
            v = samples[key]
            row = [TITLES[w], a, fmt(med[key]), spread(v)]
            if have_instr:
                i = instr.get(f"{w}/{a}")
                row.append(f"{i:.0f}" if i is not None else "")
            for p in PEERS:
                pk = (w, p, None)
                row.append(f"{med[key] / med[pk]:.2f}×" if a in LIBRARY and pk in med else "")
            ck = (w, "kesp_client", None)
            row.append(f"{med[key] / med[ck]:.2f}×" if a in CLIENTS and a != "kesp_client" and ck in med else "")
            rows.append(row)
    print_table(head, rows)
    print("\nSize lookup from an interior address: " + ", ".join(
        f"{a} {lookup.get(a, '?')}" for a in LIBRARY + PEERS if a in lookup) +
        " (start: only from the address the allocation returned; none: no size query at all).")

    print("\n### e. creation over 1 GiB\n")
    rows = []
    for s in ("16", "4096"):
        k, f = (f"e_create_{s}", "kesp_static", None), (f"e_create_{s}", "memset_floor", None)
        if k in med and f in med:
            rows.append([f"smallest {s} B", fmt(med[k], True), fmt(med[f], True), f"{med[k] / med[f]:.2f}×"])
    print_table(["area", "buddy_init", "memset floor", "ratio"], rows)

    threads = sorted({k[2] for k in med if k[0] in ("f_contended", "f_single_lock") and k[2] is not None})
    print("\n### f. threads, each with a heap of its own\n\nns per op of the summed throughput of all threads:\n")
    rows = []
    for a, title in THREADED:
        if ("f_contended", a, 1) in med:
            rows.append([title] + [fmt(med[("f_contended", a, t)]) if ("f_contended", a, t) in med else ""
                                   for t in threads])
    print_table(["served by"] + [str(t) for t in threads], rows)
    print("\nThroughput against its own one-thread figure:\n")
    rows = []
    for a, title in THREADED:
        one = med.get(("f_contended", a, 1))
        if one:
            rows.append([title] + [f"{one / med[('f_contended', a, t)]:.2f}×" if ("f_contended", a, t) in med
                                   else "" for t in threads])
    print_table(["served by"] + [str(t) for t in threads], rows)

    if ("f_single_lock", "landed", 1) in med:
        print("\nSingle lock, this tree's library against the landed revision's (same benchmark source):\n")
        rows = []
        for t in threads:
            k, l = ("f_single_lock", "this_tree", t), ("f_single_lock", "landed", t)
            if k in med and l in med:
                rows.append([str(t), fmt(med[k]), fmt(med[l]), f"{med[k] / med[l]:.2f}×"])
        print_table(["threads", "this tree", "landed", "this / landed"], rows)

    print("\n### h. resizing\n\nns per resize (the chain's allocation and release counted in); in place: the share "
          "of resizes that returned their argument:\n")
    print_table(["workload", "allocator", "ns/resize", "spread", "in place", "/glibc", "/mimalloc"],
                peer_rows(RESIZE, samples, med, in_place))
    print("\n### i. zeroed allocation\n\nns per calloc + free pair:\n")
    print_table(["workload", "allocator", "ns/op", "spread", "/glibc", "/mimalloc"],
                peer_rows(ZEROED, samples, med, None))

    print("\n### g. memory efficiency\n\nOn b: peak requested live bytes / bytes needed:\n")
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

    print("\n### Targets\n")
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
    f8 = ratio("f_contended", "single_lock", "single_lock", 1, 8)
    target("f: single lock, throughput 8 threads / 1 thread", f8, 0.5, at_least=True)
    for w in ("a_lifo", "b_steady"):
        target(f"{w[0]}: single lock uncontended / non-locking client",
               ratio(w, "kesp_client_locking", "kesp_client"), 1.3)
    target("f: client locks / context per thread, throughput at 8 threads",
           ratio("f_contended", "context_per_thread", "client_locks", 8, 8), 0.75, at_least=True)
    target("f: owned clients / context per thread, throughput at 8 threads",
           ratio("f_contended", "context_per_thread", "owned_clients", 8, 8), 0.9, at_least=True)
    target("f: owned clients / non-locking client, 1 thread",
           ratio("f_contended", "owned_clients", "context_per_thread", 1, 1), 1.05)
    target("f: client locks / non-locking client, 1 thread",
           ratio("f_contended", "client_locks", "context_per_thread", 1, 1), 1.3)
    for w in ("a_lifo", "b_steady"):
        target(f"{w[0]}: owned clients / non-locking client", ratio(w, "kesp_client_owned", "kesp_client"), 1.05)
        target(f"{w[0]}: client locks / non-locking client", ratio(w, "kesp_client_locks", "kesp_client"), 1.3)
    for t in threads:
        if ("f_single_lock", "landed", t) in med:
            target(f"f: single lock, this tree / landed, {t} thread" + ("s" if t > 1 else ""),
                   ratio("f_single_lock", "this_tree", "landed", t, t), 1.0)
    for w in ("a_lifo", "b_steady"):
        target(f"{w[0]}: configured client / default client", ratio(w, "kesp_client_options", "kesp_client"), 1.0)
    g = effs.get("kesp_client_options", {}).get("ratio")
    target("g: configured client, peak live / bytes needed", g, 0.5, at_least=True)
    for a, what in (("kesp_static", "static buddy"), ("kesp_client", "client")):
        target(f"h: {what} / glibc realloc, doubling below 1 MiB",
               ratio("h_double_small", a, "glibc_malloc"), 1.0)
    for a, what in (("kesp_static", "static buddy"), ("kesp_client", "client")):
        target(f"i: {what} calloc / glibc calloc", ratio("i_zeroed", a, "glibc_malloc"), 1.1)
    print_table(["target", "figure", "limit", ""], rows)


def peer_rows(workloads, samples, med, in_place):
    """Rows of h or i: every allocator that ran, the library's against glibc
    and mimalloc; with `in_place`, its share for every row that can resize."""
    rows = []
    for w, title in workloads:
        for a in ["kesp_static", "kesp_client"] + PEERS:
            key = (w, a, None)
            if key not in med:
                continue
            v = samples[key]
            row = [title, a, fmt(med[key]), spread(v)]
            if in_place is not None:
                share = in_place.get((w, a))
                row.append(f"{100 * statistics.median(share):.0f} %" if share and a != "std_pmr_pool" else "")
            for p in ("glibc_malloc", "mimalloc_heap"):
                pk = (w, p, None)
                row.append(f"{med[key] / med[pk]:.2f}×" if a in LIBRARY and pk in med else "")
            rows.append(row)
    return rows


def print_table(head, rows):
    widths = [max(len(str(r[i])) for r in [head] + rows) for i in range(len(head))]
    line = lambda r: "| " + " | ".join(str(c).ljust(w) for c, w in zip(r, widths)) + " |"
    print(line(head))
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for r in rows:
        print(line(r))


if __name__ == "__main__":
    main()
