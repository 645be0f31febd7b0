"""Writing files so that a reader sees the old content or the new, never half of either.

A file is written under a fresh name in its own folder and renamed over the final name; on any
error the temporary file is removed and the final name is left as it was. The folder must exist:
it is never created here.
"""

from __future__ import annotations

import contextlib
import fcntl
import os
import re
import threading
import uuid
from typing import Iterator, List


def _fsync_path(path: str, directory: bool = False) -> None:
    flags = os.O_RDONLY | (getattr(os, "O_DIRECTORY", 0) if directory else 0)
    try:
        fd = os.open(path, flags)
    except OSError:
        if directory:  # some platforms cannot open folders; the rename still happened
            return
        raise
    try:
        os.fsync(fd)
    except OSError:
        if not directory:
            raise
    finally:
        os.close(fd)


# Descriptors of the turns open now, with the thread holding each. A forked child inherits them
# but not their threads, and the lock lasts while any copy is open: the child closes them, or it
# would hold the parent's turn for as long as it lives.
_turns: dict = {}
_turns_lock = threading.Lock()


def _drop_inherited_turns() -> None:
    global _turns_lock
    _turns_lock = threading.Lock()
    me = threading.get_ident()
    for fd, owner in list(_turns.items()):
        if owner != me:
            del _turns[fd]
            with contextlib.suppress(OSError):
                os.close(fd)


os.register_at_fork(before=lambda: _turns_lock.acquire(), after_in_parent=lambda: _turns_lock.release(),
                    after_in_child=_drop_inherited_turns)


@contextlib.contextmanager
def folder_turn(folder: str | os.PathLike[str]) -> Iterator[None]:
    """Holds an advisory lock on `folder` (which must exist): writers that share the folder, in
    any thread or process of this machine, take turns."""
    with _turns_lock:  # no fork between opening (or closing) the descriptor and recording it
        fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
        _turns[fd] = threading.get_ident()
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        yield
    finally:
        with _turns_lock:
            del _turns[fd]
            os.close(fd)


def _temporary_name(base: str, token: str, suffix: str) -> str:
    return f".{base}.{token}.tmp{suffix}"


def temporaries_of(final_path: str | os.PathLike[str], suffix: str = "") -> List[str]:
    """Paths of the temporary files `atomic_path` makes for `final_path` that exist now: those
    of a writer killed mid-write stay behind, and only the file's own writers know which are."""
    folder, base = os.path.split(os.path.abspath(final_path))
    head, tail = _temporary_name(base, "\0", suffix).split("\0")  # no file name holds a NUL
    pattern = re.compile(re.escape(head) + "[0-9a-f]{32}" + re.escape(tail))
    try:
        names = os.listdir(folder)
    except FileNotFoundError:
        return []
    return [os.path.join(folder, name) for name in names if pattern.fullmatch(name)]


@contextlib.contextmanager
def atomic_path(final_path: str | os.PathLike[str], suffix: str = "", *, sync: bool = True) -> Iterator[str]:
    """Yields a fresh name in `final_path`'s folder to write to; on a clean exit the file is
    renamed over `final_path`, on an error it is removed and `final_path` is untouched.

    `suffix` ends the temporary name, for writers that add an extension otherwise. With `sync`
    the file and its folder are flushed to disk around the rename, so the new content also
    survives a crash of the machine.
    """
    folder, base = os.path.split(os.path.abspath(final_path))
    tmp = os.path.join(folder, _temporary_name(base, uuid.uuid4().hex, suffix))
    try:
        yield tmp
        if sync:
            _fsync_path(tmp)
        os.replace(tmp, final_path)
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(tmp)
        raise
    if sync:
        _fsync_path(folder, directory=True)


def write_text_atomic(path: str | os.PathLike[str], text: str, encoding: str = "utf-8") -> None:
    """Replaces `path` by a file holding `text` (written as given, no newline translation)."""
    with atomic_path(path, sync=False) as tmp, open(tmp, "x", encoding=encoding, newline="") as handle:
        handle.write(text)
