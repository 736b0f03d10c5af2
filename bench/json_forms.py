"""JSON forms: Formula.to_json / from_json on a formula of about 1e4 nodes and
NoiseModel.to_json / from_json on 1e4 models, beside json.dumps / json.loads
of the same documents (which build only Python dicts and lists).

Run by hand: python bench/json_forms.py  (with the built module on PYTHONPATH)
"""
import json
import random
import sys
import timeit

import _kavrel as kv

REPEATS = 7


def predicate(rng):
    lhs = {"Binary": ["Sub", {"Variable": rng.choice("xyz")}, {"Literal": rng.uniform(-10, 10)}]}
    return {"Predicate": {"lhs": lhs, "op": "Less", "rhs": {"Literal": rng.uniform(0, 5)}}}


def balanced(rng, depth):
    """A wide tree: nesting stays far below the reader's limit."""
    if depth == 0:
        return predicate(rng)
    kind = rng.choice(["And", "Or", "And", "Or", "And", "Or", "Always", "Eventually"])
    if kind in ("And", "Or"):
        return {kind: [balanced(rng, depth - 1), balanced(rng, depth - 1)]}
    return {kind: [{"lower": 0.0, "upper": rng.choice([None, 10.0])}, balanced(rng, depth - 1)]}


def count_nodes(d):
    if isinstance(d, dict):
        return sum(count_nodes(v) for v in d.values()) + (1 if len(d) == 1 else 0)
    if isinstance(d, list):
        return sum(count_nodes(v) for v in d)
    return 0


def models(rng, n):
    out = []
    for _ in range(n):
        k = rng.randrange(4)
        if k == 0:
            out.append(kv.NoiseModel.gaussian(rng.uniform(-1, 1), rng.uniform(0.1, 2)))
        elif k == 1:
            out.append(kv.NoiseModel.uniform(-rng.random(), rng.random()))
        elif k == 2:
            out.append(kv.NoiseModel.bootstrap([rng.uniform(-1, 1) for _ in range(8)]))
        else:
            out.append(kv.NoiseModel.mixture([1.0, 2.0], [kv.NoiseModel.gaussian(0.0, 1.0), kv.NoiseModel.dirac(0.5)]))
    return out


def best(fn):
    return min(timeit.repeat(fn, number=1, repeat=REPEATS))


def main():
    rng = random.Random(3)
    doc = {"And": [balanced(rng, 12), balanced(rng, 12)]}
    text = json.dumps(doc, separators=(",", ":"))
    f = kv.Formula.from_json(text)
    ours_text = f.to_json()
    assert json.loads(ours_text) == doc
    nodes = count_nodes(doc)

    ms = models(rng, 10_000)
    texts = [m.to_json() for m in ms]
    dicts = [json.loads(t) for t in texts]

    rows = [
        (f"Formula.to_json, {nodes} nodes vs json.dumps", best(f.to_json),
         best(lambda: json.dumps(doc, separators=(",", ":")))),
        (f"Formula.from_json, {nodes} nodes vs json.loads", best(lambda: kv.Formula.from_json(ours_text)),
         best(lambda: json.loads(ours_text))),
        ("NoiseModel.to_json x 1e4 vs json.dumps x 1e4", best(lambda: [m.to_json() for m in ms]),
         best(lambda: [json.dumps(d, separators=(",", ":")) for d in dicts])),
        ("NoiseModel.from_json x 1e4 vs json.loads x 1e4", best(lambda: [kv.NoiseModel.from_json(t) for t in texts]),
         best(lambda: [json.loads(t) for t in texts])),
    ]
    print(f"{'case':56s} {'ours ms':>8s} {'ref ms':>8s} {'ratio':>6s}")
    for label, ours, ref in rows:
        print(f"{label:56s} {ours * 1e3:8.2f} {ref * 1e3:8.2f} {ours / ref:6.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
