"""Misuse that the stub must let mypy catch: each marked line is an error."""

import numpy as np

import solvane_core_ext as ext

checkpoint = ext.load_checkpoint("ckpt.json")
engine = ext.Solvane32.from_checkpoint(checkpoint)
engine.route([0.0, 1.0])  # error
engine.route(np.zeros(4, dtype=np.float32), cost_bias="0.5")  # error
ext.Solvane64.from_checkpoint("ckpt.json")  # error
ext.SolvaneCheckpoint.from_msgpack_bytes(bytearray())  # error
checkpoint.version = "3.0"  # error
name: int = engine.route(np.zeros(4, dtype=np.float32)).selected_model  # error
result32: ext.RouteResult32 = ext.Solvane64.from_checkpoint(checkpoint).route(np.zeros(4))  # error
explained: ext.RouteExplanation64 = engine.explain(np.zeros(4, dtype=np.float32))  # error
top: str = engine.explain(np.zeros(4, dtype=np.float32)).ranking[0].score  # error
