"""Template readers on a 1 MB template-shaped document, beside Python's readers.

The same content is written as TOML, JSON and YAML; ours reads each into the
template records (bench/template_driver.cpp, built here against the core
library next to the built module or in $KAVREL_BUILD_DIR), the references
parse it into Python objects: tomllib.loads, json.loads and PyYAML's C loader.

Run by hand: python bench/templates.py  (with the built module on PYTHONPATH)
"""
import json
import random
import subprocess
import sys
import tempfile
import tomllib
from pathlib import Path

import yaml

from _common import best, build_driver

HERE = Path(__file__).resolve().parent
SOURCE = HERE / "template_driver.cpp"
REPEATS = 5
TARGET_BYTES = 1 << 20


def document():
    """A template with many parameters, noise entries and variants, about 1 MB as JSON."""
    rng = random.Random(7)
    d = {
        "metadata": {"name": "Large", "domain": "industrial", "description": "benchmark",
                     "references": ["ref"] * 4},
        "variables": {},
        "parameters": {},
        "formulas": {"deterministic": "always[0, {T}](x <= {limit})", "probabilistic": "P>=0.9 [x <= 1]"},
        "noise": {},
        "verification": {"smc": {"confidence": 0.95, "sample_budget": 2000},
                         "ams": {"num_particles": 512, "max_steps": 20}},
        "variants": {},
    }
    k = 0
    while len(json.dumps(d)) < TARGET_BYTES:
        for _ in range(100):
            k += 1
            d["variables"][f"signal_{k}"] = {"unit": "m/s", "description": f"signal number {k}"}
            d["parameters"][f"param_{k}"] = {"type": "float", "default": rng.uniform(0, 100),
                                              "unit": "s", "range": [0.0, 100.0],
                                              "description": f"parameter {k}"}
            d["noise"][f"signal_{k}"] = {"model": "gaussian", "interaction": "additive",
                                          "mean": 0.0, "std_dev": rng.uniform(0, 1), "seed": k}
            if k % 10 == 0:
                d["variants"][f"variant_{k}"] = {"description": "v", "formulas": {"deterministic": "x <= 1"},
                                                  "parameters": {f"param_{k}": {"default": 1.5}}}
    return d


def toml_text(d):
    def val(v):
        if isinstance(v, str):
            return json.dumps(v)
        if isinstance(v, bool):
            return "true" if v else "false"
        if isinstance(v, (int, float)):
            return repr(v)
        if isinstance(v, list):
            return "[" + ", ".join(val(x) for x in v) + "]"
        return "{ " + ", ".join(f"{k} = {val(x)}" for k, x in v.items()) + " }"

    lines = []
    for section, body in d.items():
        lines.append(f"[{section}]")
        lines += [f"{k} = {val(v)}" for k, v in body.items()]
    return "\n".join(lines) + "\n"


def main():
    exe = build_driver(SOURCE, libs=("-lyaml",))
    d = document()
    texts = {"toml": toml_text(d), "json": json.dumps(d, indent=1), "yaml": yaml.safe_dump(d, sort_keys=False)}
    assert tomllib.loads(texts["toml"]) == d
    refs = {
        "toml": ("tomllib.loads", lambda t: tomllib.loads(t)),
        "json": ("json.loads", lambda t: json.loads(t)),
        "yaml": ("yaml.load(CSafeLoader)", lambda t: yaml.load(t, Loader=yaml.CSafeLoader)),
    }
    print(f"{'case':52s} {'ours ms':>8s} {'ref ms':>8s} {'ratio':>6s}")
    with tempfile.TemporaryDirectory() as tmp:
        for fmt, text in texts.items():
            path = Path(tmp) / f"large.{fmt}"
            path.write_text(text)
            out = subprocess.run([str(exe), str(path), fmt, str(REPEATS)], capture_output=True, text=True, check=True)
            ours = float(out.stdout)
            label, fn = refs[fmt]
            ref = best(lambda: fn(text), repeat=REPEATS)
            case = f"{len(text) / 1e6:.2f} MB {fmt} template vs {label}"
            print(f"{case:52s} {ours * 1e3:8.2f} {ref * 1e3:8.2f} {ours / ref:6.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
