"""A quantum-kernel SVM: scikit-learn's SVC on a precomputed fidelity kernel.

Each point x is encoded by a ZZ feature map into a state |ψ(x)⟩; the kernel value of two points is
the fidelity |⟨ψ(x1)|ψ(x2)⟩|², computed exactly from the engine's states. `SVC(kernel="precomputed")`
takes the training Gram matrix to fit and the test-by-train matrix to predict. A classical RBF SVM
on the same split is printed beside it. Run with --quick for a small, fast version.
"""

import sys

from sklearn.datasets import make_circles
from sklearn.model_selection import train_test_split
from sklearn.preprocessing import MinMaxScaler
from sklearn.svm import SVC

from tarnvale.embeddings import ZZFeatureMap
from tarnvale.kernels import FidelityOverlapSimilarity

QUICK = "--quick" in sys.argv[1:]


def main() -> None:
    n_samples = 40 if QUICK else 200
    X, y = make_circles(n_samples=n_samples, noise=0.08, factor=0.5, random_state=1)
    # Feature values become rotation angles (radians). Their range acts as the kernel's bandwidth:
    # up to π the states of distant points become nearly orthogonal and the kernel overfits.
    X = MinMaxScaler(feature_range=(0.0, 1.0)).fit_transform(X)
    X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=0.3, random_state=1, stratify=y)

    feature_map = ZZFeatureMap(n_features=2, reps=2, entanglement="full")
    kernel = FidelityOverlapSimilarity(feature_map.encode)
    K_train = kernel.compute_matrix(X_train)          # (n_train, n_train), ones on the diagonal
    K_test = kernel.compute_matrix(X_test, X_train)   # (n_test, n_train)

    quantum = SVC(kernel="precomputed").fit(K_train, y_train)
    classical = SVC(kernel="rbf").fit(X_train, y_train)
    print(f"kernel matrices: train {K_train.shape}, test {K_test.shape}")
    print(f"test accuracy, fidelity kernel: {quantum.score(K_test, y_test):.3f}")
    print(f"test accuracy, classical RBF kernel: {classical.score(X_test, y_test):.3f}")


if __name__ == "__main__":
    main()
