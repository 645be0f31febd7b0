"""A hybrid classifier: torch Linear → QubitDense → Linear, trained on scikit-learn's two moons.

The first linear layer maps the two input features to one value per qubit, `QubitDense` turns them
into the ⟨X⟩, ⟨Y⟩ and ⟨Z⟩ of every qubit of its trainable circuit (exact values from the engine),
and the last linear layer reads the two class scores off them. Everything trains together with
torch's own optimiser. Run with --quick for a small, fast version.
"""

import sys

import torch
from sklearn.datasets import make_moons
from sklearn.model_selection import train_test_split
from sklearn.preprocessing import StandardScaler

from tarnvale.torch import QubitDense

QUICK = "--quick" in sys.argv[1:]


def main() -> None:
    torch.manual_seed(0)
    n_samples, epochs, n_qubits = (60, 2, 2) if QUICK else (300, 40, 3)
    X, y = make_moons(n_samples=n_samples, noise=0.15, random_state=0)
    X = StandardScaler().fit_transform(X)
    X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=0.25, random_state=0, stratify=y)
    X_train, X_test = (torch.tensor(a, dtype=torch.float32) for a in (X_train, X_test))
    y_train, y_test = (torch.tensor(a) for a in (y_train, y_test))

    model = torch.nn.Sequential(
        torch.nn.Linear(2, n_qubits),
        QubitDense(n_qubits, n_layers=2),  # (batch, n_qubits) -> (batch, 3 * n_qubits)
        torch.nn.Linear(3 * n_qubits, 2),
    )
    optimizer = torch.optim.Adam(model.parameters(), lr=0.05)
    loss_fn = torch.nn.CrossEntropyLoss()

    for epoch in range(1, epochs + 1):
        order = torch.randperm(len(X_train))
        for batch in order.split(16):
            optimizer.zero_grad()
            loss = loss_fn(model(X_train[batch]), y_train[batch])
            loss.backward()
            optimizer.step()
        if epoch == epochs or epoch % 10 == 0:
            print(f"epoch {epoch:3d}: training loss {loss.item():.4f}")

    with torch.no_grad():
        accuracy = (model(X_test).argmax(dim=1) == y_test).float().mean().item()
    print(f"test accuracy: {accuracy:.3f} on {len(y_test)} points")


if __name__ == "__main__":
    main()
