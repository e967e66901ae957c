#!/usr/bin/env bash
# The test suite against an AddressSanitizer + UndefinedBehaviorSanitizer
# build of the extension, in its own environment .venv-sanitize. Any
# sanitizer report fails the run.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
VENV=.venv-sanitize ZELVAK_SANITIZE=address,undefined bash scripts/setup.sh

reports="$(mktemp -d)"
trap 'rm -rf "$reports"' EXIT
# The interpreter does not link the sanitizer runtimes, so they are preloaded
# (libstdc++ too, for the runtime's C++ interceptors). PYTHONMALLOC=malloc
# keeps freed objects out of the interpreter's pools where ASan could not see
# them. The interpreter frees little at exit by design, so leak checking is
# off; reports go to files so that child interpreters' reports count too.
preload="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so) $(gcc -print-file-name=libstdc++.so)"
status=0
LD_PRELOAD="$preload" PYTHONMALLOC=malloc \
ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:log_path=$reports/asan" \
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan" \
  .venv-sanitize/bin/python -m pytest -q -p no:cacheprovider tests "$@" || status=$?
if compgen -G "$reports/*" >/dev/null; then
  echo "test-sanitize: sanitizer reports:" >&2
  cat "$reports"/* >&2
  exit 1
fi
exit "$status"
