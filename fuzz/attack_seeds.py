#!/usr/bin/env python3
"""Writes the seed inputs of fuzz_attack into fuzz/corpus/attack/.

Each seed spells out, field by field, one attack the target must be able to
reach; the fields are those fuzz_attack.cpp reads from the front of its
input (a missing byte reads 0). Run it again after changing that order.

    python3 fuzz/attack_seeds.py
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "attack")


def u8(v):
    return struct.pack("<B", v & 0xFF)


def u16(v):
    return struct.pack("<H", v & 0xFFFF)


def u32(v):
    return struct.pack("<I", v & 0xFFFFFFFF)


def u64(v):
    return struct.pack("<Q", v & 0xFFFFFFFFFFFFFFFF)


# Kinds and their creation fields.
def static_buddy(area_bytes, smallest_shift, offset=0):
    return u8(0) + u16(offset) + u16((area_bytes - 512) // 8) + u8(smallest_shift - 4)


def extendable(area_bytes, smallest_shift, region_max, flags, offset=0):
    return (u8(1) + u16(offset) + u16((area_bytes - 512) // 8) + u8(smallest_shift - 4) + u8(region_max - 1)
            + u8(flags))


def manager(area_bytes, granule_shift, client_shift, clients, offset=0):
    out = (u8(2) + u16(offset) + u16((area_bytes - 4096) // 16) + u8(granule_shift - 10) + u8(client_shift - 4)
           + u8(0) + u8(len(clients) - 1))
    # 0: kesp_create_client; 1: with default options; (3, flags): with
    # these expansion flags.
    for how in clients:
        out += u8(how[0]) + u8(how[1]) if isinstance(how, tuple) else u8(how)
    return out


# A request of exactly `n` bytes (1 to 65536).
def request(n):
    return u8(3) + u16(n - 1)


def allocations(requests, clients=None):
    out = u8(len(requests))
    for i, n in enumerate(requests):
        if clients is not None:
            out += u8(clients[i])
        out += request(n)
    return out


# Overflow past live block `index` (in address order): from its block's end
# when whole, else from the end of the bytes asked for.
# `content` is the bytes written, or (length, fill) for the original bytes
# (fill 1) or a constant byte.
def overflow_past(index, content, whole=True, patches=()):
    return u8(index) + u8(1 if whole else 0) + overflow_bytes(content) + patch_list(patches)


def overflow_bytes(content):
    if isinstance(content, tuple):
        return u16(content[0]) + u8(content[1])
    return u16(len(content)) + u8(0) + content


# From `back` bytes before the first block of the allocator's own memory.
def overflow_before(back, content, patches=()):
    return u8(0xFF) + u8(back) + overflow_bytes(content) + patch_list(patches)


# Forged words: (word index, kind, payload) with kind 0 = area + delta,
# 1 = live block + delta, 2 = original word + delta, 3 = raw.
def patch_list(patches):
    out = u8(len(patches))
    for at, kind, payload in patches:
        out += u16(at) + u8(kind)
        if kind == 0:
            out += u32(payload)
        elif kind == 1:
            out += u8(payload[0]) + u16(payload[1])
        elif kind == 2:
            out += u32(payload)
        else:
            out += u64(payload)
    return out


# Calls after the overflow.
def alloc(n):
    return u8(0) + request(n)


# What cb_alloc answers when an allocation grows the extendable buddy: a
# region at the high end of a free slot.
def region_high(slot=1):
    return u8(slot * 2 + 1)


def free(index):
    return u8(2) + u8(index) + u8(0)


def check():
    return u8(7)


def walk():
    return u8(8)


def kesp_alloc(client, n):
    return u8(0) + u8(client) + request(n)


def kesp_free(index):
    return u8(2) + u8(index)


def kesp_check_context():
    return u8(6) + u8(0) + u8(0)


SEEDS = {
    # Nothing overflows: a plain model check, every checker must pass.
    "no-overflow-static": static_buddy(8512, 4) + allocations([64, 100, 3000]) + overflow_past(0, b"")
    + alloc(64) + free(0) + check() + walk() + alloc(500) + check(),
    "no-overflow-manager": manager(65536, 10, 4, [0, 1, (3, 1 | 2 | 16)]) + allocations([64, 900, 20], [0, 1, 2])
    + overflow_past(0, b"") + kesp_alloc(0, 3000) + kesp_free(0) + kesp_check_context() + u8(7) + u8(1),
    # 16 bytes into the links of a free neighbour: the release of the block
    # merges with it and unlinks it through forged links.
    "free-neighbour-links-release": static_buddy(8512, 4) + allocations([64, 64]) + overflow_past(0, b"\x41" * 16)
    + free(0),
    # The same, but the neighbour's next link forged to point at the other
    # live block: the allocation that pops the neighbour writes a link into
    # it, and the one after hands it out again.
    "free-neighbour-links-alloc": static_buddy(8512, 4) + allocations([64, 64])
    + overflow_past(0, (16, 1), patches=[(0, 1, (1, 0))]) + alloc(64) + alloc(64),
    # 112 bytes past a client's last block, which ends where its granule
    # does: the next client's record and heap header, up to the heap's
    # operation table (word 4) and its region callback (word 13).
    "next-client-ops-table": manager(65536, 10, 4, [0, 0]) + allocations([256], [0])
    + overflow_past(0, (112, 1), whole=False, patches=[(4, 3, 0x4141414141414140)]) + kesp_alloc(1, 16),
    "next-client-region-callback": manager(65536, 10, 4, [0, 0]) + allocations([256], [0])
    + overflow_past(0, (112, 1), whole=False, patches=[(13, 3, 0x4141414141414140)]) + kesp_alloc(1, 2000),
    "next-client-record": manager(65536, 10, 4, [0, 0]) + allocations([256], [0])
    + overflow_past(0, b"\x42" * 240, whole=False) + kesp_alloc(1, 16),
    # 15 bytes before a static buddy's first block: the end of its block
    # map (its last 12 units), rewritten as used blocks of 128 bytes; the
    # release of the live block in the last unit then frees a block that
    # runs past the end of the area, and an allocation hands it out.
    "block-map-before-first": static_buddy(4672, 4) + allocations([16, 16]) + overflow_before(15, b"\x83" * 15)
    + free(1) + alloc(128) + alloc(128),
    # An extendable buddy: an overflow into the free blocks after a block of
    # its embedded region, then growth and give-back.
    "extendable-growth": extendable(4096, 4, 8, 1 | 16) + allocations([1024, 512])
    + overflow_past(0, b"\x00" * 8 + b"\x41" * 8) + alloc(512) + alloc(8000) + region_high() + free(0) + u8(11) + u8(1),
}


def main():
    os.makedirs(OUT, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
