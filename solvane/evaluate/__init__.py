"""Does routing pay, and at which cost bias? Cost–quality curves, baselines and calibration.

Everything is measured with the engine itself on held-out prompts, so the numbers are what
production routing does. A larger ``cost_bias`` favours cheaper models.
"""

from solvane.evaluate.cost_quality import Curve, curve

__all__ = ["Curve", "curve"]
