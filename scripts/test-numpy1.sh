#!/usr/bin/env bash
# The test suite against the older numpy line named in requirements-dev.txt
# ("# also tested with: numpy==..."), in its own environment .venv-numpy1.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
spec="$(sed -n 's/^# also tested with: *\(numpy==[^ ]*\).*/\1/p' requirements-dev.txt)"
[[ -n "$spec" ]] || { echo "test-numpy1: no numpy line in requirements-dev.txt" >&2; exit 1; }
VENV=.venv-numpy1 NUMPY="$spec" bash scripts/setup.sh
exec .venv-numpy1/bin/python -m pytest -q tests "$@"
