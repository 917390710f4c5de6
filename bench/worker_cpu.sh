#!/usr/bin/env bash
# CPU per image of the scoring worker beside plain Pillow decodes (see worker_cpu.py).
set -euo pipefail
cd "$(dirname "$0")/.."
exec /usr/bin/python3 bench/worker_cpu.py
