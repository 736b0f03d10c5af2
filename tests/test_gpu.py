"""The `gpu` submodule, and the GPU paths with the device hidden."""
import os
import subprocess
import sys
import textwrap

import _kavrel


def test_is_available_is_a_cached_bool():
    first = _kavrel.gpu.is_available()
    assert isinstance(first, bool)
    assert _kavrel.gpu.is_available() is first
    assert _kavrel.gpu.__all__ == ["is_available"]
    assert _kavrel.gpu.is_available.__doc__ == (
        "Whether a compatible GPU device is available for the accelerated paths."
    )
    assert _kavrel.gpu.is_available.__text_signature__ == "()"


def run_without_device(code):
    """Runs `code` in a fresh interpreter that can see no Vulkan or EGL driver."""
    env = dict(os.environ)
    env["VK_ICD_FILENAMES"] = os.devnull
    env["VK_DRIVER_FILES"] = os.devnull
    env["__EGL_VENDOR_LIBRARY_FILENAMES"] = os.devnull
    out = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        env=env, capture_output=True, text=True, timeout=120,
    )
    assert out.returncode == 0, out.stderr
    return out.stdout


def test_without_a_device_nothing_is_available():
    assert run_without_device(
        """
        import _kavrel
        print(_kavrel.gpu.is_available(), _kavrel.gpu.is_available())
        """
    ).split() == ["False", "False"]
