from loop_hygiene import close_loops_left_current  # noqa: F401  (autouse fixture)
