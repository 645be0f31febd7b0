"""Turns on a folder shared by writers in threads and processes."""

import fcntl
import os
import threading

import pytest

from tarnvale._atomic import folder_turn

pytestmark = pytest.mark.timeout(60)


def _turn_is_free(folder):
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return True
    except BlockingIOError:
        return False
    finally:
        os.close(fd)


def test_a_child_forked_during_a_threads_turn_does_not_keep_it(tmp_path):
    holding, release = threading.Event(), threading.Event()

    def hold():
        with folder_turn(tmp_path):
            holding.set()
            release.wait(30)

    thread = threading.Thread(target=hold)
    thread.start()
    assert holding.wait(30)
    read_end, write_end = os.pipe()
    started_read, started_write = os.pipe()
    pid = os.fork()
    if pid == 0:  # lives until the parent closes the pipe; reports through its exit code only
        code = 1
        try:
            os.close(write_end)
            os.write(started_write, b"s")
            os.read(read_end, 1)
            code = 0
        finally:
            os._exit(code)
    os.close(read_end)
    os.close(started_write)
    try:
        assert os.read(started_read, 1) == b"s"
        os.close(started_read)
        release.set()
        thread.join(30)
        # The thread has left its turn while the child lives on: the next writer gets it at once.
        assert _turn_is_free(tmp_path)
        with folder_turn(tmp_path):
            pass
    finally:
        os.close(write_end)
        _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
