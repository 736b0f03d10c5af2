"""SpecBuilder: name resolution (files, KAVREL_SPECS_DIR, the cache), variant
and parameter checks, parameter substitution, immutability, and the noise
registry, monitor and settings built from small templates written here."""
import math
import os
import uuid

import numpy as np
import pytest

import _kavrel as kv

PREFIX = "invalid specification configuration: "

SPEED = """
[metadata]
name = "Speed Limit"
domain = "automotive"

[parameters]
T = { type = "float", default = 30.0, range = [0.0, 100.0] }
speed_limit = { type = "float", default = 33.3 }
p = { type = "float", default = 0.5, range = [0.0, 1.0] }

[formulas]
deterministic = "always[0, {T}](speed <= {speed_limit})"
probabilistic = "P >= {p}(always[0, {T}](speed <= {speed_limit}))"
"""

VARIANTS = """
[metadata]
name = "Overshoot"
domain = "controls"

[parameters]
T = { type = "float", default = 30.0, range = [0.0, 100.0] }
a = { type = "float", default = 1.0, range = [0.0, 2.0] }

[formulas]
deterministic = "always[0, {T}](y <= {a})"

[variants.step_up]
parameters = { a = { default = 5.0 }, extra = { default = 7.0 } }

[variants.step_down]
formulas = { deterministic = "always[0, {T}](y >= -{a})", probabilistic = "P >= 0.9(y >= {extra})" }

[variants.B]
description = "upper-case name"
"""


def write(path, text):
    path.write_text(text)
    return str(path)


def unique():
    return "k" + uuid.uuid4().hex


def err(fn, *args, exc=kv.EvaluationError):
    with pytest.raises(exc) as info:
        fn(*args)
    return str(info.value)


@pytest.fixture
def specs_dir(tmp_path, monkeypatch):
    d = tmp_path / "specs"
    d.mkdir()
    monkeypatch.setenv("KAVREL_SPECS_DIR", str(d))
    return d


# ---- resolution -----------------------------------------------------------------


def test_path_like_names_read_files(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    write(tmp_path / "speed.toml", SPEED)
    for name in ["./speed.toml", str(tmp_path / "speed.toml")]:
        assert kv.SpecBuilder(name).build_deterministic() == "always[0, 30.0](speed <= 33.3)"
    # A name with a known extension is always a file of the working directory.
    sub = unique()
    msg = err(kv.SpecBuilder, f"{sub}/x.toml")
    assert msg == PREFIX + f"failed to read specification file '{sub}/x.toml': No such file or directory (os error 2)"
    # ./a.TOML is path-like and its extension TOML makes every reader be tried.
    write(tmp_path / "a.TOML", "not = [ a template")
    assert err(kv.SpecBuilder, "./a.TOML") == PREFIX + (
        "could not parse './a.TOML' as TOML, JSON, or YAML; use a recognized file extension (.toml, .yaml, .json) "
        "for a clearer error")
    assert err(kv.SpecBuilder, "a.TOML") == PREFIX + (
        "specification 'a.TOML' not found in the embedded library or KAVREL_SPECS_DIR")


def test_empty_name_and_type_errors():
    assert err(kv.SpecBuilder, "") == PREFIX + (
        "specification name cannot be empty; use a library key like 'controls/overshoot' or a path like "
        "'./my_spec.toml'")
    for bad in [b"x.toml", 1, None]:
        with pytest.raises(TypeError, match="name"):
            kv.SpecBuilder(bad)
    with pytest.raises(TypeError, match="path"):
        kv.SpecBuilder.from_file(b"x.toml")

    class S(str):
        pass

    with pytest.raises(kv.EvaluationError, match="not found"):
        kv.SpecBuilder(name=S(unique()))


def test_specs_dir_candidates_in_order(specs_dir):
    name = unique()
    write(specs_dir / f"{name}.json", '{"metadata": {"name": "J", "domain": "d"}, "parameters": {}, '
                                      '"formulas": {"deterministic": "x > 0"}}')
    write(specs_dir / f"{name}.toml", SPEED)
    assert kv.SpecBuilder(name).build_deterministic() == "always[0, 30.0](speed <= 33.3)"
    # A directory in place of the .toml file is passed over.
    other = unique()
    (specs_dir / f"{other}.toml").mkdir()
    write(specs_dir / f"{other}.json", '{"metadata": {"name": "J", "domain": "d"}, "parameters": {}, '
                                       '"formulas": {"deterministic": "x > 0"}}')
    assert kv.SpecBuilder(other).build_deterministic() == "x > 0"
    # A bare file is read with every reader in turn.
    bare = unique()
    write(specs_dir / bare, SPEED)
    assert kv.SpecBuilder(bare).parameters()["T"] == 30.0
    # Names with folders.
    (specs_dir / "dom").mkdir()
    write(specs_dir / "dom" / f"{bare}.yaml",
          "metadata: {name: Y, domain: d}\nparameters: {}\nformulas: {deterministic: \"y > 1\"}\n")
    assert kv.SpecBuilder(f"dom/{bare}").build_deterministic() == "y > 1"


def test_cache_ignores_later_changes(specs_dir, monkeypatch, tmp_path):
    name = unique()
    path = specs_dir / f"{name}.toml"
    write(path, SPEED)
    first = kv.SpecBuilder(name)
    write(path, SPEED.replace("33.3", "99.0"))
    other = tmp_path / "other"
    other.mkdir()
    write(other / f"{name}.toml", SPEED.replace("33.3", "11.0"))
    monkeypatch.setenv("KAVREL_SPECS_DIR", str(other))
    again = kv.SpecBuilder(name)
    assert again.build_deterministic() == first.build_deterministic() == "always[0, 30.0](speed <= 33.3)"
    # The same file under a path-like spelling is its own key, read afresh.
    monkeypatch.chdir(other)
    assert kv.SpecBuilder(f"./{name}.toml").build_deterministic() == "always[0, 30.0](speed <= 11.0)"


def test_failed_parse_is_not_cached(specs_dir):
    name = unique()
    path = specs_dir / f"{name}.toml"
    write(path, "[metadata]\nname = 'x'\n")
    assert err(kv.SpecBuilder, name).startswith(PREFIX + f"failed to parse TOML from '{path}': ")
    write(path, SPEED)
    assert kv.SpecBuilder(name).parameters()["speed_limit"] == 33.3


def test_specs_dir_read_failure_stops_the_search(specs_dir):
    name = unique()
    (specs_dir / f"{name}.toml").write_bytes(b"name = '\xff'\n")
    write(specs_dir / f"{name}.json", "{}")
    assert err(kv.SpecBuilder, name) == PREFIX + (
        f"found '{specs_dir}/{name}.toml' via KAVREL_SPECS_DIR but could not read it: "
        "stream did not contain valid UTF-8")


def test_specs_dir_missing_or_empty(tmp_path, monkeypatch):
    name = unique()
    monkeypatch.setenv("KAVREL_SPECS_DIR", str(tmp_path / "absent"))
    assert "not found" in err(kv.SpecBuilder, name)
    monkeypatch.setenv("KAVREL_SPECS_DIR", "")
    monkeypatch.chdir(tmp_path)
    write(tmp_path / f"{name}.toml", SPEED)
    assert kv.SpecBuilder(name).parameters()["T"] == 30.0


def test_names_cannot_climb_out_of_the_specs_dir(tmp_path, monkeypatch):
    d = tmp_path / "a" / "specs"
    d.mkdir(parents=True)
    monkeypatch.setenv("KAVREL_SPECS_DIR", str(d))
    secret = unique()
    write(tmp_path / f"{secret}.toml", SPEED)
    write(tmp_path / "a" / f"{secret}.toml", SPEED)
    for name in [f"../../{secret}", f"x/../../{secret}", f"../{secret}", ".."]:
        assert err(kv.SpecBuilder, name) == PREFIX + (
            f"specification '{name}' not found in the embedded library or KAVREL_SPECS_DIR")
    # A ".." inside a component is an ordinary name.
    write(d / f"{secret}..v2.toml", SPEED)
    assert kv.SpecBuilder(f"{secret}..v2").parameters()["T"] == 30.0


def test_nul_bytes_are_refused_not_truncated(tmp_path, specs_dir):
    write(tmp_path / "real.toml", SPEED)
    path = str(tmp_path / "real.toml")
    for fn in [kv.SpecBuilder, kv.SpecBuilder.from_file]:
        assert err(fn, path + "\0junk.toml") == PREFIX + (
            f"failed to read specification file '{path}\0junk.toml': file name contained an unexpected NUL byte")
    write(specs_dir / "nul.toml", SPEED)
    assert err(kv.SpecBuilder, "nul\0x") == PREFIX + (
        "specification 'nul\0x' not found in the embedded library or KAVREL_SPECS_DIR")


def test_non_regular_files_are_refused_without_blocking(tmp_path, specs_dir):
    fifo = tmp_path / "pipe.toml"
    os.mkfifo(fifo)
    assert err(kv.SpecBuilder, str(fifo)) == PREFIX + (
        f"failed to read specification file '{fifo}': not a regular file")
    assert err(kv.SpecBuilder.from_file, "/dev/zero") == PREFIX + (
        "failed to read specification file '/dev/zero': not a regular file")
    assert err(kv.SpecBuilder.from_file, str(tmp_path)) == PREFIX + (
        f"failed to read specification file '{tmp_path}': Is a directory (os error 21)")
    # In the specs directory a pipe is not a candidate at all.
    name = unique()
    os.mkfifo(specs_dir / f"{name}.toml")
    assert "not found" in err(kv.SpecBuilder, name)


def test_from_file_extensions_and_no_cache(tmp_path):
    yml = write(tmp_path / "x.yml", "metadata: {name: Y, domain: d}\nparameters: {}\nformulas: {deterministic: \"x > 0\"}\n")
    assert kv.SpecBuilder.from_file(yml).build_deterministic() == "x > 0"
    bare = write(tmp_path / "spec", SPEED)
    assert kv.SpecBuilder.from_file(bare).parameters()["T"] == 30.0
    bad = write(tmp_path / "bad.json", "{} x")
    assert err(kv.SpecBuilder.from_file, bad).startswith(PREFIX + f"failed to parse JSON from '{bad}': ")
    # from_file fills no cache: the constructor reads the file again.
    p = write(tmp_path / "c.toml", SPEED)
    kv.SpecBuilder.from_file(p)
    write(tmp_path / "c.toml", SPEED.replace("33.3", "40.0"))
    assert kv.SpecBuilder(p).build_deterministic() == "always[0, 30.0](speed <= 40.0)"


def test_available_lists_the_library_only(specs_dir):
    write(specs_dir / "zz.toml", SPEED)
    keys = kv.SpecBuilder.available()
    assert keys == sorted(keys, key=lambda k: k.encode()) == kv.SpecBuilder.available()
    assert "zz" not in keys and not any(k.endswith((".toml", ".md", ".bib")) for k in keys)
    assert kv.SpecBuilder.available.__text_signature__ == "()"
    assert kv.SpecBuilder.available.__doc__ == "The names of every specification in the library."


def test_every_library_key_resolves(monkeypatch):
    monkeypatch.delenv("KAVREL_SPECS_DIR", raising=False)
    for key in kv.SpecBuilder.available():
        b = kv.SpecBuilder(key)
        assert b.build_formula() is not None
        for variant in b.available_variants:
            b.with_variant(variant).build_deterministic()


def test_library_routes(tmp_path, monkeypatch):
    keys = kv.SpecBuilder.available()
    if not keys:
        pytest.skip("no built-in templates")
    # Spellings with "\\" are keys of their own that no other test resolves.
    first, second, third = (k.replace("/", "\\") for k in keys[:3])
    d = tmp_path / "specs"
    d.mkdir()
    monkeypatch.setenv("KAVREL_SPECS_DIR", str(d))
    # A directory file that cannot be read stops the search before the library.
    (d / f"{first}.toml").write_bytes(b"\xff")
    assert err(kv.SpecBuilder, first) == PREFIX + (
        f"found '{d}/{first}.toml' via KAVREL_SPECS_DIR but could not read it: stream did not contain valid UTF-8")
    # A directory that does not exist changes nothing.
    monkeypatch.setenv("KAVREL_SPECS_DIR", str(tmp_path / "absent"))
    cached = kv.SpecBuilder(second)
    assert cached.parameters() == kv.SpecBuilder(keys[1]).parameters()
    # Once cached, a later directory holding the name is never read.
    monkeypatch.setenv("KAVREL_SPECS_DIR", str(d))
    write(d / f"{second}.toml", SPEED)
    assert kv.SpecBuilder(second).parameters() == cached.parameters()
    # With the extension the name is a path of the working directory, although the library holds it.
    monkeypatch.chdir(tmp_path)
    assert err(kv.SpecBuilder, f"{keys[2]}.toml") == PREFIX + (
        f"failed to read specification file '{keys[2]}.toml': No such file or directory (os error 2)")
    assert kv.SpecBuilder(third).build_deterministic() == kv.SpecBuilder(keys[2]).build_deterministic()


# ---- variants and parameters ----------------------------------------------------


@pytest.fixture
def speed(tmp_path):
    return kv.SpecBuilder.from_file(write(tmp_path / "speed.toml", SPEED))


@pytest.fixture
def over(tmp_path):
    return kv.SpecBuilder.from_file(write(tmp_path / "over.toml", VARIANTS))


def test_variant_checks(speed, over, tmp_path):
    assert err(speed.with_variant, "x") == PREFIX + "'Speed Limit' defines no variants"
    assert err(over.with_variant, "nope") == PREFIX + (
        "variant 'nope' not found in 'Overshoot'; available: [B, step_down, step_up]")
    empty = kv.SpecBuilder.from_file(write(tmp_path / "e.toml", SPEED + "\n[variants]\n"))
    assert err(empty.with_variant, "x") == PREFIX + "variant 'x' not found in 'Speed Limit'; available: []"
    assert empty.available_variants == [] and speed.available_variants == []
    assert over.available_variants == ["B", "step_down", "step_up"]
    b = over.with_variant("step_up").with_variant("step_down")
    assert b.build_deterministic() == "always[0, 30.0](y >= -1.0)"
    assert over.with_variant("B").with_variant("B").build_deterministic() == "always[0, 30.0](y <= 1.0)"


def test_parameter_checks(speed):
    cases = [
        ("T", math.nan, "parameter 'T' must be finite, got NaN"),
        ("undefined", math.nan, "parameter 'undefined' must be finite, got NaN"),
        ("T", -math.inf, "parameter 'T' must be finite, got -inf"),
        ("t", 1.0, "parameter 't' is not defined in 'Speed Limit'; available: [T, p, speed_limit]"),
        ("p", 1.5, "parameter 'p' value 1.5 is outside the allowed range [0, 1]"),
        ("T", 1e20, "parameter 'T' value 100000000000000000000 is outside the allowed range [0, 100]"),
    ]
    for name, value, message in cases:
        assert err(speed.with_param, name, value) == PREFIX + message
    assert speed.with_param("p", 0.0).with_param("p", 1.0).parameters()["p"] == 1.0
    assert speed.with_param("speed_limit", -1e300).parameters()["speed_limit"] == -1e300
    # Variant errors come before parameter errors; the receiver stays usable.
    assert speed.with_param(name="T", value=20).parameters() == {"T": 20.0, "speed_limit": 33.3, "p": 0.5}
    with pytest.raises(TypeError, match="value"):
        speed.with_param("T", "20")
    with pytest.raises(TypeError, match="variant"):
        speed.with_variant(1)
    with pytest.raises(TypeError):
        speed.with_param("T")


def test_bad_range_and_variant_overrides(tmp_path):
    text = VARIANTS.replace("a = { type = \"float\", default = 1.0, range = [0.0, 2.0] }",
                            "a = { type = \"float\", default = 9.0, range = [3.0, 2.0] }")
    b = kv.SpecBuilder.from_file(write(tmp_path / "r.toml", text))
    assert err(b.with_param, "a", 2.5) == PREFIX + "parameter 'a' value 2.5 is outside the allowed range [3, 2]"
    assert b.parameters()["a"] == 9.0
    up = b.with_variant("step_up")
    assert up.parameters() == {"T": 30.0, "a": 5.0, "extra": 7.0}
    assert err(up.with_param, "extra", 1.0).startswith(PREFIX + "parameter 'extra' is not defined in 'Overshoot'")
    # The variant's overrides apply only while it is selected.
    assert "extra" not in b.parameters()


def test_immutability_and_repr(over):
    assert repr(over) == "SpecBuilder(variants=[], params=[])"
    b = over.with_variant("step_up").with_param("T", 20)
    assert repr(b) == 'SpecBuilder(variants=["step_up"], params=[("T", 20.0)])'
    assert repr(over) == "SpecBuilder(variants=[], params=[])"
    c = b.with_param("T", 0.5).with_param("T", 1.5e-5).with_variant('step_down')
    assert repr(c) == ('SpecBuilder(variants=["step_up", "step_down"], '
                       'params=[("T", 20.0), ("T", 0.5), ("T", 1.5e-5)])')
    assert c.parameters()["T"] == 1.5e-5
    assert b.build_deterministic() == "always[0, 20.0](y <= 5.0)"
    with pytest.raises(AttributeError):
        over.available_variants = []


# ---- formula texts --------------------------------------------------------------


def test_substitution(speed, over):
    assert speed.build_deterministic() == "always[0, 30.0](speed <= 33.3)"
    assert speed.build_probabilistic() == "P >= 0.5(always[0, 30.0](speed <= 33.3))"
    got = speed.with_param("T", 1 / 3).with_param("speed_limit", 2 / 3).build_deterministic()
    assert got == f"always[0, {1 / 3:.10f}](speed <= {2 / 3:.10f})"
    assert str(speed.build_formula()) == str(kv.Formula.parse("always[0, 30](speed <= 33.3)"))
    # A variant's deterministic text leaves the template's probabilistic one, filled alike.
    # A variant may give the probabilistic text its template lacks.
    down = over.with_variant("step_down")
    assert err(down.build_probabilistic) == PREFIX + (
        "unresolved parameter '{extra}' in the formula for 'Overshoot'; it appears in the formula but is not defined "
        "in [parameters]")
    assert err(over.build_probabilistic) == PREFIX + "'Overshoot' does not define a probabilistic formula"


@pytest.mark.parametrize("text, params, result", [
    ("{T} + {T} > {p_trip}", {"T": 5.0, "p_trip": 20.0, "p": 0.99}, "5.0 + 5.0 > 20.0"),
    ("x > {p}", {"p": 1e-12}, "x > 0.0"),
    ("x > {p}", {"p": -1e-12}, "x > -0.0"),
    ("x > {p}", {"p": 0.1}, "x > 0.1"),
    ("} x > { ", {"p": 1.0}, "} x > { "),
    ("", {"p": 1.0}, ""),
    ("{ T }", {"T": 1.0}, "unresolved parameter '{ T }' in the formula for 'S'; it appears in the formula but is not "
                          "defined in [parameters]"),
    ("{{T}}", {"T": 5.0}, "unresolved parameter '{5.0}' in the formula for 'S'; it appears in the formula but is not "
                          "defined in [parameters]"),
    ("x > {Tmax}", {"T": 5.0}, "unresolved parameter '{Tmax}' in the formula for 'S'; it appears in the formula but "
                               "is not defined in [parameters]"),
])
def test_substitution_table(tmp_path, text, params, result):
    lines = "\n".join(f'{k} = {{ type = "float", default = {v!r} }}' for k, v in params.items())
    spec = f'[metadata]\nname = "S"\ndomain = "d"\n[parameters]\n{lines}\n[formulas]\ndeterministic = "{text}"\n'
    b = kv.SpecBuilder.from_file(write(tmp_path / "s.toml", spec))
    if result.startswith("unresolved"):
        assert err(b.build_deterministic) == PREFIX + result
    else:
        assert b.build_deterministic() == result


def test_parse_errors_only_when_parsed(tmp_path):
    spec = SPEED.replace("always[0, {T}](speed <= {speed_limit})", "always[0, {T}](speed <=")
    b = kv.SpecBuilder.from_file(write(tmp_path / "p.toml", spec))
    assert b.build_deterministic() == "always[0, 30.0](speed <="
    with pytest.raises(kv.ParseError):
        b.build_formula()
    with pytest.raises(kv.ParseError):
        b.build_monitor()


def test_surface():
    S = kv.SpecBuilder
    assert S.__doc__ == "A premade specification, customized by variant and parameter."
    assert S.__text_signature__ == "(name)"
    assert S.with_param.__text_signature__ == "($self, name, value)"
    assert S.with_param.__doc__ == "Set a parameter value, returning the customized builder."
    assert S.build_formula.__text_signature__ == "($self)"
    assert S.smc_settings.__doc__ == "The SMC settings the spec recommends as (confidence, sample_budget), or None."


# ---- noise ----------------------------------------------------------------------

NOISE_BASE = """
[metadata]
name = "N"
domain = "d"
[parameters]
[formulas]
deterministic = "x > 0"
"""


def noisy(tmp_path, noise, variants=""):
    return kv.SpecBuilder.from_file(write(tmp_path / f"n{uuid.uuid4().hex}.toml", NOISE_BASE + noise + variants))


def same_lift(got, want, names):
    t = kv.Trace(np.arange(6.0), {n: np.linspace(1.0, 2.0, 6) for n in names})
    for seed in (1, 7):
        a, b = got.lift(t, seed), want.lift(t, seed)
        for n in names:
            assert a[n].tolist() == b[n].tolist()


@pytest.mark.parametrize("entry, model", [
    ('model = "Gaussian", mean = 0.0, std_dev = 0.2, interaction = "additive"', kv.NoiseModel.gaussian(0.0, 0.2)),
    ('model = "NORMAL", std_dev = 1, interaction = "Additive"', kv.NoiseModel.gaussian(0.0, 1.0)),
    ('model = "gaussian", mean = "x", std_dev = 1.0, interaction = "additive"', kv.NoiseModel.gaussian(0.0, 1.0)),
    ('model = "Student_T", df = 3.0, interaction = "additive"', kv.NoiseModel.student_t(3.0, 0.0, 1.0)),
    ('model = "truncated_normal", std_dev = 1.0, lower = -1, upper = 2, interaction = "additive"',
     kv.NoiseModel.truncated_normal(0.0, 1.0, -1.0, 2.0)),
    ('model = "binomial", n = 10.0, p = 0.5, interaction = "additive"', kv.NoiseModel.binomial(10, 0.5)),
    ('model = "exponential", lambda = 2.0, interaction = "additive"', kv.NoiseModel.exponential(2.0)),
    ('model = "poisson", lambda = 3, interaction = "additive"', kv.NoiseModel.poisson(3.0)),
    ('model = "rayleigh", scale = 2.0, interaction = "additive"', kv.NoiseModel.rayleigh(2.0)),
    ('model = "dirac", value = 0.5, interaction = "additive"', kv.NoiseModel.dirac(0.5)),
    ('model = "LogNormal", mu = 0.0, sigma = 0.1, interaction = "additive"', kv.NoiseModel.log_normal(0.0, 0.1)),
])
def test_noise_models(tmp_path, entry, model):
    got = noisy(tmp_path, f"[noise]\nx = {{ {entry} }}\n").build_lifting_registry()
    want = kv.LiftingRegistry()
    want.register("x", model, kv.NoiseInteraction.Additive)
    same_lift(got, want, ["x"])


@pytest.mark.parametrize("entry, message", [
    ('model = "bootstrap"', "unknown noise model 'bootstrap'; supported: dirac, gaussian, uniform, lognormal, "
     "exponential, gamma, beta, weibull, rayleigh, gumbel, cauchy, studentt, truncatednormal, poisson, binomial. For "
     "bootstrap or mixture models, register them on a lifting registry directly"),
    ('model = " Gaussian"', "unknown noise model ' gaussian'; supported:"),
    ('model = "gaussian", mean = 0.0, sigma = 1.0', "noise model 'Gaussian' needs a numeric parameter 'std_dev'; "
     "given [mean, sigma]"),
    ('model = "gaussian", std_dev = "1"', "noise model 'Gaussian' needs a numeric parameter 'std_dev'; given [std_dev]"),
    ('model = "gaussian", std_dev = nan', "noise model 'Gaussian' needs a numeric parameter 'std_dev'; given [std_dev]"),
    ('model = "truncated_normal", std_dev = 1.0', "noise model 'TruncatedNormal' needs a numeric parameter 'lower'"),
    ('model = "binomial", n = 2.5, p = 0.5', "binomial 'n' must be a non-negative integer that fits a u64, got 2.5"),
    ('model = "binomial", n = -1, p = 0.5', "binomial 'n' must be a non-negative integer that fits a u64, got -1"),
    ('model = "binomial", n = 18446744073709551616.0, p = 0.5',
     "binomial 'n' must be a non-negative integer that fits a u64, got 18446744073709552000"),
    ('model = "binomial", n = 0, p = 0.5', "@invalid Binomial noise model: number of trials must be positive"),
    ('model = "exponential", lambda = 0', "@invalid Exponential noise model: rate must be positive, got 0"),
    # A non-finite float in a template is held as null, so it is not a number here.
    ('model = "exponential", lambda = inf', "noise model 'Exponential' needs a numeric parameter 'lambda'; given [lambda]"),
    ('model = "uniform", low = 2, high = 1', "@invalid Uniform noise model: lower bound 2 exceeds upper bound 1"),
    ('model = "gaussian", std_dev = 1.0, interaction = "add"',
     "unknown noise interaction 'add'; use 'additive' or 'multiplicative'"),
    ('model = "nope", interaction = "add"', "unknown noise model 'nope'"),
])
def test_noise_errors(tmp_path, entry, message):
    if "interaction" not in entry:
        entry += ', interaction = "additive"'
    b = noisy(tmp_path, f"[noise]\nx = {{ {entry} }}\n")
    got = err(b.build_lifting_registry)
    want = message[1:] if message.startswith("@") else PREFIX + message
    assert got.startswith(want)


def test_noise_with_variants(tmp_path):
    variant = """
[variants.v.noise]
x = { model = "uniform", low = 0, high = 1, interaction = "multiplicative" }
y = { model = "gaussian", std_dev = 2.0, interaction = "additive" }
"""
    none = noisy(tmp_path, "", variant)
    assert none.with_variant("v").build_lifting_registry().is_empty
    empty = noisy(tmp_path, "[noise]\n", variant)
    assert empty.build_lifting_registry().is_empty
    assert empty.with_variant("v").build_lifting_registry().variables == ["x", "y"]
    full = noisy(tmp_path, '[noise]\nx = { model = "gaussian", std_dev = 0.1, interaction = "additive" }\n', variant)
    got = full.with_variant("v").build_lifting_registry()
    want = kv.LiftingRegistry()
    want.register("x", kv.NoiseModel.uniform(0.0, 1.0), kv.NoiseInteraction.Multiplicative)
    want.register("y", kv.NoiseModel.gaussian(0.0, 2.0), kv.NoiseInteraction.Additive)
    same_lift(got, want, ["x", "y"])
    assert full.build_lifting_registry().variables == ["x"]
    # With two bad entries the first signal in name order is reported, every time.
    bad = noisy(tmp_path, '[noise]\nb = { model = "nope2", interaction = "additive" }\n'
                          'a = { model = "nope1", interaction = "additive" }\n')
    for _ in range(3):
        assert "'nope1'" in err(bad.build_lifting_registry)


# ---- monitor and settings -------------------------------------------------------

RECOMMENDED = """
[metadata]
name = "R"
domain = "d"
[parameters]
T = { type = "float", default = 1.0 }
[formulas]
deterministic = "P >= 0.5 (always[0, {T}](x > 0))"
[verification.smc]
confidence = 0.99
sample_budget = 2000
[verification.sprt]
p0 = 0.9
p1 = 0.95
alpha = 0.01
beta = 0.02
max_samples = 500
[verification.ams]
num_particles = 100
max_steps = 40
"""


def test_settings_tuples(tmp_path):
    b = kv.SpecBuilder.from_file(write(tmp_path / "r.toml", RECOMMENDED))
    assert b.smc_settings() == (0.99, 2000)
    assert b.sprt_settings() == (0.9, 0.95, 0.01, 0.02, 500)
    assert b.ams_settings() == (100, 40)
    assert type(b.smc_settings()[1]) is int
    only = kv.SpecBuilder.from_file(write(tmp_path / "s.toml", RECOMMENDED.split("[verification.smc]")[0] +
                                          "[verification.sprt]" + RECOMMENDED.split("[verification.sprt]")[1]
                                          .split("[verification.ams]")[0]))
    assert only.smc_settings() is None and only.ams_settings() is None
    assert only.sprt_settings() == (0.9, 0.95, 0.01, 0.02, 500)
    plain = kv.SpecBuilder.from_file(write(tmp_path / "p.toml", SPEED))
    assert (plain.smc_settings(), plain.sprt_settings(), plain.ams_settings()) == (None, None, None)


def test_build_monitor_carries_the_recommendations(tmp_path):
    b = kv.SpecBuilder.from_file(write(tmp_path / "r.toml", RECOMMENDED)).with_param("T", 2)
    m = b.build_monitor()
    assert isinstance(m, kv.Monitor) and repr(m.config) == "Config(time=TimeMode.Discrete)"
    text = "P >= 0.5 (always[0, 2](x > 0))"
    assert str(m.formula) == str(kv.Formula.parse(text))
    reg = kv.LiftingRegistry()
    reg.register("x", kv.NoiseModel.gaussian(0.0, 0.5))
    trace = kv.Trace([0.0, 1.0, 2.0], {"x": [0.4, 0.2, 0.3]})
    got = m.check(trace, reg)
    want = kv.Formula.parse(text).check(trace, reg, kv.SmcConfig(samples=2000, confidence=0.99))
    assert (got.probability, got.samples, got.interval.lower, got.interval.upper) == (
        want.probability, 2000, want.interval.lower, want.interval.upper)
    # Without recommendations the monitor is configured like Monitor(formula).
    plain = kv.SpecBuilder.from_file(write(tmp_path / "p.toml", RECOMMENDED.split("[verification.smc]")[0]))
    got = plain.build_monitor().check(trace, reg)
    want = kv.Monitor(kv.Formula.parse("P >= 0.5 (always[0, 1](x > 0))")).check(trace, reg)
    assert (got.probability, got.samples) == (want.probability, 10000)
