"""``solvane serve``: the OpenAI-compatible routing gateway for a checkpoint."""

from __future__ import annotations

import argparse
from typing import Any

SERVE_EXTRA_HINT = 'install the serve extra: pip install "solvane-core[serve]"'


def register(subparsers: Any) -> None:
    parser = subparsers.add_parser(
        "serve",
        help="serve a checkpoint as an OpenAI-compatible gateway that routes each request",
        description="Answers POST /v1/chat/completions like an OpenAI endpoint: a request for "
        "the alias (see the config) is embedded, routed by the checkpoint and forwarded to "
        "the chosen model's upstream, with fallbacks down the ranking; POST /v1/route gives "
        "the decision only. SIGHUP reloads the checkpoint. Needs the serve extra.",
    )
    parser.add_argument("checkpoint", help="checkpoint file (.json, .msgpack or .bin)")
    parser.add_argument("--config", required=True, metavar="GATEWAY_YAML",
                        help="the gateway's YAML file: router, upstreams, auth, limits, "
                        "embedding, logging; ${NAME} values are read from the environment")
    parser.add_argument("--host", default="127.0.0.1",
                        help="address to listen on (default 127.0.0.1)")
    parser.add_argument("--port", type=int, default=8000, help="port (default 8000)")
    parser.add_argument("--workers", type=int, default=1, metavar="N",
                        help="worker processes sharing the port, each with its own engine and "
                        "embedder (default 1)")
    parser.add_argument("--watch", action="store_true",
                        help="also reload when the checkpoint file changes")
    parser.add_argument("--insecure", action="store_true",
                        help="listen on a non-loopback address without client keys")
    parser.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    from solvane.checks import check_at_least
    from solvane.errors import InputError

    try:
        from solvane.serve.config import ConfigError, read_config
        from solvane.serve.decide import LoadRefused, check_checkpoint, distance_policy
        from solvane.serve.line_files import check_writable
        from solvane.serve.server import ServeSettings, is_loopback, serve
    except ModuleNotFoundError as error:
        raise InputError(f"{error.name} is not installed: {SERVE_EXTRA_HINT}",
                         source="serve") from None
    check_at_least(1, ("--workers", args.workers))
    if not 0 <= args.port <= 65535:
        raise InputError(f"must be a port number, got {args.port}", source="--port")
    try:
        config = read_config(args.config)
    except ConfigError as error:
        raise InputError(str(error)) from None
    if not is_loopback(args.host) and not config.auth.api_keys and not args.insecure:
        raise InputError(f"{args.host} is not a loopback address and the config sets no "
                         "auth.api_keys: anyone who reaches it could spend your upstream keys; "
                         "set client keys, or pass --insecure", source="--host")
    # Checked once here, before any worker starts, so a wrong file is one line, not N.
    for key, path in (("logging.decisions", config.logging.decisions),
                      ("feedback.path", config.feedback.path)):
        if path is not None:
            try:
                check_writable(path)
            except OSError as error:
                raise InputError(f"{config.source}: {key}: cannot write in "
                                 f"{error.filename}: {error.strerror}") from None
    try:
        sectioned, _, _ = check_checkpoint(args.checkpoint, config.upstreams)
        distance_policy(args.checkpoint, sectioned, config.router.out_of_distribution,
                        config.upstreams)
    except LoadRefused as error:
        raise InputError(str(error)) from None
    return serve(ServeSettings(checkpoint=args.checkpoint, config=args.config, host=args.host,
                               port=args.port, workers=args.workers, watch=args.watch))
