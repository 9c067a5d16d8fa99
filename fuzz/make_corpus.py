#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets and their dictionary.

Seeds are small checkpoints in both formats, valid ones and ones that stop
at a late check, so the fuzzer starts deep inside the readers. The output is
deterministic; run it again after changing a seed:

    python3 fuzz/make_corpus.py
"""

import json
import pathlib
import shutil
import struct

HERE = pathlib.Path(__file__).resolve().parent


# ---- A minimal MessagePack encoder (standard library only) -----------------


class F32(float):
    """A number written as float 32, as the checkpoint writer does."""


class F64(float):
    """A number written as float 64, which the reader also accepts."""


class Raw(bytes):
    """Bytes copied into the output as they are (a hand-made encoding)."""


def pack(value):
    if isinstance(value, Raw):
        return bytes(value)
    if value is None:
        return b"\xc0"
    if value is True:
        return b"\xc3"
    if value is False:
        return b"\xc2"
    if isinstance(value, F64):
        return b"\xcb" + struct.pack(">d", value)
    if isinstance(value, float):
        return b"\xca" + struct.pack(">f", value)
    if isinstance(value, int):
        return pack_int(value)
    if isinstance(value, str):
        data = value.encode()
        return header(len(data), 0xA0, 31, b"\xd9", b"\xda", b"\xdb") + data
    if isinstance(value, bytes):
        return header(len(value), None, 0, b"\xc4", b"\xc5", b"\xc6") + value
    if isinstance(value, list):
        return header(len(value), 0x90, 15, None, b"\xdc", b"\xdd") + b"".join(map(pack, value))
    if isinstance(value, dict):
        body = b"".join(pack(k) + pack(v) for k, v in value.items())
        return header(len(value), 0x80, 15, None, b"\xde", b"\xdf") + body
    raise TypeError(type(value))


def header(n, fix, fix_max, b8, b16, b32):
    if fix is not None and n <= fix_max:
        return bytes([fix | n])
    if b8 is not None and n < 1 << 8:
        return b8 + struct.pack(">B", n)
    if n < 1 << 16:
        return b16 + struct.pack(">H", n)
    return b32 + struct.pack(">I", n)


def pack_int(n):
    if 0 <= n < 128:
        return bytes([n])
    if -32 <= n < 0:
        return struct.pack(">b", n)
    for code, fmt in ((b"\xd0", ">b"), (b"\xd1", ">h"), (b"\xd2", ">i"), (b"\xd3", ">q")):
        try:
            return code + struct.pack(fmt, n)
        except struct.error:
            continue
    raise ValueError(n)


# ---- Checkpoints -----------------------------------------------------------


def checkpoint(dtype="float32", centers=((0.5, -0.25), (0.0, 0.75)), n_models=2, metrics=True):
    n = len(centers)
    models = [
        {
            "model_id": ["openai/gpt-4", "example/small-model", "solo", "a/b/c"][k % 4],
            "cost_per_1m_input_tokens": [10.0, 0.5, 0.0, 3.0][k % 4],
            "cost_per_1m_output_tokens": [30.0, 1.5, 0.0, 1.0][k % 4],
            "error_rates": [((k + 1) * 0.125 + c * 0.25) % 1.0 for c in range(n)],
        }
        for k in range(n_models)
    ]
    doc = {
        "version": "2.0",
        "embedding": {"model": "example/embedder", "dtype": dtype, "trust_remote_code": False},
        "clustering": {
            "n_clusters": n,
            "random_state": 42,
            "max_iter": 300,
            "n_init": 10,
            "algorithm": "lloyd",
            "normalization": "l2",
        },
        "routing": {"cost_bias_min": 0.0, "cost_bias_max": 1.0},
        "models": models,
        "cluster_centers": [list(row) for row in centers],
    }
    if metrics:
        doc["metrics"] = {
            "n_samples": 1000,
            "cluster_sizes": [500 + i for i in range(n)],
            "silhouette_score": 0.25,
            "inertia": 12.5,
        }
    return doc


def non_ascii_checkpoint():
    doc = checkpoint(n_models=3)
    doc["models"][0]["model_id"] = "κόσμος/中文模型"
    doc["models"][2]["model_id"] = "local\0model"
    doc["embedding"]["model"] = "嵌入/εμβέδωση"
    return doc


def json_seeds():
    base = checkpoint()
    minimal = checkpoint(metrics=False)
    for key in ("version", "routing"):
        minimal.pop(key)
    minimal["routing"] = {}
    del minimal["embedding"]["dtype"], minimal["embedding"]["trust_remote_code"]
    for key in ("random_state", "max_iter", "n_init", "algorithm", "normalization"):
        del minimal["clustering"][key]
    wide = checkpoint("float64", centers=[[float(i) * 0.1 - 1e-300, 1e300, -0.0] for i in range(3)],
                      n_models=4)
    wide["metrics"] = {"n_samples": None, "inertia": 7, "extra": [1, {"deep": [[]]}]}
    late_failure = checkpoint()
    late_failure["models"][1]["error_rates"][1] = 1.5
    shapes = checkpoint()
    shapes["cluster_centers"] = [[1, 2], [3]]
    text = non_ascii_checkpoint()
    nul_dtype = checkpoint()
    nul_dtype["embedding"]["dtype"] = "float32\u0000x"
    return {
        "example.json": json.dumps(base, indent=2, sort_keys=True),
        "minimal.json": json.dumps(minimal, separators=(",", ":")),
        # A byte-order mark, an ignored key, a repeated key and float64 centers.
        "float64.json": "\ufeff" + json.dumps(wide)[:-1] + ', "unknown": true, "version": "2.1"}',
        "bad_rate.json": json.dumps(late_failure),
        "ragged.json": json.dumps(shapes),
        # Text in other scripts and a NUL inside a string, both valid; a NUL
        # inside the dtype that validation quotes in its message.
        "text.json": json.dumps(text, ensure_ascii=False),
        "nul_dtype.json": json.dumps(nul_dtype),
        # A second byte-order mark: the parser's message quotes half of it.
        "two_marks.json": "\ufeff\ufeff" + json.dumps(base),
    }


def to_msgpack(doc):
    """The document in MessagePack form, the centers as one bin payload."""
    centers = doc["cluster_centers"]
    fmt = "<d" if doc["embedding"].get("dtype", "float32") == "float64" else "<f"
    payload = b"".join(struct.pack(fmt, v) for row in centers for v in row)
    out = {}
    for key, value in doc.items():
        if key == "cluster_centers":
            value = {"rows": len(centers), "cols": len(centers[0]), "data": payload}
        out[key] = to_msgpack_numbers(value)
    return out


def to_msgpack_numbers(value):
    if isinstance(value, float):
        return F32(value)
    if isinstance(value, list):
        return [to_msgpack_numbers(v) for v in value]
    if isinstance(value, dict):
        return {k: to_msgpack_numbers(v) for k, v in value.items()}
    return value


def msgpack_seeds():
    base = to_msgpack(checkpoint())
    wide = to_msgpack(checkpoint("float64", centers=[[0.5, -1.0, 2.0]] * 3, n_models=4))
    # Integers of every width, a float 64 price and a key sent as bin.
    wide["clustering"]["n_clusters"] = Raw(b"\xd1\x00\x03")
    wide["clustering"]["max_iter"] = Raw(b"\xce\x00\x00\x01\x2c")
    wide["models"][0]["cost_per_1m_input_tokens"] = F64(2.5)
    wide["routing"] = {b"cost_bias_max": F32(2.0)}
    minimal = to_msgpack(checkpoint(metrics=False))
    del minimal["version"]
    minimal["routing"] = {}
    odd = to_msgpack(checkpoint(dtype="float16", n_models=1))
    text = to_msgpack(non_ascii_checkpoint())
    # A model id sent as bin whose bytes are not UTF-8: refused while reading.
    not_text = to_msgpack(checkpoint())
    not_text["models"][1]["model_id"] = b"small-\xce\xff"
    return {
        "example.msgpack": pack(base),
        "float64.msgpack": pack(wide),
        # Bytes after the root map are ignored.
        "minimal.msgpack": pack(minimal) + b"\xc1trailing",
        "float16.msgpack": pack(odd),
        "text.msgpack": pack(text),
        "not_text.msgpack": pack(not_text),
    }


# ---- Dictionary ------------------------------------------------------------

KEYS = [
    "version", "embedding", "model", "dtype", "trust_remote_code", "clustering", "n_clusters",
    "random_state", "max_iter", "n_init", "algorithm", "normalization", "routing",
    "cost_bias_min", "cost_bias_max", "models", "model_id", "cost_per_1m_input_tokens",
    "cost_per_1m_output_tokens", "error_rates", "metrics", "n_samples", "cluster_sizes",
    "silhouette_score", "inertia", "cluster_centers", "rows", "cols", "data",
    "float32", "float64",
]


def dictionary():
    def escape(data):
        return "".join(chr(b) if 32 <= b < 127 and chr(b) not in '"\\' else f"\\x{b:02x}"
                       for b in data)

    lines = ["# Checkpoint keys as JSON strings and as MessagePack str, and a few tokens."]
    for key in KEYS:
        lines.append(f'"{escape(json.dumps(key).encode())}"')
        lines.append(f'"{escape(pack(key))}"')
    for token in (b"\xc4", b"\xc5", b"\xc6", b"\xca", b"\xcb", b"\xdc", b"\xde", b"\xdd", b"\xdf",
                  b"null", b"true", b"1e400", b"-0.0", b"[[", b"\xef\xbb\xbf",
                  b"\\u0000", b"\xce\xba", b"\xff"):
        lines.append(f'"{escape(token)}"')
    return "\n".join(lines) + "\n"


def prefilter_seeds():
    """Byte strings for the prefilter target (fuzz/prefilter.cpp reads them):
    dimension, center count, two bytes per center value (a magnitude class and
    a detail), copies of centers, then queries (center picks, a kind, values)."""
    import random

    def seed(rng, dim, n_centers, value_kinds, query_kind, n_queries=12):
        out = bytearray([dim - 1, n_centers - 1])
        for _ in range(dim * n_centers):
            out += bytes([rng.choice(value_kinds), rng.randrange(256)])
        out.append(3)  # copies
        out += bytes(rng.randrange(256) for _ in range(6))
        out.append(n_queries - 1)
        for _ in range(n_queries):
            out += bytes([rng.randrange(256), rng.randrange(256), query_kind])
            out += bytes(rng.randrange(256) for _ in range(2 * dim + 2))
        return bytes(out)

    rng = random.Random(12)
    return {
        "ties": seed(rng, 16, 32, [2, 7], 1),
        "copies": seed(rng, 9, 40, [1, 2, 7], 0),
        "one_step": seed(rng, 24, 20, [4, 7], 2),
        "domain_edges": seed(rng, 8, 17, [3, 5, 6, 7], 3),
        "hostile": seed(rng, 33, 12, [0, 2, 7], 5),
    }


def write(folder, files):
    path = HERE / "corpus" / folder
    shutil.rmtree(path, ignore_errors=True)
    path.mkdir(parents=True)
    for name, data in files.items():
        (path / name).write_bytes(data if isinstance(data, bytes) else data.encode())


def main():
    json_files = {name: text.encode() for name, text in json_seeds().items()}
    msgpack_files = msgpack_seeds()
    write("json_reader", json_files)
    write("msgpack_reader", msgpack_files)
    # The round-trip target reads its first byte as the format: even JSON, odd MessagePack.
    round_trip = {name: b"\x00" + data for name, data in json_files.items()}
    round_trip.update({name: b"\x01" + data for name, data in msgpack_files.items()})
    write("round_trip", round_trip)
    write("prefilter", prefilter_seeds())
    (HERE / "checkpoint.dict").write_text(dictionary())


if __name__ == "__main__":
    main()
