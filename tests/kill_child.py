"""Killing a child interpreter at a chosen moment: the child prints "HOLD" there and waits."""

from __future__ import annotations

import os
import signal
import subprocess

import fresh_python


def kill_at_hold(code: str, args: list[str], timeout: float = 60) -> list[str]:
    """Runs `code` with `args` in a fresh interpreter, SIGKILLs it once it prints "HOLD", and
    returns the lines it printed before. Fails when the child ends without holding."""
    argv, env = fresh_python.command(code)
    child = subprocess.Popen(argv + args, env=env, stdout=subprocess.PIPE, text=True)
    lines = []
    try:
        for line in child.stdout:
            if line.strip() == "HOLD":
                os.kill(child.pid, signal.SIGKILL)
                break
            lines.append(line.rstrip("\n"))
        else:
            raise AssertionError(f"child ended without holding: {lines}")
    finally:
        if child.poll() is None:
            child.kill()
        child.wait(timeout)
        child.stdout.close()
    return lines
