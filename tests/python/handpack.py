"""A small MessagePack packer written from the checkpoint format page's encoding table.

Tests use it to make MessagePack checkpoints without any of the project's writers.
"""

import struct

# Integer forms in the order of preference: (type byte, struct format, largest or smallest value).
UNSIGNED = ((0xCC, ">B", 0xFF), (0xCD, ">H", 0xFFFF), (0xCE, ">I", 2**32 - 1))
SIGNED = ((0xD0, ">b", -(2**7)), (0xD1, ">h", -(2**15)), (0xD2, ">i", -(2**31)))

def pack(value) -> bytes:
    """MessagePack in the shortest form, as the format page's encoding table describes."""
    if isinstance(value, bool):
        return b"\xc3" if value else b"\xc2"
    if isinstance(value, float):
        # Every float field of a checkpoint is float 32, whole numbers included.
        return b"\xca" + struct.pack(">f", value)
    if isinstance(value, int):
        if 0 <= value <= 0x7F or -32 <= value < 0:
            return struct.pack(">b" if value < 0 else ">B", value)
        if value >= 0:
            for code, fmt, limit in UNSIGNED:
                if value <= limit:
                    return bytes([code]) + struct.pack(fmt, value)
        for code, fmt, limit in SIGNED:
            if value >= limit:
                return bytes([code]) + struct.pack(fmt, value)
        raise ValueError(value)
    if isinstance(value, str):
        data = value.encode()
        return header(len(data), 0xA0, 31, (0xD9, 0xDA, 0xDB)) + data
    if isinstance(value, bytes):
        return header(len(value), None, -1, (0xC4, 0xC5, 0xC6)) + value
    if isinstance(value, list):
        return header(len(value), 0x90, 15, (None, 0xDC, 0xDD)) + b"".join(map(pack, value))
    if isinstance(value, dict):
        return header(len(value), 0x80, 15, (None, 0xDE, 0xDF)) + b"".join(
            pack(k) + pack(v) for k, v in value.items()
        )
    raise TypeError(type(value))


def header(length, fix, fix_limit, codes) -> bytes:
    if length <= fix_limit:
        return bytes([fix | length])
    for code, fmt, limit in zip(codes, (">B", ">H", ">I"), (0xFF, 0xFFFF, 2**32 - 1)):
        if code is not None and length <= limit:
            return bytes([code]) + struct.pack(fmt, length)
    raise ValueError(length)


def pack_raw_floats(value) -> bytes:
    """pack(), except that a bytes value starting with 0xcb is an already encoded float 64."""
    if isinstance(value, bytes) and value[:1] == b"\xcb":
        return value
    if isinstance(value, dict):
        return header(len(value), 0x80, 15, (None, 0xDE, 0xDF)) + b"".join(
            pack(k) + pack_raw_floats(v) for k, v in value.items()
        )
    if isinstance(value, list):
        return header(len(value), 0x90, 15, (None, 0xDC, 0xDD)) + b"".join(
            map(pack_raw_floats, value)
        )
    return pack(value)
