"""Solvane: train, evaluate and serve LLM routing checkpoints for the solvane_core_ext engine.

The engine (``solvane_core_ext``) routes embeddings; this package is the tooling around it.
Heavy dependencies are imported by the functions that need them, so ``import solvane`` stays
light and needs only NumPy and the engine.
"""

import solvane_core_ext as _ext

from solvane.checkpoints import Model
from solvane.embedding.prompts import embed
from solvane.errors import InputError
from solvane.ood import OutOfDistribution
from solvane.router import Router

# The package and the engine ship in one wheel and carry one version, the engine's (written
# once, in project() of CMakeLists.txt), so a build tree reports it as an installed wheel does.
__version__: str = _ext.__version__

__all__ = ["InputError", "Model", "OutOfDistribution", "Router", "__version__", "embed"]
