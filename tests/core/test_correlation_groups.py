import math

import pytest

from tarnvale.core.correlation_groups import CorrelationGroups, EntangledGroup


@pytest.fixture
def groups():
    g = CorrelationGroups()
    g.create_entangled_group("g1", ["a", "b", "c"], 0.3)
    g.create_entangled_group("g2", ["a", "c", "d"], 0.9)
    return g


@pytest.mark.parametrize("strength, stored", [(None, 0.85), (0, 0.0), (1, 1.0), ("0.5", 0.5)])
def test_create_stores_a_float_strength_and_collapses_duplicates(strength, stored):
    g = CorrelationGroups()
    kwargs = {} if strength is None else {"correlation_strength": strength}
    group = g.create_entangled_group("g", ["x", "x", "y"], **kwargs)
    assert group == EntangledGroup("g", {"x", "y"}, stored, {})
    assert type(group.correlation_strength) is float
    assert g.get_group("g") is group and g.entity_to_groups == {"x": {"g"}, "y": {"g"}}


@pytest.mark.parametrize("strength", [-0.01, 1.01, math.nan])
def test_out_of_range_strength_changes_nothing(strength):
    g = CorrelationGroups()
    with pytest.raises(ValueError, match="Correlation strength must be between 0 and 1"):
        g.create_entangled_group("g", ["x"], strength)
    assert g.groups == {} and g.entity_to_groups == {}


@pytest.mark.parametrize("call", [
    lambda g: g.create_entangled_group("g", ("x",)),
    lambda g: g.create_entangled_group(None, ["x"]),
    lambda g: g.create_entangled_group("g", ["x"], None),
    lambda g: g.get_entangled_partners(1),
    lambda g: g.measure_correlation("a", None),
    lambda g: g.add_entity_to_group("g", 3),
])
def test_wrong_types_are_refused(call):
    with pytest.raises(TypeError):
        call(CorrelationGroups())


def test_partners_and_correlation(groups):
    assert sorted(groups.get_entangled_partners("a")) == ["b", "c", "d"]
    assert sorted(groups.update_entity("b", {"anything": 1})) == ["a", "c"]
    assert groups.get_entangled_partners("nobody") == [] and groups.update_entity("nobody", None) == []
    assert groups.measure_correlation("a", "c") == 0.9
    assert groups.measure_correlation("a", "b") == 0.3
    assert groups.measure_correlation("a", "a") == 0.9
    assert groups.measure_correlation("b", "d") is None
    assert groups.measure_correlation("a", "nobody") is None


def test_membership_changes(groups):
    with pytest.raises(ValueError, match="Group g9 does not exist"):
        groups.add_entity_to_group("g9", "z")
    assert "z" not in groups.entity_to_groups
    groups.add_entity_to_group("g1", "z")
    groups.add_entity_to_group("g1", "z")
    assert sorted(groups.get_entangled_partners("z")) == ["a", "b", "c"]
    assert {g.group_id for g in groups.get_groups_for_entity("a")} == {"g1", "g2"}
    for member in ["a", "b", "c", "z"]:
        groups.remove_entity_from_group("g1", member)
    assert groups.get_group("g1") is None and groups.entity_to_groups["a"] == {"g2"} and "b" not in groups.entity_to_groups
    # A missing group still withdraws the id from the entity's entry.
    groups.entity_to_groups["d"].add("ghost")
    groups.remove_entity_from_group("ghost", "d")
    assert groups.entity_to_groups["d"] == {"g2"}


def test_group_created_empty_is_deleted_by_any_removal():
    g = CorrelationGroups()
    g.create_entangled_group("empty", [])
    assert g.get_group("empty").entity_ids == set() and g.entity_to_groups == {}
    g.remove_entity_from_group("empty", "anyone")
    assert g.get_group("empty") is None


def test_recreating_a_group_withdraws_the_old_members():
    g = CorrelationGroups()
    g.create_entangled_group("g", ["a", "b"])
    new = g.create_entangled_group("g", ["b", "c"], 0.5)
    assert g.get_group("g") is new
    assert "a" not in g.entity_to_groups and g.get_entangled_partners("a") == []
    assert g.measure_correlation("a", "b") is None
    # Emptying the new record leaves no dangling id behind: lookups keep working.
    g.remove_entity_from_group("g", "b")
    g.remove_entity_from_group("g", "c")
    assert g.groups == {} and g.entity_to_groups == {}
    assert g.get_entangled_partners("a") == [] and g.measure_correlation("a", "b") is None
