import pytest

from tarnvale.compiler.topology import DeviceTopology, create_topology


@pytest.mark.parametrize("args, kwargs, name, n_qubits, edges", [
    (("all_to_all",), {"n_qubits": 3}, "all_to_all_3", 3, [(0, 1), (0, 2), (1, 2)]),
    (("linear",), {"n_qubits": 4}, "linear_4", 4, [(0, 1), (1, 2), (2, 3)]),
    (("linear",), {"n_qubits": 1}, "linear_1", 1, []),
    (("grid",), {"rows": 2, "cols": 3}, "grid_2x3", 6, [(0, 1), (0, 3), (1, 2), (1, 4), (2, 5), (3, 4), (4, 5)]),
    (("grid",), {"n_qubits": 5}, "grid_2x3", 6, [(0, 1), (0, 3), (1, 2), (1, 4), (2, 5), (3, 4), (4, 5)]),
    (("grid",), {"n_qubits": 4, "rows": 2, "cols": 2}, "grid_2x2", 4, [(0, 1), (0, 2), (1, 3), (2, 3)]),
])
def test_standard_topologies(args, kwargs, name, n_qubits, edges):
    topology = create_topology(*args, **kwargs)
    assert (topology.name, topology.n_qubits, topology.edges) == (name, n_qubits, edges)
    for a, b in edges:
        assert topology.is_connected(a, b) and topology.is_connected(b, a)


def test_neighbours_are_listed_in_ascending_order():
    topology = DeviceTopology(5, [(0, 4), (0, 1), (3, 0), [2, 0]], name="star")
    assert topology.get_neighbors(0) == [1, 2, 3, 4] and topology.get_neighbors(4) == [0]
    assert not topology.is_connected(1, 2) and not topology.is_connected(0, 0)


@pytest.mark.parametrize("topology, start, end, expected", [
    (create_topology("linear", n_qubits=4), 0, 3, [0, 1, 2, 3]),
    (create_topology("linear", n_qubits=4), 3, 1, [3, 2, 1]),
    (create_topology("linear", n_qubits=4), 2, 2, [2]),
    (create_topology("all_to_all", n_qubits=4), 3, 0, [3, 0]),
    # Ties go to the lower-numbered neighbour first: along the top row, then down.
    (create_topology("grid", rows=3, cols=3), 0, 8, [0, 1, 2, 5, 8]),
    (create_topology("grid", rows=3, cols=3), 8, 0, [8, 5, 2, 1, 0]),
    (DeviceTopology(4, [(0, 1), (2, 3)]), 0, 3, []),
])
def test_shortest_path(topology, start, end, expected):
    assert topology.shortest_path(start, end) == expected


@pytest.mark.parametrize("call, error, message", [
    (lambda: create_topology("ring", n_qubits=3), ValueError, "Unknown topology type: ring"),
    (lambda: create_topology("linear"), ValueError, "needs 'n_qubits'"),
    (lambda: create_topology("grid", rows=2), ValueError, "needs both 'rows' and 'cols'"),
    (lambda: create_topology("grid", n_qubits=5, rows=2, cols=2), ValueError, "has 4 qubits, not 5"),
    (lambda: create_topology("all_to_all", n_qubits=0), ValueError, "at least 1 qubit"),
    (lambda: create_topology(["linear"], n_qubits=2), TypeError, "Argument 'topology_type'"),
    (lambda: DeviceTopology(3, [(0, 3)]), ValueError, r"outside the device's qubits \[0, 3\)"),
    (lambda: DeviceTopology(3, [(1, 1)]), ValueError, "couples a qubit to itself"),
    (lambda: DeviceTopology(3, ((0, 1),)), TypeError, "Argument 'edges'"),
    (lambda: create_topology("linear", n_qubits=3).is_connected(0, 3), ValueError, "not on the device"),
    (lambda: create_topology("linear", n_qubits=3).shortest_path(-1, 2), ValueError, "not on the device"),
])
def test_errors(call, error, message):
    with pytest.raises(error, match=message):
        call()
