"""Fixtures for running the extension in a fresh interpreter.

The module body runs once per process (relative import of BaseClient, numpy
import, class creation), so most behaviour is checked in a child interpreter
that imports a copy of the built extension from a throwaway package.
"""

import dataclasses
import importlib.machinery
import importlib.util
import json
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

REPORT_MARKER = "@@REPORT@@"

DEFAULT_BASECLIENT_SOURCE = """\
class BaseClient:
    def __init__(self, config):
        self.config = config
"""

PRELUDE = f"""\
import json, sys

def report(obj):
    sys.stdout.write({REPORT_MARKER!r} + json.dumps(obj) + "\\n")
    sys.stdout.flush()

"""


@dataclasses.dataclass
class RunResult:
    returncode: int
    stdout: str
    stderr: str
    reports: list  # every report() payload, in order

    @property
    def data(self):
        """The last report() payload, or None if nothing was reported."""
        return self.reports[-1] if self.reports else None


@pytest.fixture(scope="session")
def extension_path():
    """The built extension as installed in this interpreter's site-packages."""
    # The package directory, not the module's spec: once the module is
    # imported its spec names the source path beside the shared object.
    spec = importlib.util.find_spec("zelvak")
    assert spec is not None and spec.submodule_search_locations, "zelvak is not installed"
    suffix = importlib.machinery.EXTENSION_SUFFIXES[0]
    for location in spec.submodule_search_locations:
        path = Path(location, "ZelvakClient" + suffix)
        if path.is_file():
            return path
    raise AssertionError(f"no ZelvakClient{suffix} in {spec.submodule_search_locations}")


@pytest.fixture
def run_pkg(tmp_path, extension_path):
    """Run a snippet in a fresh interpreter next to a package holding the extension.

    run_pkg(snippet, *, base_client=DEFAULT_BASECLIENT_SOURCE, package="pkg",
            extra_files=None, env=None, timeout=60, check=True) -> RunResult

    `package` may be dotted ("outer.inner"); every level gets an empty
    __init__.py and the innermost gets BaseClient.py (unless base_client is
    None) and a copy of the extension. `extra_files` maps paths relative to
    tmp_path to text and is written last, so it can replace any of those.
    `env` entries are added to the environment; a value of None removes one.
    With check=True a non-zero exit or a run without report() fails the test.
    """

    def run(snippet, *, base_client=DEFAULT_BASECLIENT_SOURCE, package="pkg",
            extra_files=None, env=None, timeout=60, check=True):
        pkg_dir = tmp_path
        for part in package.split("."):
            pkg_dir = pkg_dir / part
            pkg_dir.mkdir(exist_ok=True)
            (pkg_dir / "__init__.py").write_text("")
        if base_client is not None:
            (pkg_dir / "BaseClient.py").write_text(base_client)
        shutil.copy2(extension_path, pkg_dir / extension_path.name)
        for rel, text in (extra_files or {}).items():
            target = tmp_path / rel
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_text(text)

        child_env = dict(os.environ)
        child_env["PYTHONPATH"] = os.pathsep.join(
            p for p in (str(tmp_path), child_env.get("PYTHONPATH")) if p)
        child_env["PYTHONDONTWRITEBYTECODE"] = "1"
        for key, value in (env or {}).items():
            if value is None:
                child_env.pop(key, None)
            else:
                child_env[key] = value

        code = PRELUDE + textwrap.dedent(snippet)
        try:
            proc = subprocess.run(
                [sys.executable, "-c", code], cwd=tmp_path, env=child_env,
                capture_output=True, text=True, timeout=timeout)
        except subprocess.TimeoutExpired as exc:
            raise AssertionError(
                f"child did not finish in {timeout}s\n"
                f"--- stdout ---\n{exc.stdout}\n--- stderr ---\n{exc.stderr}") from None

        reports = [json.loads(line[len(REPORT_MARKER):])
                   for line in proc.stdout.splitlines()
                   if line.startswith(REPORT_MARKER)]
        result = RunResult(proc.returncode, proc.stdout, proc.stderr, reports)
        if check and (proc.returncode != 0 or not reports):
            why = f"exit code {proc.returncode}" if proc.returncode else "no report()"
            raise AssertionError(
                f"child failed ({why})\n"
                f"--- stdout ---\n{proc.stdout}\n--- stderr ---\n{proc.stderr}")
        return result

    run.default_base_client = DEFAULT_BASECLIENT_SOURCE
    return run
