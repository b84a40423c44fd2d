# FastCGI records as the benchmark clients send them: a record of `kind`
# for request `rid`, padded to 8 bytes, and name-value pairs with the long
# form of a length where it is needed.
import struct


def record(kind, content, rid=1):
    pad = (8 - len(content) % 8) % 8
    return struct.pack(">BBHHBB", 1, kind, rid, len(content), pad, 0) + content + b"\0" * pad


def pairs(variables):
    out = b""
    for name, value in variables:
        name, value = name.encode(), value.encode()
        out += bytes([len(name)]) + (bytes([len(value)]) if len(value) < 128 else struct.pack(">I", len(value) | 1 << 31))
        out += name + value
    return out
