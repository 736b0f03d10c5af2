"""Template readers against Python's own TOML, JSON and YAML readers.

Random templates are written in the three syntaxes; Python's readers confirm
that each text says what was meant, and our readers (reached through the
template_probe program of the C++ build) must read the same records.
Mutated texts then check that both sides agree on which documents are valid.
"""
import json
import math
import random
import re
import subprocess
import tomllib

import pytest

yaml = pytest.importorskip("yaml")


@pytest.fixture(scope="module")
def probe(template_probe):
    def run(text, ext):
        done = subprocess.run([str(template_probe), ext], input=text.encode(), capture_output=True, check=True)
        out = done.stdout.decode()
        if out.startswith("error: "):
            return ("error", out[len("error: "):])
        return ("ok", json.loads(out))

    return run


WORDS = ["speed", "alt", "x", "Pressure ceiling", "naïve", "a b", "tab\there", 'q"uote', "back\\slash", "{T}", "ü€"]


def word(rng):
    return rng.choice(WORDS) + str(rng.randrange(100))


def name(rng):
    return rng.choice(["s", "speed", "alt_1", "v-2", "odd key", "ключ"]) + str(rng.randrange(1000))


def number(rng):
    return rng.choice([rng.uniform(-1e3, 1e3), rng.randrange(-50, 50) * 1.0, rng.randrange(0, 100),
                       rng.choice([1e-7, 1e16, 0.1 + 0.2, 5e-324, 1.7976931348623157e308])])


def maybe(rng, p=0.5):
    return rng.random() < p


def gen_noise(rng):
    entry = {"model": rng.choice(["gaussian", "uniform", "Gaussian"]), "interaction": rng.choice(["additive", "x"])}
    for _ in range(rng.randrange(4)):
        key = rng.choice(["mean", "std_dev", "low", "high", "note", "list", "n", "flag"]) + str(rng.randrange(9))
        entry[key] = rng.choice([rng.uniform(-5, 5), rng.randrange(0, 2**64), -rng.randrange(1, 2**63),
                                 "fine", True, [1.5, 2], {"a": 1}])
    return entry


def gen_template(rng):
    meta = {"name": word(rng), "domain": word(rng)}
    if maybe(rng):
        meta["description"] = word(rng)
    if maybe(rng):
        meta["references"] = [word(rng) for _ in range(rng.randrange(3))]
    d = {"metadata": meta}
    if maybe(rng):
        d["variables"] = {}
        for _ in range(rng.randrange(3)):
            v = {}
            if maybe(rng):
                v["unit"] = word(rng)
            if maybe(rng):
                v["description"] = word(rng)
            d["variables"][name(rng)] = v
    params = {}
    for _ in range(rng.randrange(4)):
        p = {"type": "float", "default": number(rng)}
        if maybe(rng):
            p["unit"] = word(rng)
        if maybe(rng):
            p["range"] = [number(rng), number(rng)]
        if maybe(rng):
            p["description"] = word(rng)
        params[name(rng)] = p
    d["parameters"] = params
    d["formulas"] = {"deterministic": "always[0, {T}](x <= " + word(rng) + ")"}
    if maybe(rng):
        d["formulas"]["probabilistic"] = "P>=0.9 [" + word(rng) + "]"
    if maybe(rng):
        d["noise"] = {name(rng): gen_noise(rng) for _ in range(rng.randrange(3))}
    if maybe(rng):
        fits = {}
        for _ in range(rng.randrange(3)):
            f = {"algorithm": rng.choice(["fit_gaussian", "fit_gmm"]), "interaction": "additive"}
            if maybe(rng):
                f["k"] = rng.randrange(2**32)
            if maybe(rng):
                f["max_iters"] = rng.randrange(1000)
            fits[name(rng)] = f
        d["noise_fit"] = fits
    if maybe(rng):
        v = {}
        if maybe(rng):
            v["smc"] = {"confidence": number(rng), "sample_budget": rng.randrange(2**64)}
        if maybe(rng):
            v["sprt"] = {"p0": 0.05, "p1": number(rng), "alpha": 0.01, "beta": 0.01, "max_samples": rng.randrange(10**6)}
        if maybe(rng):
            v["ams"] = {"num_particles": rng.randrange(5000), "max_steps": rng.randrange(100)}
        d["verification"] = v
    if maybe(rng):
        variants = {}
        for _ in range(rng.randrange(3)):
            var = {}
            if maybe(rng):
                var["description"] = word(rng)
            if maybe(rng):
                var["formulas"] = {"deterministic": word(rng)} if maybe(rng) else {}
            if maybe(rng):
                var["parameters"] = {name(rng): {"default": number(rng)}}
            if maybe(rng):
                var["noise"] = {name(rng): gen_noise(rng)}
            variants[name(rng)] = var
        d["variants"] = variants
    return d


# ---- A small TOML writer: inline tables inside [section] headers. ----

def toml_key(k):
    if re.fullmatch(r"[A-Za-z0-9_-]+", k):
        return k
    return toml_str(k)


def toml_str(s):
    out = ['"']
    for ch in s:
        if ch == '"':
            out.append('\\"')
        elif ch == "\\":
            out.append("\\\\")
        elif ord(ch) < 0x20 or ord(ch) == 0x7F:
            out.append("\\u%04x" % ord(ch))
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def toml_value(v):
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, int):
        return str(v)
    if isinstance(v, float):
        return repr(v)
    if isinstance(v, str):
        return toml_str(v)
    if isinstance(v, list):
        return "[" + ", ".join(toml_value(x) for x in v) + "]"
    return "{" + ", ".join(f"{toml_key(k)} = {toml_value(x)}" for k, x in v.items()) + "}"


def to_toml(d):
    lines = []
    for section, body in d.items():
        if section in ("metadata", "formulas", "verification"):
            lines.append(f"[{section}]")
            for k, v in body.items():
                lines.append(f"{toml_key(k)} = {toml_value(v)}")
        else:
            lines.append(f"[{section}]")
            for k, v in body.items():
                lines.append(f"{toml_key(k)} = {toml_value(v)}")
    return "\n".join(lines) + "\n"


def no_nan(s):
    raise ValueError(s)


def independent(fmt, text):
    """Python's reading of the text, or None when it is not a valid document."""
    try:
        if fmt == "toml":
            return tomllib.loads(text)
        if fmt == "json":
            return json.loads(text, parse_constant=no_nan)
        docs = list(yaml.load_all(text, Loader=yaml.SafeLoader))
        return docs[0] if len(docs) == 1 else None
    except Exception:
        return None


def writers(rng, d):
    return {
        "toml": to_toml(d),
        "json": json.dumps(d, ensure_ascii=maybe(rng), indent=rng.choice([None, 1])),
        "yaml": yaml.safe_dump(d, allow_unicode=True, sort_keys=False,
                               default_flow_style=rng.choice([False, None])),
    }


@pytest.mark.parametrize("seed", range(25))
def test_random_templates_read_alike(probe, seed):
    rng = random.Random(seed)
    d = gen_template(rng)
    for fmt, text in writers(rng, d).items():
        assert independent(fmt, text) == d, (fmt, text)
        kind, got = probe(text, fmt)
        assert kind == "ok", (fmt, got, text)
        assert got == d, (fmt, text)


def mutate(rng, text):
    k = rng.randrange(len(text))
    op = rng.randrange(3)
    if op == 0:
        return text[:k] + text[k + 1:]
    if op == 1:
        return text[:k] + text[k] + text[k:]
    return text[:k] + rng.choice('"[]{},:=. x1#\'-') + text[k:]


@pytest.mark.parametrize("seed", range(12))
def test_mutated_documents_agree_on_validity(probe, seed):
    rng = random.Random(1000 + seed)
    d = gen_template(rng)
    for fmt, text in writers(rng, d).items():
        for _ in range(8):
            m = mutate(rng, text)
            theirs = independent(fmt, m)
            kind, got = probe(m, fmt)
            # A trailing comma in an inline table is TOML 1.1, newer than tomllib.
            if theirs is None and not (fmt == "toml" and re.search(r",\s*}", m)):
                assert kind == "error", (fmt, m, got)
            if theirs == d:
                assert (kind, got) == ("ok", d), (fmt, m)


def test_worked_example_in_three_syntaxes(probe):
    toml = """
[metadata]
name = "Pressure ceiling"
domain = "industrial"

[variables]
pressure = { unit = "bar" }

[parameters]
limit = { type = "float", default = 8.5 }
p = { type = "float", default = 0.99, range = [0.9, 1.0] }

[formulas]
deterministic = "always[0, 60](pressure <= {limit})"

[noise]
pressure = { model = "gaussian", interaction = "additive", std_dev = 0.05 }

[verification.smc]
confidence = 0.95
sample_budget = 2000
"""
    d = tomllib.loads(toml)
    texts = {"toml": toml, "json": json.dumps(d), "yaml": yaml.safe_dump(d)}
    results = [probe(t, fmt) for fmt, t in texts.items()]
    assert all(r == ("ok", d) for r in results)
    # Without an extension each text still finds its reader.
    assert all(probe(t, "txt") == ("ok", d) for t in texts.values())


def test_nonfinite_yaml_values_become_null(probe):
    text = ("metadata: {name: n, domain: d}\nparameters:\nformulas: {deterministic: f}\n"
            "noise:\n  s: {model: g, interaction: a, m: .nan, i: .inf, f: 1.5, n: -3}\n")
    kind, got = probe(text, "yaml")
    assert kind == "ok"
    assert got["noise"]["s"] == {"model": "g", "interaction": "a", "m": None, "i": None, "f": 1.5, "n": -3}
    assert not any(isinstance(v, float) and math.isnan(v) for v in got["noise"]["s"].values())


HEAD = {
    "toml": '[metadata]\nname = "n"\ndomain = "d"\n[formulas]\ndeterministic = "f"\n[parameters]\n',
    "json": '"metadata":{"name":"n","domain":"d"},"parameters":{},"formulas":{"deterministic":"f"}',
    "yaml": "metadata: {name: n, domain: d}\nformulas: {deterministic: f}\nparameters:\n",
}

# (syntax, text, fault): every text is a valid document for Python's own reader,
# so each fault is one of the record rules, not of the syntax.
RECORD_FAULTS = [
    ("toml", HEAD["toml"] + 'T = { default = 1.0 }\n', "missing field `type`"),
    ("toml", HEAD["toml"] + 'T = { type = "float", default = 1, range = [0.0] }\n',
     "invalid length 1, expected an array of length 2"),
    ("toml", HEAD["toml"] + 'T = ["float"]\n', "invalid length 1, expected struct ParameterDef with 5 elements"),
    ("toml", "metadata = []\n", "invalid length 0, expected struct Metadata with 4 elements"),
    ("toml", HEAD["toml"] + '[noise]\ns = ["g", "a"]\n', "invalid type: sequence, expected struct NoiseDef"),
    ("toml", HEAD["toml"] + '[noise_fit]\ns = ["fit_gaussian", 2, 100]\n',
     "invalid length 3, expected struct NoiseFitDef with 4 elements"),
    ("toml", HEAD["toml"] + '[verification.smc]\nconfidence = 0.9\nsample_budget = 1000.0\n',
     "invalid type: floating point `1000.0`, expected u64"),
    ("toml", HEAD["toml"] + '[verification.smc]\nconfidence = 0.9\nsample_budget = -1\n',
     "invalid value: integer `-1`, expected u64"),
    ("toml", HEAD["toml"] + '[verification.sprt]\np0 = true\np1 = 0.5\nalpha = 0.1\nbeta = false\nmax_samples = 5\n',
     "invalid type: boolean `false`, expected f64"),
    ("toml", HEAD["toml"] + '[variants.v]\nparameters.T = 0.5\n',
     "invalid type: floating point `0.5`, expected struct VariantParamOverride"),
    ("toml", HEAD["toml"] + '[noise_fit]\ns = { algorithm = "a", k = 4294967296, interaction = "b" }\n',
     "invalid value: integer `4294967296`, expected u32"),
    ("json", "{}", "missing field `metadata`"),
    ("json", '[{"name":"n","domain":"d"}]', "invalid length 2, expected struct SpecTemplate with 8 elements"),
    ("json", '{"metadata":{"name":null}}', "invalid type: null, expected a string"),
    ("json", '{"metadata":{"name":"a","description":null,"description":"b"}}', "duplicate field `description`"),
    ("json", '{"metadata":["n","d",null,null,5]}', "trailing characters"),
    ("json", "{" + HEAD["json"] + ',"variants":{"v":null}}', "invalid type: null, expected struct VariantDef"),
    ("json", "{" + HEAD["json"] + ',"verification":{"smc":[0.9]}}',
     "invalid length 1, expected struct SmcSettings with 2 elements"),
    ("json", "{" + HEAD["json"] + ',"verification":{"sprt":{"p0":true,"p1":0.5,"alpha":0.1,"beta":false}}}',
     "invalid type: boolean `true`, expected f64"),
    ("json", "{" + HEAD["json"] + ',"noise_fit":{"s":{"k":null,"k":2}}}', "duplicate field `k`"),
    ("yaml", "metadata:\n", "metadata: missing field `name`"),
    ("yaml", "metadata: [n, d]\n", "metadata: invalid type: sequence, expected struct Metadata"),
    ("yaml", HEAD["yaml"] + "  T: {type: f, default: 1, range: [0, 1, 2]}\n",
     "parameters.T.range: invalid length 3, expected sequence of 2 elements"),
    ("yaml", HEAD["yaml"] + "  T: {type: f, default: \"1\"}\n",
     'parameters.T.default: invalid type: string "1", expected f64'),
    ("yaml", HEAD["yaml"] + "verification:\n  smc: {confidence: 0.9, sample_budget: 010}\n",
     'verification.smc.sample_budget: invalid type: string "010", expected u64'),
    ("yaml", HEAD["yaml"] + "noise_fit:\n  s: {algorithm: a, interaction: b, k: -1}\n",
     "noise_fit.s.k: invalid type: integer `-1`, expected u32"),
    ("yaml", HEAD["yaml"] + "variants:\n  v: ~\n", "variants.v: invalid type: unit value, expected struct VariantDef"),
    ("yaml", HEAD["yaml"] + "noise:\n  s: {model: g, interaction: a, m: {1: x}}\n",
     "noise.s.m: invalid type: integer `1`, expected a string key"),
]


@pytest.mark.parametrize("fmt,text,fault", RECORD_FAULTS)
def test_record_faults_of_valid_documents(probe, fmt, text, fault):
    assert independent(fmt, text) is not None, "not a valid document for Python's reader"
    kind, message = probe(text, fmt)
    assert kind == "error"
    word = {"toml": "TOML", "json": "JSON", "yaml": "YAML"}[fmt]
    prefix = f"invalid specification configuration: failed to parse {word} from 'template': "
    assert message.startswith(prefix)
    body = message[len(prefix):]
    if fmt == "toml":
        assert body.startswith("TOML parse error at line ")
        assert body.rsplit("\n", 1)[1] == fault
    else:
        assert re.fullmatch(re.escape(fault) + r" at line \d+ column \d+", body), body
