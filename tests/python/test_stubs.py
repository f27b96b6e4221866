"""The generated type stubs: unchanged against the reviewed copy, and usable by mypy."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

import lumivor_core_ext as lc

REPO = Path(__file__).resolve().parents[2]
REFERENCE = REPO / "bindings" / "lumivor_core_ext.pyi"


def installed_stubs() -> list[Path]:
    module = Path(lc.__file__)
    return [module.with_name("lumivor_core_ext.pyi"), module.with_name("lumivor_core_ext-stubs") / "__init__.pyi"]


def test_generated_stubs_match_the_reference() -> None:
    # A difference means the Python surface changed: review it, then copy the new stub over
    # bindings/lumivor_core_ext.pyi.
    for stub in installed_stubs():
        assert stub.read_text() == REFERENCE.read_text(), stub


def test_example_type_checks_against_the_stubs(tmp_path: Path) -> None:
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", str(REPO / "examples" / "typed_usage.py")],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        check=False,
    )
    assert result.returncode == 0, result.stdout + result.stderr
