"""Outputs all or nothing: file sets swapped into place, leftovers of killed runs, and standard output that fails."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import pytest

from lumivor import LumivorError, outputs
from lumivor.outputs import STAGING_PREFIX, remove_leftovers, write_files

NAMES = ("report.json", "report.md", "curve.png")


def writers(text: str, names: tuple[str, ...] = NAMES) -> dict[str, object]:
    return {name: (lambda path, t=text: path.write_text(t)) for name in names}


def contents(folder: Path) -> dict[str, str]:
    return {p.name: p.read_text() for p in sorted(folder.iterdir())}


def test_a_new_folder_appears_whole(tmp_path: Path) -> None:
    target = tmp_path / "deep" / "report"
    paths = write_files(target, writers("one"))  # type: ignore[arg-type]
    assert paths == [target / n for n in NAMES]
    assert contents(target) == dict.fromkeys(NAMES, "one")
    assert os.listdir(target.parent) == ["report"]


def test_a_folder_of_our_files_is_swapped_as_a_whole(tmp_path: Path) -> None:
    target = tmp_path / "report"
    write_files(target, writers("old"))  # type: ignore[arg-type]
    before = target.stat().st_ino
    target.chmod(0o750)
    write_files(target, writers("new"))  # type: ignore[arg-type]
    assert contents(target) == dict.fromkeys(NAMES, "new")
    assert target.stat().st_ino != before and target.stat().st_mode & 0o777 == 0o750
    assert os.listdir(tmp_path) == ["report"]


def test_a_reader_of_the_folder_never_sees_a_mix(tmp_path: Path) -> None:
    target = tmp_path / "report"
    write_files(target, writers("0", NAMES[:2]))  # type: ignore[arg-type]
    done = threading.Event()
    seen: list[tuple[str, str]] = []

    def read_both() -> None:
        while not done.is_set():
            folder = os.open(target, os.O_RDONLY | os.O_DIRECTORY)
            try:
                pair = []
                for name in NAMES[:2]:
                    with open(name, opener=lambda n, f: os.open(n, f, dir_fd=folder)) as file:
                        pair.append(file.read())
                seen.append((pair[0], pair[1]))
            except FileNotFoundError:
                pass  # the old folder was removed between the two reads: nothing read, nothing mixed
            finally:
                os.close(folder)

    reader = threading.Thread(target=read_both)
    reader.start()
    try:
        for generation in range(1, 150):
            write_files(target, writers(str(generation), NAMES[:2]))  # type: ignore[arg-type]
    finally:
        done.set()
        reader.join()
    assert seen and all(first == second for first, second in seen)


def test_a_folder_holding_other_files_keeps_them(tmp_path: Path) -> None:
    target = tmp_path / "report"
    target.mkdir()
    (target / "notes.txt").write_text("mine")
    (target / "report.md").write_text("old")
    before = target.stat().st_ino
    write_files(target, writers("new"))  # type: ignore[arg-type]
    assert contents(target) == {"notes.txt": "mine", **dict.fromkeys(NAMES, "new")}
    assert target.stat().st_ino == before
    assert sorted(os.listdir(tmp_path)) == ["report"]


@pytest.mark.parametrize("blocked", NAMES)
def test_a_folder_by_a_files_name_leaves_every_file_as_it_was(tmp_path: Path, blocked: str) -> None:
    target = tmp_path / "report"
    write_files(target, writers("old", tuple(n for n in NAMES if n != blocked)))  # type: ignore[arg-type]
    (target / blocked).mkdir()
    with pytest.raises(LumivorError, match=f"{blocked} is a folder"):
        write_files(target, writers("new"))  # type: ignore[arg-type]
    assert {p.name: p.is_dir() or p.read_text() for p in target.iterdir()} == {
        name: True if name == blocked else "old" for name in NAMES
    }
    assert os.listdir(tmp_path) == ["report"]


def test_the_working_folder_is_written_file_by_file(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    target = tmp_path / "report"
    write_files(target, writers("old"))  # type: ignore[arg-type]
    monkeypatch.chdir(target)
    write_files(".", writers("new"))  # type: ignore[arg-type]
    assert os.path.samefile(".", target) and contents(target) == dict.fromkeys(NAMES, "new")


class Failure(Exception):
    pass


def failing_writers() -> dict[str, object]:
    def fail(path: Path) -> None:
        path.write_text("half")
        raise Failure

    return {"report.json": lambda p: p.write_text("new"), "report.md": fail, "curve.png": lambda p: None}


@pytest.mark.parametrize("existing", [True, False])
def test_a_failing_writer_leaves_the_old_output_and_no_temporary_files(tmp_path: Path, existing: bool) -> None:
    target = tmp_path / "report"
    if existing:
        write_files(target, writers("old"))  # type: ignore[arg-type]
    with pytest.raises(Failure):
        write_files(target, failing_writers())  # type: ignore[arg-type]
    if existing:
        assert contents(target) == dict.fromkeys(NAMES, "old")
        assert os.listdir(tmp_path) == ["report"]
    else:
        assert os.listdir(tmp_path) == []


def test_os_errors_are_one_line_errors(tmp_path: Path) -> None:
    (tmp_path / "report").write_text("a file")
    with pytest.raises(LumivorError, match="is not a folder"):
        write_files(tmp_path / "report", writers("x"))  # type: ignore[arg-type]

    def full(path: Path) -> None:
        raise OSError(28, "No space left on device")

    with pytest.raises(LumivorError, match="cannot write report.json: No space left on device") as caught:
        write_files(tmp_path / "other", {"report.json": full})
    assert "\n" not in str(caught.value) and sorted(os.listdir(tmp_path)) == ["report"]


def dead_pid() -> int:
    child = subprocess.Popen([sys.executable, "-c", "pass"])
    child.wait()
    return child.pid


@pytest.mark.parametrize(
    ("name", "folder", "age", "removed"),
    [
        (".lumivor-0123abcd.tmp", False, 7200, True),  # the engine's, old
        (".lumivor-0123abcd.tmp", False, 10, False),  # the engine's, perhaps being written now
        ("{stage}-{dead}-0123abcd", True, 10, True),  # a staging folder whose process has gone
        ("{stage}-{alive}-0123abcd", True, 10, False),  # a writer at work
        ("{stage}-{alive}-0123abcd", True, 7200, True),  # stuck for long
        (STAGING_PREFIX + "ffffffff-{dead}-0123abcd", True, 10, False),  # another host's
        (".report-0123456789ab.json", False, 7200, False),  # not ours
        (".lumivor-0123abcd.tmp.bak", False, 7200, False),  # not ours
        ("report.json", False, 7200, False),
        (".lumivor-0123abcd.tmp", True, 7200, False),  # a folder by a file's name
    ],
)
def test_leftovers_of_killed_runs_are_removed_and_nothing_else(
    tmp_path: Path, name: str, folder: bool, age: float, removed: bool
) -> None:
    name = name.format(stage=STAGING_PREFIX + outputs._host_tag(), dead=dead_pid(), alive=os.getpid())
    path = tmp_path / name
    if folder:
        path.mkdir()
        (path / "report.json").write_text("x")
    else:
        path.write_text("x")
    stamp = time.time() - age
    os.utime(path, (stamp, stamp))
    assert remove_leftovers(tmp_path) == ([path] if removed else [])
    assert path.exists() != removed


def test_a_symbolic_link_by_our_name_is_left_alone(tmp_path: Path) -> None:
    precious = tmp_path / "precious"
    precious.mkdir()
    link = tmp_path / f"{STAGING_PREFIX}{outputs._host_tag()}-{dead_pid()}-0123abcd"
    link.symlink_to(precious)
    assert remove_leftovers(tmp_path) == []
    assert link.is_symlink() and precious.is_dir()


def test_a_filled_folder_appears_whole_or_adds_to_an_existing_one(tmp_path: Path) -> None:
    target = tmp_path / "routed"
    outputs.write_folder(target, lambda stage: (stage / "part-a.parquet").write_text("one"))
    assert contents(target) == {"part-a.parquet": "one"} and os.listdir(tmp_path) == ["routed"]
    outputs.write_folder(target, lambda stage: (stage / "part-b.parquet").write_text("two"))
    assert contents(target) == {"part-a.parquet": "one", "part-b.parquet": "two"}

    def fail(stage: Path) -> None:
        (stage / "part-c.parquet").write_text("half")
        raise Failure

    with pytest.raises(Failure):
        outputs.write_folder(tmp_path / "new", fail)
    assert os.listdir(tmp_path) == ["routed"]


KILLED_WRITES = {
    "file set": "write_files({target!r}, {{'report.json': stall}})",
    "filled folder": "write_folder({target!r}, lambda stage: stall(stage / 'part-0.parquet'))",
}


@pytest.mark.parametrize("write", KILLED_WRITES.values(), ids=KILLED_WRITES.keys())
def test_the_next_write_removes_what_a_killed_writer_left(tmp_path: Path, write: str) -> None:
    target = tmp_path / "report"
    script = textwrap.dedent(
        """
        import time
        from lumivor.outputs import write_files, write_folder
        def stall(path):
            path.write_text("half")
            print("writing", flush=True)
            time.sleep(60)
        """
    ) + write.format(target=str(target))
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE)
    assert child.stdout is not None and child.stdout.readline() == b"writing\n"
    child.send_signal(signal.SIGKILL)
    child.wait()
    assert [p.name.startswith(STAGING_PREFIX) for p in tmp_path.iterdir()] == [True]
    write_files(target, writers("new"))  # type: ignore[arg-type]
    assert os.listdir(tmp_path) == ["report"] and contents(target) == dict.fromkeys(NAMES, "new")


WRITE = """
import sys
from lumivor.errors import LumivorError
from lumivor.outputs import write_stdout
try:
    write_stdout(sys.argv[1] * int(sys.argv[2]))
except LumivorError as error:
    print(f"Error: {error}", file=sys.stderr)
    sys.exit(1)
"""


def run_writer(text: str, times: int, **options: object) -> subprocess.CompletedProcess[bytes]:
    return subprocess.run(
        [sys.executable, "-c", WRITE, text, str(times)], stderr=subprocess.PIPE, timeout=60, **options
    )  # type: ignore[call-overload, no-any-return]


@pytest.mark.skipif(not Path("/dev/full").exists(), reason="needs /dev/full")
@pytest.mark.parametrize("times", [1, 100_000])
def test_a_full_standard_output_is_a_one_line_error(times: int) -> None:
    with open("/dev/full", "wb") as full:
        result = run_writer("line\n", times, stdout=full)
    assert result.returncode == 1
    assert result.stderr.decode() == "Error: cannot write to standard output: No space left on device\n"


def test_a_closed_standard_output_is_a_one_line_error() -> None:
    result = subprocess.run(
        ["bash", "-c", 'exec "$0" -c "$1" line 10 >&-', sys.executable, WRITE], stderr=subprocess.PIPE, timeout=60
    )
    assert result.returncode == 1
    assert result.stderr.decode() == "Error: cannot write to standard output: it is closed\n"


def test_a_reader_that_goes_away_ends_the_writer_quietly() -> None:
    # One write after another, as `route` writes decisions, until the reader has gone.
    script = "from lumivor.outputs import write_stdout\nfor _ in range(100_000): write_stdout('decision\\n' * 1000)"
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert child.stdout is not None and child.stderr is not None
    assert child.stdout.read(9) == b"decision\n"
    child.stdout.close()
    assert child.wait(timeout=60) == 128 + signal.SIGPIPE
    assert child.stderr.read() == b""


def test_characters_the_output_cannot_encode_are_escaped() -> None:
    result = run_writer("café ", 2, stdout=subprocess.PIPE, env={**os.environ, "PYTHONIOENCODING": "ascii"})
    assert result.returncode == 0 and result.stdout == b"caf\\xe9 caf\\xe9 "
