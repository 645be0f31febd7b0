"""A fixture for tests whose synchronous calls leave a new event loop as the thread's current one."""

import asyncio

import pytest

from tarnvale._aio import peek_thread_loop


@pytest.fixture(autouse=True)
def close_loops_left_current():
    """The synchronous bridges keep the loop they create open for later calls, as they should; a test
    is done with it, so close it here rather than leave it to the garbage collector's warning."""
    before = peek_thread_loop()
    yield
    after = peek_thread_loop()
    if after is not None and after is not before and not after.is_running():
        asyncio.set_event_loop(before)
        after.close()
