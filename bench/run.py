"""Benchmarks against peer simulators; prints ratios measured in the same run."""

import tarnvale


def main() -> None:
    print(f"tarnvale {tarnvale.__version__}: no benchmarks yet")


if __name__ == "__main__":
    main()
