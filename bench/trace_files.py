"""Cost of reading trace files, against NumPy, SciPy and the standard library.

Run by hand: python bench/trace_files.py  (with the built module on PYTHONPATH)

One data set (1e6 rows: a time column and two signals) is written in each
format by an independent writer, then read back by Trace.from_path (and
Trace.from_csv for text already in memory) and by the usual Python reader.
"""
import pathlib
import sqlite3
import tempfile
import timeit

import numpy as np
import scipy.io as sio

import _kavrel as kv

N = 1_000_000


def best(fn, number=1, repeat=5):
    """Best time per call, in milliseconds."""
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number * 1e3


def sqlite_fetchall(path):
    con = sqlite3.connect(path)
    try:
        return con.execute("SELECT * FROM samples").fetchall()
    finally:
        con.close()


def main():
    rng = np.random.default_rng(3)
    t = np.cumsum(rng.uniform(0.5, 1.5, N)) * 1e-3
    a = rng.normal(size=N)
    b = np.sin(t) + rng.normal(scale=0.1, size=N)
    data = np.column_stack([t, a, b])

    with tempfile.TemporaryDirectory() as d:
        d = pathlib.Path(d)
        csv_path = str(d / "run.csv")
        np.savetxt(csv_path, data, delimiter=",", header="time,a,b", comments="", fmt="%.17g")
        csv_text = pathlib.Path(csv_path).read_text()
        mat_path = str(d / "run.mat")
        sio.savemat(mat_path, {"time": t, "a": a, "b": b}, do_compression=True)
        db_path = str(d / "run.db")
        con = sqlite3.connect(db_path)
        con.execute("CREATE TABLE samples (time REAL, a REAL, b REAL)")
        con.executemany("INSERT INTO samples VALUES (?, ?, ?)", data.tolist())
        con.commit()
        con.close()

        # The readers agree before they are timed.
        ref = np.loadtxt(csv_path, delimiter=",", skiprows=1)
        for trace in (kv.Trace.from_path(csv_path), kv.Trace.from_csv(csv_text), kv.Trace.from_path(mat_path),
                      kv.Trace.from_path(db_path)):
            assert np.array_equal(trace.times, ref[:, 0]) and np.array_equal(trace["b"], ref[:, 2])

        rows = [
            ("CSV file, 1e6 rows x 3 (%.17g)", lambda: kv.Trace.from_path(csv_path),
             "numpy.loadtxt", lambda: np.loadtxt(csv_path, delimiter=",", skiprows=1)),
            ("  same text, Trace.from_csv(str)", lambda: kv.Trace.from_csv(csv_text),
             "numpy.loadtxt", lambda: np.loadtxt(csv_path, delimiter=",", skiprows=1)),
            ("compressed MAT file, 3 x 1e6 doubles", lambda: kv.Trace.from_path(mat_path),
             "scipy.io.loadmat", lambda: sio.loadmat(mat_path)),
            ("SQLite table, 1e6 rows x 3 REAL", lambda: kv.Trace.from_path(db_path),
             "sqlite3 fetchall", lambda: sqlite_fetchall(db_path)),
            ("  same, reference also building arrays", lambda: kv.Trace.from_path(db_path),
             "fetchall + np.array", lambda: np.array(sqlite_fetchall(db_path))),
        ]
        print(f"{'case':42} {'ours ms':>9} {'reference':>20} {'ref ms':>9} {'ours/ref':>9}")
        for case, ours, ref_name, ref_fn in rows:
            o = best(ours)
            r = best(ref_fn, repeat=3)
            print(f"{case:42} {o:9.1f} {ref_name:>20} {r:9.1f} {o / r:9.3f}")


if __name__ == "__main__":
    main()
