#!/usr/bin/env bash
# Sets up, installs the module and runs the main example.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
python3 -m pip install -q --disable-pip-version-check --root-user-action=ignore .
python3 examples/robustness.py
