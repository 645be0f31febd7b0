"""Speed monitor save: three JSON files of a long run against one plain json.dumps and write.

The peer serialises the same 10,000 batch dicts (already built) with the same text form and
writes them once; the monitor turns its records into dicts, writes three files through a
temporary name each and computes its statistics on the way.

    python bench/speed_monitor_save.py [--batches 10000] [--repeat 5]
"""

from __future__ import annotations

import argparse
import json
import sys
import tempfile
from dataclasses import asdict
from pathlib import Path

HERE = Path(__file__).resolve().parent
if str(HERE) not in sys.path:  # run with -P, which leaves the script's folder off the path
    sys.path.insert(0, str(HERE))

from workloads import best_time  # noqa: E402

from tarnvale.ml.speed_monitor import SpeedMonitor


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--batches", type=int, default=10_000)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as folder:
        mon = SpeedMonitor(str(Path(folder) / "logs"), save_interval=10**9)
        for i in range(args.batches):
            mon.log_batch(i % 100, i // 100, 1.0 / (i + 1), 0.5, 24, 12.5, 0.01,
                          cache_stats={"hit_rate": 0.75}, method_used="parameter_shift")
            if i % 100 == 99:
                mon.log_epoch(i // 100)
        dicts = [asdict(b) for b in mon.batch_metrics]
        peer_path = Path(folder) / "peer.json"

        def peer() -> None:
            peer_path.write_text(json.dumps(dicts, indent=2))

        peer()
        mon._save_metrics()
        t_peer = best_time(peer, max_runs=args.repeat)
        t_ours = best_time(mon._save_metrics, max_runs=args.repeat)
        assert (Path(folder) / "logs" / "batch_metrics.json").read_text() == peer_path.read_text()

    print(f"{'label':<44} {'ratio':>7} {'goal':>7}")
    print(f"{f'save of {args.batches} batches / json.dumps+write':<44} {t_ours / t_peer:>7.2f} {'<= 1.3':>7}")
    print(f"(ours {t_ours * 1e3:.1f} ms, peer {t_peer * 1e3:.1f} ms)")


if __name__ == "__main__":
    main()
