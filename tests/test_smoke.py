import importlib
import shutil
import subprocess
from pathlib import Path

import pytest


@pytest.mark.parametrize("package", ["pkg", "outer.inner"])
def test_fresh_import_from_any_package(run_pkg, tmp_path, extension_path, package):
    result = run_pkg(
        f"""
        import {package}.ZelvakClient as mod
        report({{"name": mod.__name__, "file": mod.__file__}})
        """,
        package=package,
    )
    assert result.data["name"] == f"{package}.ZelvakClient"
    # The copy inside the test package was loaded, not the installed one, and
    # __file__ names the source beside it.
    expected = tmp_path.joinpath(*package.split("."), "ZelvakClient.py")
    assert Path(result.data["file"]) == expected


def test_installed_beside_baseclient():
    mod = importlib.import_module("zelvak.ZelvakClient")
    base = importlib.import_module("zelvak.BaseClient")
    assert mod.__name__ == "zelvak.ZelvakClient"
    assert Path(mod.__file__).parent == Path(base.__file__).parent


def test_child_failure_is_visible(run_pkg):
    result = run_pkg("raise RuntimeError('boom')", check=False)
    assert result.returncode != 0
    assert result.data is None
    assert "RuntimeError: boom" in result.stderr
    with pytest.raises(AssertionError, match="RuntimeError: boom"):
        run_pkg("raise RuntimeError('boom')")


@pytest.mark.skipif(shutil.which("nm") is None, reason="needs binutils nm")
def test_only_init_function_is_exported(extension_path):
    out = subprocess.run(["nm", "-D", "--defined-only", str(extension_path)],
                         capture_output=True, text=True, check=True).stdout
    names = {line.split()[-1] for line in out.splitlines() if line.strip()}
    toolchain = {"_init", "_fini", "__bss_start", "_edata", "_end"}
    assert names - toolchain == {"PyInit_ZelvakClient"}
