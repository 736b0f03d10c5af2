"""Which module the suite tests, where the C++ helper programs are, and whether a GPU is there to test."""
import os
import subprocess
import sys
from pathlib import Path

import pytest


def pytest_addoption(parser):
    group = parser.getgroup("kavrel")
    group.addoption("--kavrel-inside", metavar="DIR",
                    help="stop unless the _kavrel module imported lies inside DIR (e.g. the virtual "
                         "environment it was installed into)")
    group.addoption("--template-probe", metavar="PATH",
                    help="the template_probe program of the C++ build (default: beside the module)")


def module_file():
    import _kavrel

    return Path(_kavrel.__file__).resolve()


def pytest_configure(config):
    inside = config.getoption("--kavrel-inside")
    if inside and not module_file().is_relative_to(Path(inside).resolve()):
        raise pytest.UsageError(f"_kavrel was imported from {module_file()}, not from inside {inside}")


def pytest_sessionstart(session):
    # Shown even with -q: which build a run tested is part of its result.
    reporter = session.config.pluginmanager.get_plugin("terminalreporter")
    if reporter is not None:
        reporter.write_line(f"testing _kavrel from {module_file()}")


@pytest.fixture(scope="session")
def template_probe(pytestconfig):
    given = pytestconfig.getoption("--template-probe")
    path = Path(given) if given else module_file().parent / "template_probe"
    if not path.exists():
        if given:
            pytest.fail(f"--template-probe {given} does not exist")
        pytest.skip("template_probe is built with the C++ tests")
    return path.resolve()


ADAPTER_PROBE = """
import wgpu
try:
    adapter = wgpu.gpu.request_adapter_sync(power_preference="high-performance")
except Exception:
    adapter = None
print(adapter.info["device"] if adapter else "")
"""


def adapter_seen_by_wgpu():
    """The device name of the adapter that the `wgpu` package finds on its own, or None.

    Asked in a child process so that the module's own once-only probe is not disturbed.
    """
    try:
        out = subprocess.run([sys.executable, "-c", ADAPTER_PROBE], env=dict(os.environ),
                             capture_output=True, text=True, timeout=120)
    except subprocess.TimeoutExpired:
        return None
    name = out.stdout.strip()
    return name if out.returncode == 0 and name else None


@pytest.fixture(scope="session")
def gpu_device():
    """Skips when the machine has no adapter at all; fails when it has one that the module cannot use."""
    import _kavrel

    if _kavrel.gpu.is_available():
        return
    name = adapter_seen_by_wgpu()
    if name is None:
        pytest.skip("no GPU adapter")
    pytest.fail(f"the wgpu package finds the adapter '{name}', but _kavrel.gpu.is_available() is False: "
                f"{module_file()} was built without its GPU layer or cannot load the wgpu-native library",
                pytrace=False)
