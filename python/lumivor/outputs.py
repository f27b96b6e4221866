"""Writing output files and standard output so that a failure never leaves half an output.

`write_files` puts a set of files into a folder all or nothing. The files are first written and
synced in a new staging folder `.lumivor-stage-HOST-PID-XXXXXXXX` beside the target, then:

- a target folder that does not exist yet is created by renaming the staging folder to it: one
  step, so a reader finds no folder or the complete one;
- a target folder that holds nothing but files of this set (the usual case: the same command
  run again) is swapped with the staging folder in one step (Linux `renameat2` with
  RENAME_EXCHANGE), and the old folder, now under the staging name, is removed. A reader that
  opens the folder once and reads the files through it sees all the old files or all the new
  ones, never a mix;
- otherwise (a folder that holds other files too, a folder that is a symbolic link, a mount
  point, the working directory or another user's; a single file; a system or filesystem without
  the exchange) each file is renamed into place on its own. Each file is then whole, old or new,
  but for the moment between the renames the set is mixed.

Temporary names are our own: a staging folder names its host and process, so
`remove_leftovers` can remove one whose process has gone at once, while a concurrent writer's
is left alone; the engine's checkpoint writer leaves `.lumivor-XXXXXXXX.tmp` behind only when
killed, and without an owner in the name those are removed once they are old.
"""

from __future__ import annotations

import ctypes
import errno
import hashlib
import os
import re
import secrets
import shutil
import signal
import socket
import stat
import sys
import time
from collections.abc import Callable, Mapping
from pathlib import Path

from .errors import LumivorError

STAGING_PREFIX = ".lumivor-stage-"
LEFTOVER_AGE = 600.0
"""Seconds after its last change that a temporary file without a known owner counts as left over.

A writer changes its file at every write, so only a stopped or killed one leaves it this long;
and a live one that loses its file fails cleanly (the engine then writes in place; `write_files`
reports an error and leaves the old output)."""

_ENGINE_TEMPORARY = re.compile(r"\.lumivor-[0-9a-f]{8}\.tmp")
_STAGING = re.compile(re.escape(STAGING_PREFIX) + r"(?P<host>[0-9a-f]{8})-(?P<pid>[1-9][0-9]{0,9})-[0-9a-f]{8}")
_AT_FDCWD = -100
_RENAME_EXCHANGE = 2


def _host_tag() -> str:
    return hashlib.sha256(socket.gethostname().encode("utf-8", "replace")).hexdigest()[:8]


def _owner_gone(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except (ProcessLookupError, OverflowError):
        return True
    except PermissionError:  # alive, another user's
        return False
    return False


def _is_leftover(name: str, status: os.stat_result, older_than: float, now: float) -> bool:
    old = now - status.st_mtime > older_than
    staging = _STAGING.fullmatch(name)
    if staging is not None:
        if not stat.S_ISDIR(status.st_mode):
            return False
        mine = staging["host"] == _host_tag()
        return old or (mine and _owner_gone(int(staging["pid"])))
    if _ENGINE_TEMPORARY.fullmatch(name):
        return old and stat.S_ISREG(status.st_mode)
    return False


def remove_leftovers(directory: str | Path, *, older_than: float = LEFTOVER_AGE) -> list[Path]:
    """Remove temporary files and staging folders of ours that a killed run left in `directory`.

    A staging folder goes when the process named in it has gone (on this host) or it is older
    than `older_than` seconds; the engine's `.lumivor-XXXXXXXX.tmp` files, which name no owner,
    only when older. Anything else, symbolic links included, is never touched. Returns what
    was removed; a folder that cannot be listed is left as it is.
    """
    directory = Path(directory)
    removed: list[Path] = []
    now = time.time()
    try:
        entries = list(os.scandir(directory))
    except OSError:
        return removed
    for entry in entries:
        try:
            status = entry.stat(follow_symlinks=False)
            if not _is_leftover(entry.name, status, older_than, now):
                continue
            if stat.S_ISDIR(status.st_mode):
                shutil.rmtree(entry.path)
            else:
                os.unlink(entry.path)
        except OSError:
            continue  # gone meanwhile, or another process's to remove
        removed.append(Path(entry.path))
    return removed


def _exchange(first: Path, second: Path) -> bool:
    """Swap two paths in one step; False where the system or the filesystem cannot."""
    if not sys.platform.startswith("linux"):
        return False
    try:
        renameat2 = ctypes.CDLL(None, use_errno=True).renameat2
    except (OSError, AttributeError):
        return False
    renameat2.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_uint]
    renameat2.restype = ctypes.c_int
    if renameat2(_AT_FDCWD, os.fsencode(first), _AT_FDCWD, os.fsencode(second), _RENAME_EXCHANGE) == 0:
        return True
    code = ctypes.get_errno()
    if code in (errno.EINVAL, errno.ENOSYS, errno.ENOTSUP, errno.EOPNOTSUPP):
        return False
    raise OSError(code, os.strerror(code), str(second))


def _swappable(directory: Path, names: set[str]) -> bool:
    """Whether replacing the whole folder loses nothing: it holds only files of the set (and our leftovers)."""
    status = directory.lstat()
    if not stat.S_ISDIR(status.st_mode) or status.st_uid != os.geteuid() or os.path.ismount(directory):
        return False
    if os.path.samefile(directory, os.curdir):
        return False
    for entry in os.scandir(directory):
        ours = _STAGING.fullmatch(entry.name) or _ENGINE_TEMPORARY.fullmatch(entry.name)
        if not (ours or (entry.name in names and entry.is_file(follow_symlinks=False))):
            return False
    return True


def _sync(path: Path) -> None:
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _stage(directory: Path) -> Path:
    """A new staging folder beside `directory`, or inside it where its parent refuses one."""
    name = f"{STAGING_PREFIX}{_host_tag()}-{os.getpid()}-{secrets.token_hex(4)}"
    try:
        (directory.parent / name).mkdir()
        return directory.parent / name
    except PermissionError:
        if not directory.is_dir():
            raise
        (directory / name).mkdir()
        return directory / name


def write_files(directory: str | Path, writers: Mapping[str, Callable[[Path], object]]) -> list[Path]:
    """Write a set of files into `directory` (created if needed) all or nothing; returns their paths.

    Parameters
    ----------
    directory : the folder the files go into.
    writers : file name -> a function that writes that file at the path it is given (a path in
        the staging folder). Names are plain file names.

    An exception from a writer, or an `OSError` (as a one-line `LumivorError`), leaves the
    folder as it was and no temporary file behind. Leftovers of killed runs in the folder and
    beside it are removed first (see `remove_leftovers`).
    """
    targets = [Path(directory) / name for name in writers]
    directory = Path(os.path.abspath(directory))
    for name in writers:
        if not name or name in (".", "..") or "/" in name or name.startswith(".lumivor-"):
            raise ValueError(f"not a plain file name: {name!r}")
    try:
        directory.parent.mkdir(parents=True, exist_ok=True)
        if directory.exists() and not directory.is_dir():
            raise LumivorError(f"{directory}: is not a folder")
        remove_leftovers(directory.parent)
        remove_leftovers(directory)
        stage = _stage(directory)
    except OSError as error:
        raise LumivorError(f"{directory}: cannot write there: {error.strerror or error}") from None
    try:
        for name, writer in writers.items():
            writer(stage / name)
            _sync(stage / name)
        _sync(stage)
        _place(stage, directory, set(writers))
    except OSError as error:
        raise LumivorError(f"{directory}: cannot write {', '.join(writers)}: {error.strerror or error}") from None
    finally:
        shutil.rmtree(stage, ignore_errors=True)
    return targets


def write_folder(directory: str | Path, fill: Callable[[Path], object]) -> Path:
    """Fill a new folder by `fill(path)` and put it at `directory`; returns its path.

    A `directory` that does not exist yet appears in one step, complete; into an existing one the
    new files are renamed one by one beside what it holds. A failed fill, or an `OSError` (as a
    one-line `LumivorError`), leaves `directory` as it was and no temporary folder behind; a killed
    one leaves its staging folder, which the next write removes (see `remove_leftovers`).
    """
    directory = Path(os.path.abspath(directory))
    try:
        directory.parent.mkdir(parents=True, exist_ok=True)
        if directory.exists() and not directory.is_dir():
            raise LumivorError(f"{directory}: is not a folder")
        remove_leftovers(directory.parent)
        stage = _stage(directory)
    except OSError as error:
        raise LumivorError(f"{directory}: cannot write there: {error.strerror or error}") from None
    try:
        fill(stage)
        names = {entry.name for entry in os.scandir(stage)}
        for name in names:
            _sync(stage / name)
        _sync(stage)
        _place(stage, directory, names)
    except OSError as error:
        raise LumivorError(f"{directory}: cannot write there: {error.strerror or error}") from None
    finally:
        shutil.rmtree(stage, ignore_errors=True)
    return directory


def _place(stage: Path, directory: Path, names: set[str]) -> None:
    """Move the staged files into `directory` by the most atomic step available (see the module's notes)."""
    beside = stage.parent == directory.parent
    if beside and not directory.exists():
        try:
            os.rename(stage, directory)
            _sync(directory.parent)
            return
        except OSError as error:  # created meanwhile by someone else
            if error.errno not in (errno.EEXIST, errno.ENOTEMPTY):
                raise
    if beside and len(names) > 1 and _swappable(directory, names):
        os.chmod(stage, stat.S_IMODE(directory.stat().st_mode))
        if _exchange(stage, directory):
            _sync(directory.parent)
            return  # the old folder, now at the staging name, is removed by the caller
    directory.mkdir(exist_ok=True)
    _check_replaceable(directory, names)
    for name in names:
        os.replace(stage / name, directory / name)
    _sync(directory)


def _check_replaceable(directory: Path, names: set[str]) -> None:
    """Raise before any rename when a folder stands where one of the files goes, so that the set
    is replaced whole or not at all."""
    for name in names:
        try:
            status = (directory / name).lstat()
        except FileNotFoundError:
            continue
        if stat.S_ISDIR(status.st_mode):
            raise IsADirectoryError(errno.EISDIR, f"{name} is a folder", str(directory / name))


def _silence_stdout() -> None:
    """Point standard output at /dev/null so that the interpreter's last flush cannot fail again."""
    try:
        fd = os.open(os.devnull, os.O_WRONLY)
        os.dup2(fd, sys.stdout.fileno())
        os.close(fd)
    except (OSError, ValueError, AttributeError):
        pass


def write_stdout(text: str) -> None:
    """Write `text` to standard output and flush it; a full or closed output is a one-line `LumivorError`.

    A reader that went away (a closed pipe, as with `| head`) ends the program quietly with
    status 141, as a Unix tool ended by SIGPIPE does. Characters the output's encoding lacks
    are written as backslash escapes.
    """
    stream = sys.stdout
    if stream is None:
        raise LumivorError("cannot write to standard output: it is closed")
    try:
        try:
            stream.write(text)
        except UnicodeEncodeError:
            encoding = stream.encoding or "utf-8"
            stream.write(text.encode(encoding, "backslashreplace").decode(encoding))
        stream.flush()
    except BrokenPipeError:
        _silence_stdout()
        raise SystemExit(128 + signal.SIGPIPE) from None
    except (OSError, ValueError) as error:  # ValueError: the stream object was closed
        _silence_stdout()
        reason = error.strerror if isinstance(error, OSError) and error.strerror else "it is closed"
        raise LumivorError(f"cannot write to standard output: {reason}") from None
