"""Per-sample cost of the streaming monitor in the core, and its resident size.

The updates are timed in bench/stream_driver.cpp, built here against the core
library found next to the built module (or in $KAVREL_BUILD_DIR). There is no
reference implementation on this machine to time against: the reference column
holds the published figures of two other online monitors (a Rust monitor:
0.12 us per sample for always/eventually, flat in the window, 4.4 us for the
until case; a widely used C++ monitor: 2-3 us growing with the window, 218 us
for the until case) and the targets are below 0.1 us for always/eventually at
every window and below 1 us for until at window 1000.

Run by hand: python bench/stream.py  (with the built module on PYTHONPATH)
"""
import subprocess
import sys
from pathlib import Path

from _common import build_driver

HERE = Path(__file__).resolve().parent
SOURCE = HERE / "stream_driver.cpp"
N = 10**6
REPEATS = 3
RUST = {"always": 0.12, "eventually": 0.12, "until": 4.4}


def run(exe, *args):
    return subprocess.run([str(exe), *map(str, args)], capture_output=True, text=True, check=True).stdout.split()


def main():
    exe = build_driver(SOURCE)
    cases = {
        "always": "always[0, {w}](x > 0)",
        "eventually": "eventually[0, {w}](x > 0)",
        "until": "(x < 0) until[0, {w}] (x > 0)",
    }
    print(f"{'case':48s} {'ours us':>8s} {'ref us':>8s} {'ratio':>6s}")
    for name, text in cases.items():
        for w in (10, 100, 1000, 10000):
            formula = text.format(w=w)
            seconds = float(run(exe, "time", formula, N, REPEATS)[0])
            us = seconds / N * 1e6
            print(f"{formula + ' per sample':48s} {us:8.4f} {RUST[name]:8.2f} {us / RUST[name]:6.3f}")
    kb = run(exe, "rss", "always[0, 10](x > 0)", 10**7)
    print(f"resident kB after each 1e6 of 1e7 updates of always[0, 10](x > 0): {' '.join(kb)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
