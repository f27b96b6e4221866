"""A small MessagePack writer for test documents, able to spell the forms a real writer would
not choose: float 32, bin keys, repeated keys, raw bytes for headers that lie."""

from __future__ import annotations

import struct
from typing import Any


class Raw(bytes):
    """Bytes written as they are."""


class Bin(bytes):
    """A bin (as opposed to a str)."""


class F32(float):
    """A float written as float 32; every other float is written as float 64."""


class Map(list):  # type: ignore[type-arg]
    """Map entries as (key, value) pairs, so that keys may repeat or be of any kind."""


NAN32 = Raw(b"\xca\x7f\xc0\x00\x00")
SIGNALLING_NAN32 = Raw(b"\xca\x7f\x80\x00\x01")
INF32 = Raw(b"\xca\x7f\x80\x00\x00")
NEG_INF32 = Raw(b"\xca\xff\x80\x00\x00")


def _sized(value: int, forms: list[tuple[int, bytes, str]]) -> bytes:
    for limit, marker, fmt in forms:
        if value < limit:
            return marker + struct.pack(fmt, value)
    raise ValueError(value)


def pack(value: Any) -> bytes:
    if isinstance(value, Raw):
        return bytes(value)
    if value is None:
        return b"\xc0"
    if isinstance(value, bool):
        return b"\xc3" if value else b"\xc2"
    if isinstance(value, int):
        if -32 <= value < 128:
            return struct.pack(">b", value)
        if value >= 0:
            return _sized(
                value, [(2**8, b"\xcc", ">B"), (2**16, b"\xcd", ">H"), (2**32, b"\xce", ">I"), (2**64, b"\xcf", ">Q")]
            )
        for bits, marker, fmt in [(8, b"\xd0", ">b"), (16, b"\xd1", ">h"), (32, b"\xd2", ">i"), (64, b"\xd3", ">q")]:
            if value >= -(2 ** (bits - 1)):
                return marker + struct.pack(fmt, value)
        raise ValueError(value)
    if isinstance(value, F32):
        return b"\xca" + struct.pack(">f", value)
    if isinstance(value, float):
        return b"\xcb" + struct.pack(">d", value)
    if isinstance(value, Bin):
        return _sized(len(value), [(2**8, b"\xc4", ">B"), (2**16, b"\xc5", ">H"), (2**32, b"\xc6", ">I")]) + bytes(
            value
        )
    if isinstance(value, str):
        data = value.encode()
        header = (
            bytes([0xA0 + len(data)])
            if len(data) < 32
            else _sized(len(data), [(2**8, b"\xd9", ">B"), (2**16, b"\xda", ">H"), (2**32, b"\xdb", ">I")])
        )
        return header + data
    if isinstance(value, (Map, dict)):
        entries = list(value) if isinstance(value, Map) else list(value.items())
        header = (
            bytes([0x80 + len(entries)])
            if len(entries) < 16
            else _sized(len(entries), [(2**16, b"\xde", ">H"), (2**32, b"\xdf", ">I")])
        )
        return header + b"".join(pack(k) + pack(v) for k, v in entries)
    if isinstance(value, list):
        header = (
            bytes([0x90 + len(value)])
            if len(value) < 16
            else _sized(len(value), [(2**16, b"\xdc", ">H"), (2**32, b"\xdd", ">I")])
        )
        return header + b"".join(pack(v) for v in value)
    raise TypeError(f"cannot pack {value!r}")


def centre_bin(rows: list[list[float]], dtype: str = "float32") -> Bin:
    fmt = "<d" if dtype == "float64" else "<f"
    return Bin(b"".join(struct.pack(fmt, v) for row in rows for v in row))


def msgpack_document(document: dict[str, Any]) -> dict[str, Any]:
    """The MessagePack form of a JSON checkpoint document, laid out as the writer does: floats
    as float 32, the centres as rows, cols and a little-endian bin."""
    dtype = document["embedding"].get("dtype", "float32")
    centres = document["cluster_centers"]

    def floats(section: dict[str, Any]) -> dict[str, Any]:
        return {k: F32(v) if isinstance(v, float) else v for k, v in section.items()}

    result = {
        "version": document.get("version", "2.0"),
        "embedding": dict(document["embedding"]),
        "clustering": dict(document["clustering"]),
        "routing": floats(document["routing"]),
        "models": [
            {
                "model_id": m["model_id"],
                "cost_per_1m_input_tokens": F32(m["cost_per_1m_input_tokens"]),
                "cost_per_1m_output_tokens": F32(m["cost_per_1m_output_tokens"]),
                "error_rates": [F32(v) for v in m["error_rates"]],
            }
            for m in document["models"]
        ],
        "cluster_centers": {"rows": len(centres), "cols": len(centres[0]), "data": centre_bin(centres, dtype)},
    }
    if document.get("metrics") is not None:
        result["metrics"] = floats(document["metrics"])
    return result
