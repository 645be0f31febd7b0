"""Waiting for a runtime client's job to leave its queued states."""

import asyncio


async def wait_done(client, job_id, timeout=10.0):
    """The job's first status past "submitted" and "running", polled every 10 ms; a job still
    queued after `timeout` seconds fails the test."""
    for _ in range(int(timeout / 0.01)):
        status = await client.get_status(job_id)
        if status not in ("submitted", "running"):
            return status
        await asyncio.sleep(0.01)
    raise AssertionError("job did not finish")
