"""Summary numbers of a router's cost–quality points against the single models and the oracle.

The area and the gap recovered treat the router as what it can be in production: any bias, or
a random mix of two biases, or of a bias and the cheapest model (a filter of one model). So
its curve there is the frontier of its points and the cheapest model's point. The other
metrics name what one fixed bias reaches.
"""

from __future__ import annotations

from typing import TypedDict

import numpy as np

from solvane.evaluate.frontier import FloatArray, area, at_least, at_most, frontier


class Metrics(TypedDict):
    auc: float | None
    apgr: float | None
    cost_to_match_best: float | None
    saving_at_best: float | None
    quality_at_half_cost: float | None


def routing_metrics(
    router: FloatArray,
    cheapest: tuple[float, float],
    best: tuple[float, float],
    hull: FloatArray,
    oracle_frontier: FloatArray,
) -> Metrics:
    """Metrics of router points (p, 2) of (cost, quality), given the cheapest and the best
    single model's points, the random-mix hull and the frontier of the oracle with the models.

    - ``auc``: area under the router's frontier between the cheapest and the best model's
      cost, scaled so that the random-mix hull scores 0 and the oracle's frontier 1;
    - ``apgr``: the router's mean quality over that cost range as a share of the gap from the
      cheapest to the best model's quality (0 = no better than the cheapest, 1 = the best);
    - ``cost_to_match_best``: the least cost of a bias whose quality is at least the best
      model's, and ``saving_at_best`` that cost's saving in % of the best model's cost;
    - ``quality_at_half_cost``: the best quality of a bias costing at most half the best
      model's cost.

    A value that does not exist is None: no cost range between the cheapest and the best model
    (they are one), no gap to recover, no bias matching the best, nothing at half its cost.
    """
    low, high = cheapest[0], best[0]
    routed = frontier(np.vstack([router, [cheapest]]))
    auc = apgr = None
    if high > low:
        router_area = area(routed, low, high)
        hull_area = area(hull, low, high)
        oracle_area = area(oracle_frontier, low, high)
        if oracle_area > hull_area:
            auc = (router_area - hull_area) / (oracle_area - hull_area)
        if best[1] > cheapest[1]:
            apgr = (router_area / (high - low) - cheapest[1]) / (best[1] - cheapest[1])
    matching = router[at_least(router[:, 1], best[1])]
    cost_to_match = float(matching[:, 0].min()) if len(matching) else None
    saving = None
    if cost_to_match is not None and high > 0:
        saving = 100.0 * (1.0 - cost_to_match / high)
    affordable = router[at_most(router[:, 0], high / 2)]
    return Metrics(
        auc=auc,
        apgr=apgr,
        cost_to_match_best=cost_to_match,
        saving_at_best=saving,
        quality_at_half_cost=float(affordable[:, 1].max()) if len(affordable) else None,
    )

