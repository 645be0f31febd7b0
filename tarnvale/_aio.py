"""Running coroutines from synchronous code."""

from __future__ import annotations

import asyncio
import warnings
from typing import Any, Coroutine, TypeVar

T = TypeVar("T")


def thread_event_loop() -> asyncio.AbstractEventLoop:
    """The thread's event loop, creating and setting one when it has none (or a closed one)."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        try:
            loop = asyncio.get_event_loop_policy().get_event_loop()
        except RuntimeError:
            loop = None
    if loop is None or loop.is_closed():
        loop = asyncio.new_event_loop()
        asyncio.set_event_loop(loop)
    return loop


def in_running_loop() -> bool:
    """Whether this thread is running an event loop (a coroutine or callback of it called us)."""
    try:
        asyncio.get_running_loop()
    except RuntimeError:
        return False
    return True


def run_sync(coro: Coroutine[Any, Any, T], running_loop_message: str) -> T:
    """Runs `coro` to completion on the thread's loop.

    Inside a running loop this cannot block without deadlocking, so it closes the
    coroutine and raises RuntimeError(running_loop_message).
    """
    if not in_running_loop():
        return thread_event_loop().run_until_complete(coro)
    coro.close()
    raise RuntimeError(running_loop_message)


def peek_thread_loop() -> asyncio.AbstractEventLoop | None:
    """The loop set as the thread's current one, or None, without creating one.

    asyncio offers no public read that never creates a loop (get_event_loop may make one on the
    main thread), so this reads the default policy's thread-local slot.
    """
    local = getattr(asyncio.get_event_loop_policy(), "_local", None)
    return getattr(local, "_loop", None)
