"""Writes the fixed inputs of the real-program runs. It runs once, before
either run of a program and without the preload, so both runs read the same
bytes; the same arguments always give the same files.

    gen_inputs.py csource FUNCTIONS FILE   C source for the compiler to chew on
    gen_inputs.py text MIB FILE            lines of words and numbers
"""
import random
import sys


def csource(functions, path):
    rng = random.Random(functions)
    out = ["#include <stdint.h>", '#include "prog.h"', ""]
    for f in range(functions):
        cases = "\n".join(
            f"    case {c}: x = x * {rng.randrange(3, 1 << 20) | 1}u + {rng.randrange(1 << 30)}u; break;"
            for c in range(rng.randint(4, 40))
        )
        out.append(
            f"""static uint64_t f{f}(uint64_t x)
{{
    uint64_t acc = {rng.randrange(1 << 31)}u;
    for (int i = 0; i < {rng.randint(2, 9)}; i++) {{
        switch ((x >> {rng.randrange(0, 40)}) % {rng.randint(3, 41)}) {{
{cases}
    default: x ^= x >> {rng.randint(1, 31)}; break;
        }}
        acc += x * (uint64_t)(i + {f});
        if (acc % {rng.randint(2, 13)} == 0)
            acc = (acc << {rng.randint(1, 17)}) | (acc >> {rng.randint(1, 17)});
    }}
    return acc ^ x;
}}
"""
        )
    out.append("uint64_t gen_all(uint64_t x)\n{")
    out += [f"    x = f{f}(x);" for f in range(functions)]
    out.append("    return x;\n}")
    with open(path, "w") as fh:
        fh.write("\n".join(out) + "\n")


def text(mib, path):
    # Words from a skewed vocabulary plus numbers: compressible, yet not so
    # much that the compressors have nothing to do.
    rng = random.Random(mib)
    vocab = ["".join(rng.choices("abcdefghijklmnopqrstuvwxyz", k=rng.randint(2, 10))) for _ in range(5000)]
    weights = [1 / (i + 1) for i in range(len(vocab))]
    limit = mib << 20
    written = 0
    with open(path, "w") as fh:
        while written < limit:
            words = rng.choices(vocab, weights, k=4000)
            lines = []
            for i in range(0, len(words), 8):
                lines.append(f"{rng.randrange(1 << 32):08x} " + " ".join(words[i:i + 8]) + f" {rng.random():.6f}\n")
            block = "".join(lines)
            fh.write(block)
            written += len(block)


if __name__ == "__main__":
    kind, size, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    {"csource": csource, "text": text}[kind](size, path)
