"""The subcommands of ``solvane``: each module adds one with ``register(subparsers)``."""
