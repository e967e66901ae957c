"""Leak soak: every main path and every failure kind, called many times.

The soak runs once per module in a fresh interpreter (tests/_helpers_soak.py),
so that garbage of other tests does not disturb the measurement; each test
below then judges one case from its per-round readings. Controls that leak on
purpose show that the detector sees each kind of leak.

Longer runs: ZELVAK_SOAK_ROUNDS (measured rounds, default 5) and
ZELVAK_SOAK_CALLS (calls per round, default 200), e.g.

    ZELVAK_SOAK_ROUNDS=30 ZELVAK_SOAK_CALLS=5000 \
        .venv/bin/python -m pytest -q tests/test_soak.py tests/test_threads.py
"""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))
import _helpers_soak as soak_helpers  # noqa: E402

HELPER = Path(soak_helpers.__file__)

CASES = [
    "ctor ok",
    "ctor base raises",
    "ctor self None",
    "ctor nested",
    "ctor no args",
    "ctor too many",
    "ctor unknown kw",
    "ctor multiple values",
    "ctor non-str kw",
    "pp lists",
    "pp lists ragged",
    "pp numpy",
    "pp numpy ragged",
    "pp mapping batch",
    "pp re-entrant",
    "pp re-entrant inner fails",
    "pp empty batch",
    "line 12 no length",
    "line 13 missing item",
    "line 14 missing num_detections",
    "line 15 missing bboxes",
    "line 16 missing scores",
    "line 17 missing landmarks",
    "line 19 float count",
    "line 20 short scores",
    "line 22 short boxes",
    "line 23 tuple box",
    "line 23 None + float",
    "line 24 three-value box",
    "line 25 short landmarks",
    "line 30 np without array",
    "line 30 np missing",
    "line 30 np missing while handling",
    "pp no args",
    "pp too many",
    "pp unknown kw",
    "pp multiple values",
    "pp unbound no self",
    "pp non-str kw",
]

CONTROLS = [
    "control keeps results",
    "control keeps tracebacks",
    "control increfs an input",
    "control leaks a tracked object",
    "control leaks an untracked object",
]


@pytest.fixture(scope="module")
def soak(tmp_path_factory):
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    work = soak_helpers.ROUNDS * soak_helpers.CALLS
    proc = subprocess.run(
        [sys.executable, str(HELPER)], cwd=tmp_path_factory.mktemp("soak"),
        env=env, capture_output=True, text=True, timeout=300 + work // 50)
    lines = [line for line in proc.stdout.splitlines()
             if line.startswith(soak_helpers.MARK)]
    assert proc.returncode == 0 and lines, (
        f"soak child failed (exit {proc.returncode})\n"
        f"--- stdout ---\n{proc.stdout}\n--- stderr ---\n{proc.stderr}")
    return json.loads(lines[-1][len(soak_helpers.MARK):])


def test_every_case_was_soaked(soak):
    assert list(soak["cases"]) == CASES
    assert list(soak["controls"]) == CONTROLS
    assert soak["config"]["rounds"] >= 3, "too few rounds to tell growth from noise"


@pytest.mark.parametrize("name", CASES)
def test_no_growth(soak, name):
    result = soak["cases"][name]
    # The case must reach the path it is named after, or it soaks nothing.
    assert result["problem"] is None, result["problem"]
    leaks = soak_helpers.leak_verdict(result["deltas"])
    assert leaks == {}, "\n".join(f"{k}: {v}" for k, v in leaks.items())


@pytest.mark.parametrize("name", CONTROLS)
def test_detector_sees_deliberate_leak(soak, name):
    result = soak["controls"][name]
    deltas = result["deltas"]
    leaks = soak_helpers.leak_verdict(deltas)
    # getallocatedblocks counts nothing when pymalloc is off (the sanitizer
    # run sets PYTHONMALLOC=malloc); the soak then leaves it out.
    expected = [q for q in result["must_flag"] if q in deltas]
    missed = [q for q in expected if q not in leaks]
    assert not missed, f"not flagged: {missed}; readings: {deltas}"


def test_untracked_leak_needs_more_than_the_collector(soak):
    # An object the collector does not track leaves len(gc.get_objects())
    # unchanged: the soak would miss it with that count alone.
    deltas = soak["controls"]["control leaks an untracked object"]["deltas"]
    assert "gc_objects" not in soak_helpers.leak_verdict(deltas)
    assert "traced" in soak_helpers.leak_verdict(deltas)
