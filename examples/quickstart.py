"""A first look at tarnvale."""

import tarnvale
from tarnvale._lowering import lower_ops


def main() -> None:
    print(f"tarnvale {tarnvale.__version__}")
    bell = lower_ops(2, [("H", [0]), ("CNOT", [0, 1])])
    counts = bell.sample_counts(shots=1000, seed=7)
    print("Bell state on the engine, 1000 shots:", dict(sorted(counts.items())))


if __name__ == "__main__":
    main()
