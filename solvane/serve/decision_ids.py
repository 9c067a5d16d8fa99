"""Decision ids that any worker can check and read without asking the one that made them.

Feedback for a decision may reach another worker than the one that routed it (the workers
share a port), or another instance behind the same load balancer. So an id is not looked up
in a table: it carries what feedback needs to know about its decision (which checkpoint, by
the first bytes of its sha256, which cluster and which model), with 96 random bits that make
it unguessable and an HMAC tag, under the gateway's key, that makes it unforgeable. A worker
needs no memory of the ids it issued, and an id it cannot verify (mistyped, made up, or
issued under another key) is an unknown one.

The key is made when the gateway starts and shared by its workers; set ``feedback.id_key``
(from the environment) to keep ids valid across restarts and instances.
"""

from __future__ import annotations

import dataclasses
import hashlib
import hmac
import secrets
import struct

# random 12 bytes | checkpoint 4 | model index 2 | cluster 4, then the tag.
_BODY = struct.Struct(">12s4sHI")
_TAG_BYTES = 10
ID_LENGTH = 2 * (_BODY.size + _TAG_BYTES)


@dataclasses.dataclass(frozen=True)
class IssuedDecision:
    """What a verified id says about its decision."""

    checkpoint_prefix: str  # the first 8 hex digits of the deciding checkpoint's sha256
    model_index: int
    cluster_id: int


def new_key() -> str:
    return secrets.token_hex(32)


class DecisionIds:
    def __init__(self, key: str):
        self._key = hashlib.sha256(key.encode()).digest()

    def issue(self, checkpoint_sha256: str, model_index: int, cluster_id: int) -> str:
        body = _BODY.pack(secrets.token_bytes(12), bytes.fromhex(checkpoint_sha256[:8]),
                          model_index, cluster_id)
        return (body + self._tag(body)).hex()

    def read(self, decision_id: str) -> IssuedDecision | None:
        """The decision behind ``decision_id``, or None if this gateway did not issue it."""
        if len(decision_id) != ID_LENGTH:
            return None
        try:
            raw = bytes.fromhex(decision_id)
        except ValueError:
            return None
        body, tag = raw[:_BODY.size], raw[_BODY.size:]
        if not hmac.compare_digest(tag, self._tag(body)):
            return None
        _, prefix, model_index, cluster_id = _BODY.unpack(body)
        return IssuedDecision(prefix.hex(), model_index, cluster_id)

    def _tag(self, body: bytes) -> bytes:
        return hmac.new(self._key, body, hashlib.sha256).digest()[:_TAG_BYTES]


def sha256_prefix(sha256: str) -> str:
    return sha256[:8]
