import asyncio
import threading

import pytest

from tarnvale._aio import run_sync


async def _answer():
    await asyncio.sleep(0)
    return 42


def test_runs_without_a_loop_in_a_new_thread():
    result = {}

    def worker():
        result["value"] = run_sync(_answer(), "busy")
        result["loop"] = asyncio.get_event_loop_policy().get_event_loop()

    t = threading.Thread(target=worker)
    t.start()
    t.join(10)
    assert result["value"] == 42
    assert not result["loop"].is_closed()  # created and set for the thread, reused next time


def test_replaces_a_closed_loop():
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    loop.close()
    try:
        assert run_sync(_answer(), "busy") == 42
    finally:
        asyncio.get_event_loop_policy().get_event_loop().close()
        asyncio.set_event_loop(None)


def test_refuses_inside_a_running_loop_with_callers_message():
    async def inner():
        coro = _answer()
        with pytest.raises(RuntimeError, match="^cannot run here$"):
            run_sync(coro, "cannot run here")
        assert coro.cr_frame is None  # closed, so no "never awaited" warning

    asyncio.run(inner())
