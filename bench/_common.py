"""What the benchmarks share: timing a call, finding the build and compiling a
C++ driver against the core library found there."""
import os
import shutil
import subprocess
import timeit
from pathlib import Path

CORE = Path(__file__).resolve().parent.parent / "core"


def build_dir():
    """The folder of the built module and core library: $KAVREL_BUILD_DIR, else where _kavrel is imported from."""
    env = os.environ.get("KAVREL_BUILD_DIR")
    if env:
        return Path(env)
    import _kavrel

    return Path(_kavrel.__file__).resolve().parent


def build_driver(source, libs=()):
    """Path of the driver compiled from `source` (named after it, beside the library), rebuilt
    when the source or the library is newer; `libs` are linked after the core's own.

    Raises RuntimeError when there is no compiler or no core library, or when the build fails."""
    lib = build_dir() / "libkavrel_core.a"
    cxx = os.environ.get("CXX") or shutil.which("g++") or shutil.which("c++")
    if not lib.exists() or not cxx:
        raise RuntimeError(f"need a C++ compiler and {lib}")
    exe = lib.parent / source.stem
    newest = max(source.stat().st_mtime, lib.stat().st_mtime)
    if not exe.exists() or exe.stat().st_mtime < newest:
        # Same floating-point rules as the library build: no contraction, no fast-math.
        cmd = [cxx, "-std=c++23", "-O3", "-DNDEBUG", "-ffp-contract=off", "-fno-fast-math", f"-I{CORE}",
               str(source), str(lib), "-licuuc", "-lsqlite3", "-lz", *libs, "-pthread", "-o", str(exe)]
        done = subprocess.run(cmd, capture_output=True, text=True)
        if done.returncode != 0:
            what = source.stem.removesuffix("_driver")
            raise RuntimeError(f"building the {what} driver failed:\n" + done.stderr)
    return exe


def best(fn, number=1, repeat=5):
    """Best time per call, in seconds: the fastest of `repeat` runs of `number` calls."""
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number
