"""The routing gateway behind ``solvane serve``: an OpenAI-compatible chat endpoint that picks
the model per request with a checkpoint's engine and forwards the call to that model's upstream.

Needs the serve extra (Starlette, uvicorn, aiohttp, orjson, prometheus-client, PyYAML); nothing
here is imported by ``import solvane``.
"""
