"""Summary numbers of a router's cost–quality points against the single models and the oracle.

The area, the gap recovered and the call shares treat the router as what it can be in
production: any bias, or a random mix of two biases, or of a bias and the cheapest model (a
filter of one model). So its curve there is the frontier of its points and the cheapest
model's point. The cost to match and the quality at half cost name what one fixed bias reaches.

The field's two-model measures, for any number of models: the gap runs from the cheapest
single model's quality to the best's. ``cpt_50`` and ``cpt_80`` (calls to recover 50% and 80%
of the gap) count the share of calls that go to the dearest single model; ``best_share_at_95``
counts the share of calls that go to the best single model at which the router's quality
first reaches 95% of the best model's. With two models, where the best is the dearest, both are
the share of calls to the strong model as the field reports it, and a random mix of the two
models has ``cpt_x`` = x. With more, calls to the models in between are not counted: read the
shares beside the cost.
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
    cpt_50: float | None
    cpt_80: float | None
    best_share_at_95: float | None


GAP_SHARES = {"cpt_50": 0.5, "cpt_80": 0.8}
QUALITY_SHARE = 0.95


def least_share_reaching(shares_and_quality: FloatArray, target: float) -> float | None:
    """The least share of calls at which the frontier of (share, quality) points, random mixes
    of them included, reaches ``target`` quality; None if no point reaches it."""
    vertices = frontier(shares_and_quality)
    reaching = np.flatnonzero(at_least(vertices[:, 1], target))
    if reaching.size == 0:
        return None
    k = int(reaching[0])
    if k == 0:
        return float(vertices[0, 0])
    (s0, q0), (s1, q1) = vertices[k - 1], vertices[k]
    # The frontier rises between its vertices, so the target is crossed once, on this segment.
    return float(s0 + (s1 - s0) * (target - q0) / (q1 - q0))


def call_share_metrics(
    quality: FloatArray,
    dearest_share: FloatArray,
    best_share: FloatArray,
    cheapest: tuple[float, float, float],
    best_quality: float,
) -> dict[str, float | None]:
    """``cpt_50``, ``cpt_80`` and ``best_share_at_95`` of router points given per bias by
    their ``quality`` and the shares of calls to the dearest and to the best model.

    ``cheapest`` is the cheapest model's (quality, share of calls to the dearest, share of
    calls to the best) when it alone is called: (q, 0, 0), or 1 where it is that model too.
    A share that does not exist is None: no gap to recover, or a quality never reached.
    """
    cheapest_quality = cheapest[0]
    finite = np.isfinite(quality)
    to_dearest = np.vstack([np.column_stack([dearest_share[finite], quality[finite]]),
                            [[cheapest[1], cheapest_quality]]])
    to_best = np.vstack([np.column_stack([best_share[finite], quality[finite]]),
                         [[cheapest[2], cheapest_quality]]])
    shares: dict[str, float | None] = {}
    gap = best_quality - cheapest_quality
    for key, fraction in GAP_SHARES.items():
        shares[key] = (least_share_reaching(to_dearest, cheapest_quality + fraction * gap)
                       if gap > 0 else None)
    shares["best_share_at_95"] = least_share_reaching(to_best, QUALITY_SHARE * best_quality)
    return shares


def routing_metrics(
    router: FloatArray,
    cheapest: tuple[float, float],
    best: tuple[float, float],
    hull: FloatArray,
    oracle_frontier: FloatArray,
    shares: dict[str, float | None] | None = None,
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
    ``shares`` holds the call shares of :func:`call_share_metrics` (None where not given).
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
        cpt_50=(shares or {}).get("cpt_50"),
        cpt_80=(shares or {}).get("cpt_80"),
        best_share_at_95=(shares or {}).get("best_share_at_95"),
    )

