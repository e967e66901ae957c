#!/usr/bin/env bash
# Create a CPython 3.9 virtual environment, install the pinned tools, then
# build and install the project into it. Safe to rerun: the extension is
# rebuilt every time.
#
#   VENV=dir            environment to set up (default .venv)
#   NUMPY=spec          numpy requirement instead of the pinned one
#   ZELVAK_SANITIZE=... -fsanitize= list for an instrumented build
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
venv="${VENV:-.venv}"

find_python() {
  if [[ -n "${PYTHON:-}" ]]; then
    echo "$PYTHON"
  elif command -v pyenv >/dev/null 2>&1 && PYENV_VERSION=3.9.18 pyenv which python3.9 2>/dev/null; then
    :
  elif command -v python3.9 >/dev/null 2>&1; then
    command -v python3.9
  else
    echo "setup: no CPython 3.9 found (set PYTHON=/path/to/python3.9)" >&2
    return 1
  fi
}

is_py39() { "$1" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 9))' 2>/dev/null; }

if [[ ! -x "$venv/bin/python" ]] || ! is_py39 "$venv/bin/python"; then
  py="$(find_python)"
  if ! is_py39 "$py"; then
    echo "setup: $py is not CPython 3.9" >&2
    exit 1
  fi
  rm -rf "$venv"
  "$py" -m venv "$venv"
fi

pip=("$venv/bin/python" -m pip --disable-pip-version-check)
if [[ -n "${NUMPY:-}" ]]; then
  reqs="$venv/requirements.txt"
  grep -v '^numpy==' requirements-dev.txt >"$reqs"
  "${pip[@]}" install -q -r "$reqs" "$NUMPY"
else
  "${pip[@]}" install -q -r requirements-dev.txt
fi

# Build log goes to a file; on failure it is shown, otherwise only warnings.
log="$venv/build.log"
if ! "${pip[@]}" install -v --no-build-isolation --force-reinstall --no-deps . >"$log" 2>&1; then
  cat "$log" >&2
  echo "setup: build/install failed (log: $log)" >&2
  exit 1
fi
if grep -E '(^|[^A-Za-z])warning:|CMake Warning' "$log" >&2; then
  echo "setup: compiler warnings above (full log: $log)" >&2
fi
