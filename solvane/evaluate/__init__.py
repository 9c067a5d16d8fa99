"""Does routing pay, and at which cost bias? Cost–quality curves, baselines and calibration.

Everything is measured with the engine itself on held-out prompts, so the numbers are what
production routing does. A larger ``cost_bias`` favours cheaper models. The chart
([`plot_curve`][solvane.evaluate.plot_curve]) needs the ``plot`` extra.
"""

from solvane.evaluate.calibration import Calibration, UnreachableTargetError, calibrate
from solvane.evaluate.chart import plot_curve
from solvane.evaluate.cost_quality import Curve, curve

__all__ = ["Calibration", "Curve", "UnreachableTargetError", "calibrate", "curve", "plot_curve"]
