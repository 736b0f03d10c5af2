"""Trace.from_csv, Trace.from_tsv and Trace.from_path.

Every fixture file is written by an independent writer (scipy.io.savemat,
Python's sqlite3 and csv modules, or by hand), never by this module.
"""
import csv
import doctest
import errno
import inspect
import io
import os
import pathlib
import sqlite3
import struct
import zlib

import numpy as np
import pytest
import scipy.io as sio

import _kavrel as kv

Trace = kv.Trace
PREFIX = "could not read trace: "
ENOENT = os.strerror(errno.ENOENT)
PARSE = "not a readable MATLAB v5 .mat file: An error occurred while parsing the file"
ROW3_RAGGED = "row 3: CSV error: record 2 (line: 3, byte: 8): found record with {} fields, but the previous record has 2 fields"


def exact(a, b):
    """Equal bit for bit."""
    a, b = np.asarray(a, dtype=np.float64), np.asarray(b, dtype=np.float64)
    return a.shape == b.shape and a.tobytes() == b.tobytes()


def message(fn, *args):
    """The message of the EvaluationError that fn(*args) raises, without the common prefix."""
    with pytest.raises(kv.EvaluationError) as e:
        fn(*args)
    text = str(e.value)
    assert text.startswith(PREFIX), text
    return text[len(PREFIX):]


def lines(*rows):
    return "".join(r + "\n" for r in rows)


def snapshot(directory):
    """Every file's bytes and modification time, by name."""
    out = {}
    for p in sorted(pathlib.Path(directory).iterdir()):
        st = p.stat()
        out[p.name] = (p.read_bytes() if p.is_file() else None, st.st_mtime_ns)
    return out


# ---------------------------------------------------------------------------
# Fixture writers

def write_csv(path, header, rows, delimiter=","):
    with open(path, "w", newline="", encoding="utf-8") as f:
        w = csv.writer(f, delimiter=delimiter, lineterminator="\n")
        w.writerow(header)
        w.writerows(rows)
    return str(path)


def write_db(path, *statements, params=()):
    con = sqlite3.connect(str(path))
    try:
        for s in statements:
            con.execute(s)
        for sql, rows in params:
            con.executemany(sql, rows)
        con.commit()
    finally:
        con.close()
    return str(path)


def write_mat(path, variables, compressed=False, oned_as="row"):
    sio.savemat(str(path), variables, do_compression=compressed, oned_as=oned_as)
    return str(path)


def top_level_boundaries(data):
    """Offsets at which the top-level data elements of a little-endian MAT v5 file end."""
    assert data[126:128] == b"IM"
    pos, out = 128, [128]
    while pos < len(data):
        kind, size = struct.unpack_from("<II", data, pos)
        pos += 8 + (size if kind == 15 else (size + 7) // 8 * 8)  # 15: compressed, no padding
        out.append(pos)
    assert pos == len(data)
    return out


# ---------------------------------------------------------------------------
# Python surface

@pytest.mark.parametrize("name, signature, doc_start", [
    ("from_csv", "(text)", "Parse a trace from CSV held in a string.\n"),
    ("from_tsv", "(text)", "Parse a trace from tab-separated text."),
    ("from_path", "(path)", "Read a trace from a file, dispatching on the extension."),
])
def test_static_members(name, signature, doc_start):
    member = getattr(Trace, name)
    assert str(inspect.signature(member)) == signature
    assert member.__doc__.startswith(doc_start)
    if name != "from_csv":
        assert member.__doc__ == doc_start


def test_from_csv_doctest():
    doc = Trace.from_csv.__doc__
    test = doctest.DocTestParser().get_doctest(doc, {"Trace": Trace}, "Trace.from_csv", None, 0)
    assert any('"t,x' in ex.source for ex in test.examples)
    assert [ex.want for ex in test.examples if ex.want] == ["2\n"]
    runner = doctest.DocTestRunner(optionflags=doctest.REPORT_NDIFF)
    out = io.StringIO()
    runner.run(test, out=out.write)
    result = runner.summarize(verbose=False)
    assert result.failed == 0 and result.attempted >= 2, out.getvalue()


@pytest.mark.parametrize("fn, arg", [
    (Trace.from_csv, "text"), (Trace.from_tsv, "text"), (Trace.from_path, "path"),
])
@pytest.mark.parametrize("bad", [b"t,x\n0,1\n", 3, None, pathlib.Path("a.csv"), ["t,x"]])
def test_non_str_argument(fn, arg, bad):
    with pytest.raises(TypeError, match=rf"^argument '{arg}': "):
        fn(bad)


def test_keywords_and_arity(tmp_path):
    p = write_csv(tmp_path / "k.csv", ["t", "x"], [[0, 1]])
    assert len(Trace.from_csv(text="t,x\n0,1\n")) == 1
    assert len(Trace.from_tsv(text="t\tx\n0\t1\n")) == 1
    assert len(Trace.from_path(path=p)) == 1
    with pytest.raises(TypeError):
        Trace.from_csv()
    with pytest.raises(TypeError):
        Trace.from_path(p, p)


def test_pathlib_refused_before_anything(tmp_path):
    # Even a path whose extension would be refused anyway: the type check comes first.
    with pytest.raises(TypeError, match="^argument 'path': "):
        Trace.from_path(tmp_path / "x.parquet")


# ---------------------------------------------------------------------------
# Time column

@pytest.mark.parametrize("header, rows, time_values, signals", [
    (["t", "x"], [[0, 1], [1, 2]], [0, 1], {"x": [1, 2]}),
    ([" Time ", "x"], [[0, 1]], [0], {"x": [1]}),
    (["TIME", "x"], [[0, 1]], [0], {"x": [1]}),
    (["x", "time"], [[5, 0], [6, 1]], [0, 1], {"x": [5, 6]}),
    (["t", "x", "time"], [[9, 1, 0], [8, 2, 1]], [0, 1], {"t": [9, 8], "x": [1, 2]}),
    (["x", "y"], [[0, 5], [1, 6]], [0, 1], {"y": [5, 6]}),
    (["time_ms", "x"], [[0, 1], [10, 2], [20, 3]], [0, 10, 20], {"x": [1, 2, 3]}),
    (["elapsed", "timestamp"], [[1, 0], [0, 1]], [0, 1], {"elapsed": [1, 0]}),
    (["epoch", "t"], [[7, 0], [7, 1]], [0, 1], {"epoch": [7, 7]}),
    (["time_ns", "time_sec"], [[7, 0], [7, 1]], [0, 1], {"time_ns": [7, 7]}),
    (["elapsed_time", "epoch"], [[0, 7], [1, 7]], [0, 1], {"epoch": [7, 7]}),
    (["\u00a0Time\u3000", "x"], [[0, 1]], [0], {"x": [1]}),  # Unicode white space is trimmed
    (["T\u0130ME", "x"], [[0, 1]], [0], {"x": [1]}),  # column 0 anyway: İ lowers to i + dot above
    (["x", "T\u0130ME"], [[0, 1]], [0], {"T\u0130ME": [1]}),
    (["time"], [[0], [1]], [0, 1], {}),
    (["time", "x"], [], [], {"x": []}),
    (["t", "x", "x"], [[0, 1, 2]], [0], {"x": [2]}),
])
def test_time_column(tmp_path, header, rows, time_values, signals):
    text = io.StringIO()
    csv.writer(text, lineterminator="\n").writerows([header] + rows)
    tsv = io.StringIO()
    csv.writer(tsv, delimiter="\t", lineterminator="\n").writerows([header] + rows)
    traces = [Trace.from_csv(text.getvalue()), Trace.from_tsv(tsv.getvalue()),
              Trace.from_path(write_csv(tmp_path / "a.csv", header, rows))]
    if len(set(header)) == len(header):
        # SQLite keeps columns by name, so duplicates are left to the text readers.
        cols = ", ".join('"' + h.replace('"', '""') + '" REAL' for h in header)
        marks = ", ".join("?" * len(header))
        traces.append(Trace.from_path(write_db(
            tmp_path / "a.db", f"CREATE TABLE trace ({cols})",
            params=[(f"INSERT INTO trace VALUES ({marks})", [tuple(map(float, r)) for r in rows])])))
    for trace in traces:
        assert exact(trace.times, time_values)
        assert trace.variables == sorted(signals, key=lambda s: s.encode())
        for name, values in signals.items():
            assert exact(trace[name], values)


def test_time_column_keeps_the_signal_names_unchanged():
    trace = Trace.from_csv(lines("t, speed", "0, 3 "))
    assert trace.variables == [" speed"]
    assert exact(trace[" speed"], [3])


# ---------------------------------------------------------------------------
# Delimited text

@pytest.mark.parametrize("text, times, signals", [
    (lines("t,x", "0,1", "1,2"), [0, 1], {"x": [1, 2]}),
    ("t,x\r\n0,1\r\n1,2", [0, 1], {"x": [1, 2]}),
    ("t,x\r0,1\r1,2\r", [0, 1], {"x": [1, 2]}),
    ("\n\nt,x\n\n0,1\n\n\n1,2\n\n", [0, 1], {"x": [1, 2]}),
    ("\ufefft,x\n0,1\n", [0], {"x": [1]}),
    (lines("t,x", '"0","1"'), [0], {"x": [1]}),
    (lines('"t","a ""q"", b"', "0,1"), [0], {'a "q", b': [1]}),
    (lines("t,x", '0,"1\n"'), [0], {"x": [1]}),  # a quoted field over two lines
    (lines("t,x", "-2.5,.5", "1e-3,5.", "+1,2E+6", "2, \u00a07\u2003 "), [-2.5, 1e-3, 1, 2],
     {"x": [0.5, 5, 2e6, 7]}),
    (lines("t,x", "0,1e400"), None, None),  # overflow: the value is infinite
    (lines("t,x", "0.1,0.30000000000000004"), [0.1], {"x": [0.30000000000000004]}),
    (lines("t,x", "0,4.9406564584124654e-324"), [0], {"x": [5e-324]}),
])
def test_delimited_text(text, times, signals):
    if times is None:
        assert message(Trace.from_csv, text) == "a trace value was not finite: inf"
        return
    for fn, t in ((Trace.from_csv, text), (Trace.from_tsv, text.replace(",", "\t"))):
        if fn is Trace.from_tsv and '"' in text:
            continue  # those cases rely on a comma inside quotes
        trace = fn(t)
        assert exact(trace.times, times)
        assert trace.variables == sorted(signals)
        for name, values in signals.items():
            assert exact(trace[name], values)


TEXT_ERRORS = [
    ("empty", "", "the input has no columns"),
    ("blank lines", "\n\r\n\n", "the input has no columns"),
    ("short row", lines("t,x", "0,1", "1"), ROW3_RAGGED.format(1)),
    ("long row", lines("t,x", "0,1", "1,2,3"), ROW3_RAGGED.format(3)),
    ("word", lines("t,x", "0,abc"), "row 2: could not parse x value 'abc'"),
    ("word time", lines("t,x", "zero,1"), "row 2: could not parse time value 'zero'"),
    ("empty cell", lines("t,x", "0,"), "row 2: could not parse x value ''"),
    ("trimmed in message", lines("t,x", "0, 1 000 "), "row 2: could not parse x value '1 000'"),
    ("hex", lines("t,x", "0,0x10"), "row 2: could not parse x value '0x10'"),
    ("separator", lines("t,x", "0,1_0"), "row 2: could not parse x value '1_0'"),
    ("quoted comma", lines("t,x", '0,"1,5"'), "row 2: could not parse x value '1,5'"),
    ("blank line shifts no row", lines("t,x", "0,1", "", "1,abc"), "row 3: could not parse x value 'abc'"),
    ("nan", lines("t,x", "0,nan"), "a trace value was not finite: NaN"),
    ("NaN time", lines("t,x", "NaN,1"), "a trace time was not finite: NaN"),
    ("inf time", lines("t,x", "0,1", "Infinity,2"), "a trace time was not finite: inf"),
    ("repeated time", lines("t,x", "0,1", "1,2", "1,3"),
     "trace times must strictly increase, but time 1 does not follow 1"),
    ("decreasing time", lines("t,x", "2,1", "1,2"),
     "trace times must strictly increase, but time 1 does not follow 2"),
    ("signed zeros", lines("t,x", "-0,1", "0,2"),
     "trace times must strictly increase, but time 0 does not follow -0"),
]


@pytest.mark.parametrize("text, expected", [c[1:] for c in TEXT_ERRORS], ids=[c[0] for c in TEXT_ERRORS])
def test_delimited_text_errors(text, expected):
    assert message(Trace.from_csv, text) == expected
    if '"' not in text:
        assert message(Trace.from_tsv, text.replace(",", "\t")) == expected


def test_tsv_leaves_commas_inside_fields():
    assert message(Trace.from_tsv, lines("t\tx", "0\t1,5")) == "row 2: could not parse x value '1,5'"
    assert Trace.from_csv(lines("t\tx", "0")).variables == []  # one column called "t\tx"


def test_csv_against_python_csv(tmp_path):
    rng = np.random.default_rng(7)
    t = np.cumsum(rng.uniform(0.001, 2.0, 500))
    a = rng.normal(scale=1e6, size=500)
    b = rng.standard_cauchy(500)
    rows = list(zip(map(repr, t.tolist()), map(repr, a.tolist()), (f"{v:.6e}" for v in b)))
    path = write_csv(tmp_path / "ref.csv", ["time", "a", "b"], rows)
    trace = Trace.from_path(path)
    with open(path, newline="", encoding="utf-8") as f:
        ref = list(csv.reader(f))[1:]
    assert exact(trace.times, [float(r[0]) for r in ref])
    assert exact(trace["a"], [float(r[1]) for r in ref])
    assert exact(trace["b"], [float(r[2]) for r in ref])
    assert exact(Trace.from_csv(pathlib.Path(path).read_text()).times, trace.times)


# ---------------------------------------------------------------------------
# Extensions

@pytest.mark.parametrize("name, delimiter", [
    ("DATA.CSV", ","), ("data.Csv", ","), ("data.csv", ","), ("notes.TXT", ","), ("data.TSV", "\t"),
    ("archive.v1.tsv", "\t"),
])
def test_text_extensions(tmp_path, name, delimiter):
    path = write_csv(tmp_path / name, ["t", "x"], [[0, 1], [1, 2]], delimiter)
    trace = Trace.from_path(path)
    assert exact(trace.times, [0, 1]) and exact(trace["x"], [1, 2])


@pytest.mark.parametrize("name, expected", [
    ("trace", "unrecognized file extension ''"),
    (".csv", "unrecognized file extension ''"),
    ("name.", "unrecognized file extension ''"),
    ("dir.d/file", "unrecognized file extension ''"),
    ("run.csv.gz", "unrecognized file extension 'gz'"),
    ("RUN.XLSX", "unrecognized file extension 'xlsx'"),
    ("a.parquet", "Parquet files need the `parquet` feature enabled"),
    ("a.PQ", "Parquet files need the `parquet` feature enabled"),
    ("x.arrow", "Arrow IPC files need the `arrow` feature enabled"),
    ("x.ipc", "Arrow IPC files need the `arrow` feature enabled"),
    ("x.Feather", "Arrow IPC files need the `arrow` feature enabled"),
    ("x.hdf5", "HDF5 files need the `hdf5` feature enabled"),
    ("x.H5", "HDF5 files need the `hdf5` feature enabled"),
    ("x.mcap", "MCAP files need the `mcap` feature enabled"),
])
def test_extension_refused_without_opening(tmp_path, name, expected):
    # None of these files exists, and none is looked for.
    assert message(Trace.from_path, str(tmp_path / name)) == expected


def test_extension_decides_over_content(tmp_path):
    path = write_csv(tmp_path / "run.dat", ["t", "x"], [[0, 1]])
    assert message(Trace.from_path, path) == "unrecognized file extension 'dat'"
    os.rename(path, tmp_path / "run.parquet")
    assert message(Trace.from_path, str(tmp_path / "run.parquet")) == \
        "Parquet files need the `parquet` feature enabled"


# ---------------------------------------------------------------------------
# MAT files

MAT_DTYPES = ["int8", "uint8", "int16", "uint16", "int32", "uint32", "int64", "uint64", "float32", "float64"]


@pytest.mark.parametrize("compressed", [False, True], ids=["plain", "compressed"])
@pytest.mark.parametrize("oned_as", ["row", "column"])
@pytest.mark.parametrize("dtype", MAT_DTYPES)
def test_mat_numeric_classes(tmp_path, dtype, oned_as, compressed):
    if np.dtype(dtype).kind == "f":
        x = np.array([0.1, -2.5, np.finfo(dtype).max, np.finfo(dtype).tiny, 3.0], dtype=dtype)
    else:
        info = np.iinfo(dtype)
        x = np.array([info.min, info.max, 0, 1, info.max // 3], dtype=dtype)
    t = np.array([0.0, 0.5, 1.0, 1.5, 2.0])
    path = write_mat(tmp_path / "c.mat", {"x": x, "t": t}, compressed, oned_as)
    trace = Trace.from_path(path)
    assert exact(trace.times, t)
    assert trace.variables == ["x"]
    # Python's int -> float conversion rounds to nearest, as the widening must.
    assert exact(trace["x"], [float(v) for v in x.tolist()])


@pytest.mark.parametrize("compressed", [False, True], ids=["plain", "compressed"])
def test_mat_time_as_integer_class(tmp_path, compressed):
    path = write_mat(tmp_path / "i.mat", {"x": np.arange(3.0), "time": np.array([0, 10, 20], np.uint16)},
                     compressed)
    trace = Trace.from_path(path)
    assert exact(trace.times, [0, 10, 20]) and trace.variables == ["x"]


@pytest.mark.parametrize("compressed", [False, True], ids=["plain", "compressed"])
def test_mat_shapes(tmp_path, compressed):
    t = np.arange(100.0)
    x = np.linspace(-1, 1, 100, dtype=np.float32).reshape(100, 1)
    trace = Trace.from_path(write_mat(tmp_path / "a.mat", {"t": t.reshape(1, 100), "x": x}, compressed))
    assert len(trace) == 100 and trace.variables == ["x"]
    assert exact(trace["x"], x.ravel().astype(np.float64))

    m = np.arange(100.0).reshape(2, 50) ** 2
    trace = Trace.from_path(write_mat(tmp_path / "m.mat", {"time": t, "m": m}, compressed))
    assert exact(trace["m"], m.ravel(order="F"))  # column-major, as stored

    path = write_mat(tmp_path / "m50.mat", {"time": np.arange(50.0), "m": m}, compressed)
    assert message(Trace.from_path, path) == "signal `m` has 100 samples but the trace has 50 time points"


def test_mat_no_time_name_and_complex_and_wide_integers(tmp_path):
    trace = Trace.from_path(write_mat(tmp_path / "xy.mat", {"x": np.array([1.0, 2, 3]), "y": np.array([4.0, 5, 6])}))
    assert exact(trace.times, [1, 2, 3]) and trace.variables == ["y"]

    z = np.array([1 + 2j, -3 + 4j, 5 - 6j])
    big = np.array([0, 2**53 + 1, -(2**53) - 1], dtype=np.int64)
    huge = np.array([0, 2**64 - 1, 2**53 + 1], dtype=np.uint64)
    trace = Trace.from_path(write_mat(tmp_path / "z.mat", {"t": np.arange(3.0), "z": z, "big": big, "huge": huge}, True))
    assert exact(trace["z"], [1, -3, 5])
    assert exact(trace["big"], [0, 2.0**53, -(2.0**53)])
    assert exact(trace["huge"], [0, 2.0**64, 2.0**53])


def test_mat_other_array_kinds_are_skipped(tmp_path):
    cells = np.empty((1, 2), dtype=object)
    cells[0, 0], cells[0, 1] = np.array([1.0]), "a"
    variables = {"label": "speed in m/s", "cells": cells,
                 "s": {"a": 1.0}, "t": np.arange(3.0), "x": np.array([3.0, 2, 1])}
    for compressed in (False, True):
        trace = Trace.from_path(write_mat(tmp_path / "k.mat", variables, compressed))
        assert exact(trace.times, [0, 1, 2]) and trace.variables == ["x"]


@pytest.mark.parametrize("compressed", [False, True], ids=["plain", "compressed"])
def test_truncated_mat(tmp_path, compressed):
    t, x = np.arange(4.0), np.array([5.0, 6, 7, 8])
    data = pathlib.Path(write_mat(tmp_path / "full.mat", {"t": t, "x": x}, compressed)).read_bytes()
    ends = top_level_boundaries(data)
    assert len(ends) == 3
    for cut in range(len(data) + 1):
        path = tmp_path / "cut.mat"
        path.write_bytes(data[:cut])
        if cut == ends[0]:
            assert message(Trace.from_path, str(path)) == "the file has no numeric columns"
        elif cut == ends[1]:
            trace = Trace.from_path(str(path))
            assert exact(trace.times, t) and trace.variables == []
        elif cut == ends[2]:
            trace = Trace.from_path(str(path))
            assert exact(trace.times, t) and exact(trace["x"], x)
        else:
            assert message(Trace.from_path, str(path)) == PARSE, cut


def hand_mat(*elements, order=b"IM"):
    header = b"MATLAB 5.0 MAT-file, written by hand".ljust(116, b" ") + bytes(8) + b"\x00\x01" + order
    return header + b"".join(elements)


def tag(kind, payload, pad=True):
    body = payload + bytes((-len(payload)) % 8 if pad else 0)
    return struct.pack("<II", kind, len(payload)) + body


def matrix(name, values, declared=None):
    """A double row vector element; `declared` overrides the real part's stated size."""
    real = struct.pack(f"<{len(values)}d", *values)
    real_tag = struct.pack("<II", 9, len(real) if declared is None else declared) + real
    inner = (tag(6, struct.pack("<II", 6, 0)) + tag(5, struct.pack("<ii", 1, len(values)))
             + tag(1, name.encode()) + real_tag)
    return tag(14, inner)


def test_hand_written_mat(tmp_path):
    cases = [
        ("ok.mat", hand_mat(matrix("t", [0.0, 1.0]), matrix("v", [3.0, 4.0])), None),
        ("sizes.mat", hand_mat(matrix("t", [0.0, 1.0], declared=1 << 30)), PARSE),
        # A huge stated element size is checked against the bytes present, not allocated.
        ("outer.mat", hand_mat(struct.pack("<II", 14, 0xFFFFFFF0) + bytes(64)), PARSE),
        # A small DEFLATE stream claiming a 4 GB inner element is refused before inflating.
        ("bomb.mat", hand_mat(tag(15, zlib.compress(struct.pack("<II", 14, 0xFFFFFFF0) + bytes(1 << 20), 9),
                                  pad=False)), PARSE),
        ("corrupt.mat", hand_mat(tag(15, b"\x78\x9c" + bytes(30), pad=False)), PARSE),
        ("order.mat", hand_mat(matrix("t", [0.0]), order=b"XX"), PARSE),
        ("v73.mat", b"MATLAB 7.3 MAT-file, Platform: GLNXA64, Created on: today HDF5 schema 1.00 .".ljust(512, b"\0"),
         "HDF5 files need the `hdf5` feature enabled"),
    ]
    for name, data, expected in cases:
        (tmp_path / name).write_bytes(data)
        if expected is None:
            trace = Trace.from_path(str(tmp_path / name))
            assert exact(trace.times, [0, 1]) and exact(trace["v"], [3, 4])
        else:
            assert message(Trace.from_path, str(tmp_path / name)) == expected, name


# ---------------------------------------------------------------------------
# SQLite files

def test_sqlite_basic_and_left_out_columns(tmp_path):
    path = write_db(tmp_path / "s.sqlite",
                    "CREATE TABLE samples (t INTEGER, speed REAL, label TEXT, raw BLOB, note TEXT)",
                    params=[("INSERT INTO samples VALUES (?, ?, ?, ?, ?)",
                             [(0, 1.5, "a", b"\x00", None), (1, 2.5, "b", b"\x01", "n")])])
    trace = Trace.from_path(path)
    assert exact(trace.times, [0, 1]) and trace.variables == ["speed"] and exact(trace["speed"], [1.5, 2.5])


def test_sqlite_internal_tables_never_count(tmp_path):
    # "trace" sorts after "sqlite_sequence", which AUTOINCREMENT creates.
    path = write_db(tmp_path / "auto.db",
                    "CREATE TABLE trace (id INTEGER PRIMARY KEY AUTOINCREMENT, time REAL, v REAL)",
                    params=[("INSERT INTO trace (time, v) VALUES (?, ?)", [(0.0, 1.0), (0.5, 2.0)])])
    con = sqlite3.connect(path)
    assert con.execute("SELECT count(*) FROM sqlite_sequence").fetchone() == (1,)
    con.close()
    trace = Trace.from_path(path)
    assert exact(trace.times, [0, 0.5]) and trace.variables == ["id", "v"] and exact(trace["id"], [1, 2])

    # Left with only sqlite_sequence, the database has no table to read.
    write_db(path, "DROP TABLE trace")
    con = sqlite3.connect(path)
    assert [r[0] for r in con.execute("SELECT name FROM sqlite_master WHERE type = 'table'")] == ["sqlite_sequence"]
    con.close()
    assert message(Trace.from_path, path) == "no table to read: Query returned no rows"

    write_db(path, "ANALYZE", "CREATE TABLE zz (t REAL)", "INSERT INTO zz VALUES (3)", "ANALYZE")
    assert exact(Trace.from_path(path).times, [3])


def test_sqlite_table_choice_and_values(tmp_path):
    path = write_db(tmp_path / "two.db", "CREATE TABLE b_data (t REAL)", "CREATE TABLE a_meta (t REAL, k REAL)",
                    "INSERT INTO a_meta VALUES (0, 9)", "INSERT INTO b_data VALUES (5)",
                    "CREATE VIEW a_first AS SELECT 1 AS q")
    assert Trace.from_path(path).variables == ["k"]

    path = write_db(tmp_path / "case.db", "CREATE TABLE alpha (t REAL)", "CREATE TABLE Zeta (t REAL, z REAL)")
    assert Trace.from_path(path).variables == ["z"]

    path = write_db(tmp_path / "q.db", 'CREATE TABLE "we""ird" (id INTEGER, value REAL)',
                    params=[('INSERT INTO "we""ird" VALUES (?, ?)', [(2**53 + 1, 0.25), (2**60, -1.0)])])
    trace = Trace.from_path(path)
    assert exact(trace.times, [2.0**53, 2.0**60]) and exact(trace["value"], [0.25, -1])

    path = write_db(tmp_path / "empty.db3.db", "CREATE TABLE e (x REAL, time REAL, s TEXT)")
    trace = Trace.from_path(path)
    assert len(trace) == 0 and trace.variables == ["s", "x"] and exact(trace["s"], [])

    path = write_db(tmp_path / "nulltext.sqlite3", "CREATE TABLE n (t REAL, label TEXT)",
                    "INSERT INTO n VALUES (0, NULL)", "INSERT INTO n VALUES (1, 'a')")
    assert Trace.from_path(path).variables == []


@pytest.mark.parametrize("relative", [False, True], ids=["absolute", "relative"])
def test_sqlite_file_prefixed_name(tmp_path, monkeypatch, relative):
    monkeypatch.chdir(tmp_path)
    write_db(tmp_path / "file:run.db", "CREATE TABLE r (t REAL, x REAL)", "INSERT INTO r VALUES (1, 2)")
    name = "file:run.db" if relative else str(tmp_path / "file:run.db")
    trace = Trace.from_path(name)
    assert exact(trace.times, [1]) and exact(trace["x"], [2])

    # Taken as a URI this would open an empty in-memory database; as a file name it is missing.
    before = sorted(os.listdir(tmp_path))
    uri = "file:x?mode=memory&a=.db"
    assert message(Trace.from_path, uri) == "could not open the database: unable to open database file: " + uri
    assert message(Trace.from_path, "file:missing.db") == \
        "could not open the database: unable to open database file: file:missing.db"
    assert sorted(os.listdir(tmp_path)) == before


# ---------------------------------------------------------------------------
# Exact messages of every reader, through from_path

def csv_file(name, *rows, raw=None):
    def make(d):
        p = d / name
        if raw is not None:
            p.write_bytes(raw)
        else:
            p.write_text(lines(*rows), encoding="utf-8")
        return str(p)
    return make


def mat_file(variables, compressed=False):
    return lambda d: write_mat(d / "f.mat", variables, compressed)


def db_file(*statements):
    return lambda d: write_db(d / "f.db", *statements)


def raw_file(name, data):
    def make(d):
        (d / name).write_bytes(data)
        return str(d / name)
    return make


def directory(name):
    def make(d):
        (d / name).mkdir()
        return str(d / name)
    return make


FILE_ERRORS = [
    # delimited text
    ("csv missing", lambda d: str(d / "none.csv"), "could not open the file: " + ENOENT),
    ("csv directory", directory("d.csv"), "could not open the file: " + os.strerror(errno.EISDIR)),
    ("csv nul", lambda d: str(d / "a\0.csv"), "could not open the file: file name contained an unexpected NUL byte"),
    ("csv not utf-8", csv_file("l1.csv", raw=b"t,x\n0,\xe9\n"),
     "could not open the file: stream did not contain valid UTF-8"),
    ("csv empty", csv_file("e.csv", raw=b""), "the input has no columns"),
    ("csv ragged", csv_file("r.csv", "t,x", "0,1", "1"), ROW3_RAGGED.format(1)),
    ("csv cell", csv_file("c.csv", "t,x", "0,abc"), "row 2: could not parse x value 'abc'"),
    ("tsv cell", csv_file("c.tsv", "t\tx", "0\t1,5"), "row 2: could not parse x value '1,5'"),
    ("txt nan", csv_file("n.txt", "t,x", "0,nan"), "a trace value was not finite: NaN"),
    ("csv order", csv_file("o.csv", "t,x", "0,1", "1,2", "1,3"),
     "trace times must strictly increase, but time 1 does not follow 1"),
    ("csv inf time", csv_file("i.csv", "t,x", "0,1", "inf,2"), "a trace time was not finite: inf"),
    # MAT
    ("mat missing", lambda d: str(d / "none.mat"), "could not open the file: " + ENOENT),
    ("mat directory", directory("d.mat"), "could not open the file: " + os.strerror(errno.EISDIR)),
    ("mat nul", lambda d: str(d / "a\0.mat"), "could not open the file: file name contained an unexpected NUL byte"),
    ("mat empty", raw_file("e.mat", b""), PARSE),
    ("mat text", raw_file("t.mat", b"t,x\n0,1\n"), PARSE),
    ("mat 7.3", raw_file("h.mat", b"MATLAB 7.3 MAT-file".ljust(256, b"\0")), "HDF5 files need the `hdf5` feature enabled"),
    ("mat no variables", mat_file({}), "the file has no numeric columns"),
    ("mat only text", mat_file({"note": "hello"}, True), "the file has no numeric columns"),
    ("mat repeated time", mat_file({"t": np.array([0.0, 1, 1]), "x": np.zeros(3)}),
     "trace times must strictly increase, but time 1 does not follow 1"),
    ("mat length", mat_file({"time": np.arange(3.0), "x": np.zeros(4)}, True),
     "signal `x` has 4 samples but the trace has 3 time points"),
    ("mat nan", mat_file({"time": np.arange(2.0), "x": np.array([1, np.nan])}),
     "a trace value was not finite: NaN"),
    ("mat inf time", mat_file({"time": np.array([0, np.inf])}), "a trace time was not finite: inf"),
    # SQLite
    ("db missing", lambda d: str(d / "none.db"), "could not open the database: unable to open database file: {path}"),
    ("db nul", lambda d: str(d / "a\0.db"), "could not open the database: file name contained an unexpected NUL byte"),
    ("db not a database", raw_file("x.db", b"t,x\n0,1\n" * 100), "no table to read: file is not a database"),
    ("db no tables", db_file("CREATE VIEW v AS SELECT 1 AS t"), "no table to read: Query returned no rows"),
    ("db null", db_file("CREATE TABLE s (t REAL, speed REAL)", "INSERT INTO s VALUES (0, NULL)"),
     "column 'speed' has 1 null cell(s); a trace cannot carry a missing value"),
    ("db nulls", db_file("CREATE TABLE s (t REAL, a REAL, b REAL)", "INSERT INTO s VALUES (NULL, 1, NULL)",
                         "INSERT INTO s VALUES (1, 2, NULL)"),
     "column 't' has 1 null cell(s); a trace cannot carry a missing value"),
    ("db null before text time", db_file("CREATE TABLE s (time TEXT, a REAL)", "INSERT INTO s VALUES ('0', NULL)"),
     "column 'a' has 1 null cell(s); a trace cannot carry a missing value"),
    ("db text time", db_file("CREATE TABLE s (time TEXT, x REAL)", "INSERT INTO s VALUES ('1.5', 2)"),
     "the time column 'time' is not numeric"),
    ("db blob time", db_file("CREATE TABLE s (x REAL, y REAL)", "INSERT INTO s VALUES (x'00', 2)"),
     "the time column 'x' is not numeric"),
    ("db order", db_file("CREATE TABLE s (t REAL, x REAL)", "INSERT INTO s VALUES (1, 0)", "INSERT INTO s VALUES (0, 0)"),
     "trace times must strictly increase, but time 0 does not follow 1"),
    ("db nan", db_file("CREATE TABLE s (t REAL, x REAL)", "INSERT INTO s VALUES (0, 1e999)"),
     "a trace value was not finite: inf"),
]


@pytest.mark.parametrize("make, expected", [c[1:] for c in FILE_ERRORS], ids=[c[0] for c in FILE_ERRORS])
def test_file_errors(tmp_path, make, expected):
    path = make(tmp_path)
    before = sorted(os.listdir(tmp_path))
    assert message(Trace.from_path, path) == expected.format(path=path)
    assert sorted(os.listdir(tmp_path)) == before  # nothing created, not even a missing database


def test_locked_database_is_waited_for_then_reported(tmp_path):
    path = write_db(tmp_path / "busy.db", "CREATE TABLE s (t REAL)", "INSERT INTO s VALUES (0)")
    con = sqlite3.connect(path, isolation_level=None)
    con.execute("BEGIN EXCLUSIVE")
    try:
        assert message(Trace.from_path, path) == "no table to read: database is locked"
    finally:
        con.execute("ROLLBACK")
        con.close()
    assert exact(Trace.from_path(path).times, [0])


# ---------------------------------------------------------------------------
# Files are only read

@pytest.mark.parametrize("ext", ["csv", "mat", "db"])
def test_named_pipes_and_devices_are_refused_without_blocking(tmp_path, ext):
    fifo = tmp_path / f"pipe.{ext}"
    os.mkfifo(fifo)
    assert message(Trace.from_path, str(fifo)) == "could not open the file: not a regular file"
    zero = tmp_path / f"zero.{ext}"
    zero.symlink_to("/dev/zero")
    assert message(Trace.from_path, str(zero)) == "could not open the file: not a regular file"
    assert sorted(os.listdir(tmp_path)) == sorted([fifo.name, zero.name])


def write_wal_db(path):
    con = sqlite3.connect(str(path))
    assert con.execute("PRAGMA journal_mode=WAL").fetchone() == ("wal",)
    con.execute("CREATE TABLE s (t REAL, x REAL)")
    con.executemany("INSERT INTO s VALUES (?, ?)", [(0.0, 1.0), (1.0, 2.0)])
    con.commit()
    return con


def test_wal_database_is_read_without_creating_files_or_write_access(tmp_path):
    d = tmp_path / "ro"
    d.mkdir()
    write_wal_db(d / "w.db").close()  # the last connection checkpoints and removes -wal and -shm
    before = snapshot(d)
    assert list(before) == ["w.db"]
    d.chmod(0o555)
    try:
        tr = Trace.from_path(str(d / "w.db"))
        assert exact(tr.times, [0, 1]) and exact(tr["x"], [1, 2])
        assert snapshot(d) == before
    finally:
        d.chmod(0o755)


def test_wal_database_with_a_live_writer_shows_its_committed_rows(tmp_path):
    con = write_wal_db(tmp_path / "live.db")
    try:
        con.execute("INSERT INTO s VALUES (2.0, 3.0)")
        con.commit()
        before = snapshot(tmp_path)
        assert {"live.db-wal", "live.db-shm"} <= set(before)
        assert exact(Trace.from_path(str(tmp_path / "live.db"))["x"], [1, 2, 3])
        assert sorted(snapshot(tmp_path)) == sorted(before)
    finally:
        con.close()


def test_files_are_never_modified(tmp_path):
    t = np.arange(5.0)
    write_csv(tmp_path / "a.csv", ["t", "x"], [[v, v * 2] for v in t])
    write_csv(tmp_path / "a.tsv", ["t", "x"], [[v, v * 2] for v in t], "\t")
    write_mat(tmp_path / "a.mat", {"t": t, "x": t * 2})
    write_mat(tmp_path / "b.mat", {"t": t, "x": t * 2}, compressed=True)
    write_db(tmp_path / "a.db", "CREATE TABLE s (t REAL, x REAL)",
             params=[("INSERT INTO s VALUES (?, ?)", [(v, v * 2) for v in t])])
    write_db(tmp_path / "w.sqlite", "PRAGMA journal_mode=DELETE", "CREATE TABLE s (t REAL, x REAL)",
             "INSERT INTO s VALUES (0, 1)", "INSERT INTO s VALUES (0, 2)")  # fails: times repeat
    write_csv(tmp_path / "bad.csv", ["t", "x"], [[0, 1], [0, 1]])
    before = snapshot(tmp_path)
    for name in sorted(before):
        path = str(tmp_path / name)
        try:
            Trace.from_path(path)
        except kv.EvaluationError as e:
            assert str(e).startswith(PREFIX)
    assert snapshot(tmp_path) == before
