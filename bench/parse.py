"""Parsing cost: a 1 MB formula against Python's own parser on an expression of the same size.

Run by hand: python bench/parse.py  (with the built module on PYTHONPATH)
"""
import ast
import time

import _kavrel as kv


def best(fn, repeat=5):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def balanced(leaves, op):
    """Leaves joined pairwise in parentheses: machine-made text stays within the nesting limit."""
    while len(leaves) > 1:
        pairs = [f"({leaves[i]} {op} {leaves[i + 1]})" for i in range(0, len(leaves) - 1, 2)]
        if len(leaves) % 2:
            pairs.append(leaves[-1])
        leaves = pairs
    return leaves[0]


def predicates(size, shape):
    out, total, i = [], 0, 0
    while total < size:
        p = shape(i)
        out.append(p)
        total += len(p) + 7
        i += 1
    return out


def main():
    print(f"{'case':56s} {'ours ms':>9s} {'ref ms':>9s} {'ratio':>6s}")
    cases = [
        ("predicates", lambda i: f"x{i % 100} > 0.5"),
        ("terms", lambda i: f"(x{i % 100} + {i} * y) / 2 >= {i}.25"),
    ]
    for size in (10_000, 100_000, 1_000_000):
        for name, shape in cases:
            text = balanced(predicates(size, shape), "and")  # the same text is a Python expression
            ours = best(lambda: kv.Formula.parse(text))
            ref = best(lambda: ast.parse(text, mode="eval"))
            label = f"balanced conjunction of {name}, {len(text) / 1e6:.2f} MB"
            print(f"{label:56s} {ours * 1e3:9.2f} {ref * 1e3:9.2f} {ours / ref:6.2f}")


if __name__ == "__main__":
    main()
