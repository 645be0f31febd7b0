"""Named groups of related record ids ("entangled groups"), each with a correlation strength.

The registry stores ids and strengths only, never record data. A membership index
(`entity_to_groups`) answers partner and correlation lookups without scanning all
groups.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any, Optional

from tarnvale._args import check_float, check_type


@dataclass
class EntangledGroup:
    group_id: str
    entity_ids: set[str]
    correlation_strength: float
    metadata: dict = field(default_factory=dict)


class CorrelationGroups:
    def __init__(self) -> None:
        self.groups: dict[str, EntangledGroup] = {}
        self.entity_to_groups: dict[str, set[str]] = {}

    def create_entangled_group(self, group_id: str, entity_ids: list, correlation_strength: float = 0.85
                               ) -> EntangledGroup:
        check_type(group_id, "group_id", str)
        check_type(entity_ids, "entity_ids", list)
        strength = check_float(correlation_strength, "correlation_strength", text=True)
        if not 0.0 <= strength <= 1.0:  # NaN fails too
            raise ValueError("Correlation strength must be between 0 and 1")
        group = EntangledGroup(group_id=group_id, entity_ids=set(entity_ids), correlation_strength=strength)
        replaced = self.groups.get(group_id)
        if replaced is not None:
            # Withdraw the old record's memberships, or its former members would keep
            # pointing at a group they are not in.
            for entity_id in replaced.entity_ids:
                self._withdraw(entity_id, group_id)
        self.groups[group_id] = group
        for entity_id in entity_ids:
            self.entity_to_groups.setdefault(entity_id, set()).add(group_id)
        return group

    def update_entity(self, entity_id: str, new_data: Any) -> list[str]:
        """The records affected by a change to `entity_id`; the data itself is not kept."""
        check_type(entity_id, "entity_id", str)
        return self._partners(entity_id)

    def get_entangled_partners(self, entity_id: str) -> list[str]:
        check_type(entity_id, "entity_id", str)
        return self._partners(entity_id)

    def _partners(self, entity_id: str) -> list[str]:
        partners: set[str] = set()
        for group_id in self.entity_to_groups.get(entity_id, ()):
            partners |= self.groups[group_id].entity_ids
        partners.discard(entity_id)
        return list(partners)

    def measure_correlation(self, entity_a: str, entity_b: str) -> Optional[float]:
        check_type(entity_a, "entity_a", str)
        check_type(entity_b, "entity_b", str)
        shared = self.entity_to_groups.get(entity_a, set()) & self.entity_to_groups.get(entity_b, set())
        if not shared:
            return None
        strength = 0.0
        for group_id in shared:
            strength = max(strength, self.groups[group_id].correlation_strength)
        return float(strength)

    def add_entity_to_group(self, group_id: str, entity_id: str) -> None:
        check_type(group_id, "group_id", str)
        check_type(entity_id, "entity_id", str)
        group = self.groups.get(group_id)
        if group is None:
            raise ValueError(f"Group {group_id} does not exist")
        group.entity_ids.add(entity_id)
        self.entity_to_groups.setdefault(entity_id, set()).add(group_id)

    def remove_entity_from_group(self, group_id: str, entity_id: str) -> None:
        check_type(group_id, "group_id", str)
        check_type(entity_id, "entity_id", str)
        group = self.groups.get(group_id)
        if group is not None:
            group.entity_ids.discard(entity_id)
            if not group.entity_ids:
                del self.groups[group_id]
        self._withdraw(entity_id, group_id)

    def _withdraw(self, entity_id: str, group_id: str) -> None:
        memberships = self.entity_to_groups.get(entity_id)
        if memberships is not None:
            memberships.discard(group_id)
            if not memberships:
                del self.entity_to_groups[entity_id]

    def get_group(self, group_id: str) -> Optional[EntangledGroup]:
        check_type(group_id, "group_id", str)
        return self.groups.get(group_id)

    def get_groups_for_entity(self, entity_id: str) -> list[EntangledGroup]:
        check_type(entity_id, "entity_id", str)
        return [self.groups[g] for g in self.entity_to_groups.get(entity_id, ()) if g in self.groups]
