"""How Python arguments become native values, accepted and refused."""

import ctypes
import pathlib

import numpy as np
import pytest

import solvane_core_ext as ext
from conftest import DIM, MODEL_IDS, center, checkpoint, checkpoint_dict, engine32, engine64


def strided(values: np.ndarray) -> np.ndarray:
    """A non-contiguous view holding the same values."""
    spread = np.zeros(values.shape[:-1] + (2 * values.shape[-1],), dtype=values.dtype)
    spread[..., ::2] = values
    view = spread[..., ::2]
    assert not view.flags.c_contiguous
    return view


def read_only(values: np.ndarray) -> np.ndarray:
    values = values.copy()
    values.flags.writeable = False
    return values


# A value that float32 cannot hold: converted to float32 it is exactly the
# center of cluster 1, so the distance shows which precision was used.
NEAR_CENTER_1 = [0.0, 1.0 + 1e-9, 0.0, 0.0]


@pytest.mark.parametrize(
    "embedding",
    [
        pytest.param(np.array(NEAR_CENTER_1, dtype=np.float32), id="float32"),
        pytest.param(np.array(NEAR_CENTER_1, dtype=np.float64), id="float64"),
        pytest.param(np.array([0, 1, 0, 0], dtype=np.int64), id="int64"),
        pytest.param(strided(np.array(NEAR_CENTER_1, dtype=np.float32)), id="strided"),
        pytest.param(strided(np.array(NEAR_CENTER_1, dtype=np.float64)), id="strided-float64"),
    ],
)
def test_route_converts_other_arrays_to_contiguous_float32(embedding):
    result = engine32().route(embedding)
    assert (result.cluster_id, result.cluster_distance) == (1, 0.0)


class ArraySubclass(np.ndarray):
    """An ndarray subclass: NumPy's layout, but not read in place."""


def unaligned(values: np.ndarray) -> np.ndarray:
    """The same values one byte off their element alignment."""
    raw = np.zeros(values.nbytes + 1, dtype=np.uint8)
    view = raw[1:].view(values.dtype).reshape(values.shape)
    view[...] = values
    assert not view.flags.aligned
    return view


# Matching float32 arrays are read in place; these take nanobind's general
# conversion instead. Both must give the same answer for the same values.
GENERAL_LAYOUTS = [
    pytest.param(lambda a: a.view(ArraySubclass), id="subclass"),
    pytest.param(unaligned, id="unaligned"),
    pytest.param(lambda a: a.astype(np.float64), id="float64"),
]


@pytest.mark.parametrize("layout", GENERAL_LAYOUTS)
def test_arrays_read_in_place_and_converted_route_alike(layout):
    engine = engine32()
    embedding = np.array([0.25, 0.75, 0.5, 0.0], dtype=np.float32)
    in_place, general = engine.route(embedding), engine.route(layout(embedding))
    assert (in_place.cluster_id, in_place.cluster_distance, in_place.selected_model,
            in_place.alternatives) == (general.cluster_id, general.cluster_distance,
                                       general.selected_model, general.alternatives)
    rows = np.stack([embedding, center(2)])
    assert [(r.cluster_id, r.cluster_distance) for r in engine.route_batch(rows)] == [
        (r.cluster_id, r.cluster_distance) for r in engine.route_batch(layout(rows))]
    in_place_arrays = engine.route_batch_arrays(rows, alternatives=2)
    general_arrays = engine.route_batch_arrays(layout(rows), alternatives=2)
    for name, values in in_place_arrays.items():
        np.testing.assert_array_equal(general_arrays[name], values)
    explained, explained_general = engine.explain(embedding), engine.explain(layout(embedding))
    assert (explained.cluster_distance, [e.model_id for e in explained.ranking]) == (
        explained_general.cluster_distance, [e.model_id for e in explained_general.ranking])


def test_arrays_read_in_place_are_read_at_every_call():
    engine = engine32()
    embedding = center(1).copy()
    assert engine.route(embedding).cluster_id == 1
    embedding[:] = center(2)
    assert engine.route(embedding).cluster_id == 2


def test_byte_swapped_arrays_are_refused_as_before():
    swapped = center(1).astype(">f4")
    assert_incompatible(lambda: engine32().route(swapped), "route")


def test_float64_engine_keeps_float64_values():
    result = engine64().route(np.array(NEAR_CENTER_1))
    assert result.cluster_id == 1
    assert result.cluster_distance == pytest.approx(1e-9, rel=1e-6)


def test_float64_engine_widens_float32_arrays():
    result = engine64().route(np.array(NEAR_CENTER_1, dtype=np.float32))
    assert (result.cluster_id, result.cluster_distance) == (1, 0.0)


@pytest.mark.parametrize(
    "rows",
    [
        pytest.param(np.asfortranarray(np.eye(2, DIM, 1)), id="fortran-float64"),
        pytest.param(strided(np.eye(2, DIM, 1, dtype=np.float32)), id="strided"),
        pytest.param(np.eye(2, DIM, 1, dtype=np.int32), id="int32"),
    ],
)
def test_route_batch_converts_other_arrays(rows):
    results = engine32().route_batch(rows)
    assert [(r.cluster_id, r.cluster_distance) for r in results] == [(1, 0.0), (2, 0.0)]


def assert_incompatible(call, name):
    with pytest.raises(TypeError) as excinfo:
        call()
    assert str(excinfo.value).startswith(f"{name}(): incompatible function arguments.")


@pytest.mark.parametrize(
    "embedding",
    [
        pytest.param([0.0, 1.0, 0.0, 0.0], id="list"),
        pytest.param(np.zeros((1, DIM), dtype=np.float32), id="2d"),
        pytest.param(np.float32(1.0), id="scalar"),
        pytest.param(None, id="None"),
        pytest.param(read_only(center(1)), id="read-only"),
        pytest.param(read_only(center(1, np.float64)), id="read-only-float64"),
        pytest.param(np.zeros(DIM, dtype=np.complex64), id="complex"),
        pytest.param(b"\0" * 16, id="bytes"),
    ],
)
def test_route_refuses_embedding(embedding):
    assert_incompatible(lambda: engine32().route(embedding), "route")


@pytest.mark.parametrize(
    "embeddings",
    [
        pytest.param(center(1), id="1d"),
        pytest.param(np.zeros((1, 1, DIM), dtype=np.float32), id="3d"),
        pytest.param([[0.0, 1.0, 0.0, 0.0]], id="nested-list"),
        pytest.param(read_only(np.eye(2, DIM, dtype=np.float32)), id="read-only"),
    ],
)
def test_route_batch_refuses_embeddings(embeddings):
    assert_incompatible(lambda: engine32().route_batch(embeddings), "route_batch")


@pytest.mark.parametrize(
    "given, same_as",
    [
        pytest.param(1, 1.0, id="int"),
        pytest.param(True, 1.0, id="bool"),
        pytest.param(np.float64(0.25), 0.25, id="numpy-float64"),
        pytest.param(np.int32(0), 0.0, id="numpy-int32"),
    ],
)
def test_cost_bias_accepts_numbers(given, same_as):
    engine = engine32()
    got = engine.route(center(0), cost_bias=given)
    want = engine.route(center(0), cost_bias=same_as)
    assert [got.selected_model, *got.alternatives] == [want.selected_model, *want.alternatives]


@pytest.mark.parametrize("cost_bias", ["0.5", None], ids=["str", "None"])
def test_cost_bias_refuses_non_numbers(cost_bias):
    assert_incompatible(lambda: engine32().route(center(0), cost_bias=cost_bias), "route")


@pytest.mark.parametrize(
    "models",
    [
        pytest.param([MODEL_IDS[2]], id="list"),
        pytest.param((MODEL_IDS[2],), id="tuple"),
        pytest.param([MODEL_IDS[2], "no/such-model"], id="with-unknown-id"),
    ],
)
def test_models_accepts_sequences_of_str(models):
    result = engine32().route(center(0), models=models)
    assert (result.selected_model, result.alternatives) == (MODEL_IDS[2], [])


@pytest.mark.parametrize(
    "models",
    [
        pytest.param(MODEL_IDS[2], id="str"),
        pytest.param(MODEL_IDS[2].encode(), id="bytes"),
        pytest.param([MODEL_IDS[2].encode()], id="list-of-bytes"),
        pytest.param(None, id="None"),
        pytest.param((m for m in [MODEL_IDS[2]]), id="generator"),
        pytest.param({MODEL_IDS[2]: 1}, id="dict"),
    ],
)
def test_models_refuses_other_values(models):
    assert_incompatible(lambda: engine32().route(center(0), models=models), "route")


@pytest.mark.parametrize(
    "call, name",
    [
        pytest.param(
            lambda p: ext.load_checkpoint(pathlib.Path(p)), "load_checkpoint", id="load-Path"
        ),
        pytest.param(lambda p: ext.load_checkpoint(p.encode()), "load_checkpoint", id="load-bytes"),
        pytest.param(
            lambda p: ext.SolvaneCheckpoint.from_json_file(pathlib.Path(p)),
            "from_json_file",
            id="from_json_file-Path",
        ),
        pytest.param(
            lambda p: ext.SolvaneCheckpoint.from_msgpack_file(p.encode()),
            "from_msgpack_file",
            id="from_msgpack_file-bytes",
        ),
        pytest.param(
            lambda p: checkpoint().to_json_file(pathlib.Path(p)), "to_json_file", id="to_json_file"
        ),
        pytest.param(
            lambda p: checkpoint().to_msgpack_file(pathlib.Path(p)),
            "to_msgpack_file",
            id="to_msgpack_file",
        ),
        pytest.param(
            lambda p: ext.SolvaneCheckpoint.from_json_string(pathlib.Path(p).read_bytes()),
            "from_json_string",
            id="from_json_string-bytes",
        ),
    ],
)
def test_string_parameters_take_str_only(tmp_path, call, name):
    path = str(tmp_path / "ckpt.json")
    checkpoint().to_json_file(path)
    assert_incompatible(lambda: call(path), name)


class Bytes(bytes):
    pass


def test_from_msgpack_bytes_takes_bytes_and_subclasses():
    packed = checkpoint().to_msgpack_bytes()
    assert type(packed) is bytes
    for data in (packed, Bytes(packed)):
        assert ext.SolvaneCheckpoint.from_msgpack_bytes(data).models[2].model_id == MODEL_IDS[2]
        assert ext.SolvaneCheckpoint.from_msgpack_bytes(data=data).n_clusters == 3


@pytest.mark.parametrize(
    "convert",
    [bytearray, memoryview, lambda b: b.decode("latin-1"), lambda b: None],
    ids=["bytearray", "memoryview", "str", "None"],
)
def test_from_msgpack_bytes_refuses_other_buffers(convert):
    data = convert(checkpoint().to_msgpack_bytes())
    assert_incompatible(
        lambda: ext.SolvaneCheckpoint.from_msgpack_bytes(data), "from_msgpack_bytes"
    )


@pytest.mark.parametrize(
    "argument",
    [
        pytest.param(None, id="None"),
        pytest.param(checkpoint_dict(), id="dict"),
        pytest.param(lambda: checkpoint().models[0], id="model-view"),
    ],
)
def test_from_checkpoint_takes_checkpoints_only(argument):
    value = argument() if callable(argument) else argument
    assert_incompatible(lambda: ext.Solvane32.from_checkpoint(value), "from_checkpoint")


def test_keyword_arguments(tmp_path):
    path = str(tmp_path / "ckpt.json")
    checkpoint().to_json_file(path=path)
    engine = engine32()
    result = engine.route(embedding=center(2), cost_bias=0.0, models=MODEL_IDS[:2])
    batch = engine.route_batch(embeddings=center(2)[None, :], cost_bias=0.0, models=MODEL_IDS[:2])
    assert (result.cluster_id, result.selected_model) == (2, MODEL_IDS[0])
    assert [(r.cluster_id, r.selected_model) for r in batch] == [(2, MODEL_IDS[0])]
    assert ext.Solvane32.from_checkpoint(checkpoint=checkpoint()).n_clusters == 3
    assert ext.load_checkpoint(path=path).n_clusters == 3


# A bare DLPack tensor whose device is chosen by the test: the only way to
# offer the module an array outside host memory on a machine without one.
class DLDevice(ctypes.Structure):
    _fields_ = [("device_type", ctypes.c_int32), ("device_id", ctypes.c_int32)]


class DLDataType(ctypes.Structure):
    _fields_ = [("code", ctypes.c_uint8), ("bits", ctypes.c_uint8), ("lanes", ctypes.c_uint16)]


class DLTensor(ctypes.Structure):
    _fields_ = [
        ("data", ctypes.c_void_p),
        ("device", DLDevice),
        ("ndim", ctypes.c_int32),
        ("dtype", DLDataType),
        ("shape", ctypes.POINTER(ctypes.c_int64)),
        ("strides", ctypes.POINTER(ctypes.c_int64)),
        ("byte_offset", ctypes.c_uint64),
    ]


class DLManagedTensor(ctypes.Structure):
    _fields_ = [
        ("dl_tensor", DLTensor),
        ("manager_ctx", ctypes.c_void_p),
        ("deleter", ctypes.c_void_p),
    ]


DL_CPU, DL_CUDA, DL_FLOAT = 1, 2, 2
CAPSULE_NAME = b"dltensor"
make_capsule = ctypes.pythonapi.PyCapsule_New
make_capsule.restype = ctypes.py_object
make_capsule.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]


class DeviceArray:
    """Owns the memory that a DLPack capsule describes, for as long as the test runs."""

    def __init__(self, values: np.ndarray, device_type: int):
        self.values = np.ascontiguousarray(values)
        self.shape = (ctypes.c_int64 * self.values.ndim)(*self.values.shape)
        self.managed = DLManagedTensor()
        tensor = self.managed.dl_tensor
        tensor.data = self.values.ctypes.data
        tensor.device = DLDevice(device_type, 0)
        tensor.ndim = self.values.ndim
        tensor.dtype = DLDataType(DL_FLOAT, 8 * self.values.itemsize, 1)
        tensor.shape = self.shape
        self.capsule = make_capsule(ctypes.addressof(self.managed), CAPSULE_NAME, None)


@pytest.mark.parametrize(
    "cluster_of, values, name",
    [
        pytest.param(lambda e, a: e.route(a).cluster_id, center(1), "embedding", id="route"),
        pytest.param(
            lambda e, a: e.route_batch(a)[0].cluster_id,
            center(1)[None, :],
            "embeddings",
            id="route_batch",
        ),
    ],
)
def test_arrays_outside_host_memory_are_refused(cluster_of, values, name):
    engine = engine32()
    # The same description on the host is routed, so only the device differs.
    on_host = DeviceArray(values, DL_CPU)
    assert cluster_of(engine, on_host.capsule) == 1

    on_device = DeviceArray(values, DL_CUDA)
    with pytest.raises(TypeError) as excinfo:
        cluster_of(engine, on_device.capsule)
    assert str(excinfo.value) == f"{name} must be an array in host (CPU) memory"
