#!/usr/bin/env python3
"""Builds the agent's IP-prefix-to-AS table from the npm package @ip-location-db/asn.

Usage:
    cd /tmp && npm pack @ip-location-db/asn        # gives ip-location-db-asn-<version>.tgz
    python3 tools/build_asn_table.py /tmp/ip-location-db-asn-<version>.tgz data/asn_table.bin

The package (RouteViews, NRO and DB-IP ASN Lite data, CC BY 4.0) carries `asn-ipv4-num.csv`
and `asn-ipv6-num.csv`, rows of `first,last,asn,name` with inclusive ranges as decimal numbers.
The output is the table the agent embeds, little-endian throughout:

    "QFVASN01"  u32 name count
    name count x (u32 asn, u16 length <= 96, UTF-8 name)          ascending AS number
    u32 IPv4 count, IPv4 count x (u32 first, u32 last, u32 asn)   ascending, disjoint
    u32 IPv6 count, IPv6 count x (u128 first, u128 last, u32 asn) ascending, disjoint

Rules that make the output deterministic:
  * Overlapping ranges: on every address the most specific (smallest) covering range wins;
    between ranges of equal size, the one earlier in the file wins. A range partly hidden by
    another is split around it.
  * Neighbouring pieces with the same AS number are joined into one record.
  * Every AS number left in a record gets one name record: its name from the first row that
    names it (IPv4 file first), without surrounding white space, cut to at most 96 bytes on a
    UTF-8 character boundary; a number without a name is named "AS" followed by the number.

Only the Python standard library is used; the same package always gives the same bytes.
"""

import argparse
import csv
import hashlib
import heapq
import io
import json
import struct
import sys
import tarfile

MAGIC = b"QFVASN01"
MAX_NAME_BYTES = 96
MAX_V4_RECORDS = 1_000_000
MAX_V6_RECORDS = 400_000
V4_FILE = "package/asn-ipv4-num.csv"
V6_FILE = "package/asn-ipv6-num.csv"


def read_rows(text, bits):
    """Yields (first, last, asn, name) from one CSV file, checking each field."""
    limit = (1 << bits) - 1
    for line_no, row in enumerate(csv.reader(io.StringIO(text, newline="")), 1):
        if len(row) != 4:
            sys.exit(f"line {line_no}: expected 4 fields, got {len(row)}")
        first, last, asn = int(row[0]), int(row[1]), int(row[2])
        if not 0 <= first <= last <= limit or not 0 <= asn <= 0xFFFFFFFF:
            sys.exit(f"line {line_no}: bad range or AS number: {row[:3]}")
        yield first, last, asn, row[3]


def resolve_overlaps(rows):
    """Returns disjoint (first, last, asn) pieces in ascending order.

    Sweeps the range boundaries; at each elementary segment the covering range with the
    smallest (size, row index) wins. Ranges that ended are dropped from the heap lazily.
    """
    events = sorted({r[0] for r in rows} | {r[1] + 1 for r in rows})
    by_start = sorted(range(len(rows)), key=lambda i: rows[i][0])
    heap, pieces, next_row = [], [], 0
    for seg_start, seg_end_excl in zip(events, events[1:]):
        while next_row < len(by_start) and rows[by_start[next_row]][0] <= seg_start:
            i = by_start[next_row]
            heapq.heappush(heap, (rows[i][1] - rows[i][0], i))
            next_row += 1
        while heap and rows[heap[0][1]][1] < seg_start:
            heapq.heappop(heap)
        if heap:
            pieces.append((seg_start, seg_end_excl - 1, rows[heap[0][1]][2]))
    return join_neighbours(pieces)


def join_neighbours(pieces):
    out = []
    for first, last, asn in pieces:
        if out and out[-1][2] == asn and out[-1][1] + 1 == first:
            out[-1] = (out[-1][0], last, asn)
        else:
            out.append((first, last, asn))
    return out


def cut_name(name):
    """Strips surrounding white space and cuts to MAX_NAME_BYTES on a character boundary."""
    data = name.strip().encode("utf-8")
    if len(data) > MAX_NAME_BYTES:
        data = data[:MAX_NAME_BYTES].decode("utf-8", errors="ignore").rstrip().encode("utf-8")
    return data


def build(v4_rows, v6_rows):
    v4 = resolve_overlaps(v4_rows)
    v6 = resolve_overlaps(v6_rows)
    if len(v4) > MAX_V4_RECORDS or len(v6) > MAX_V6_RECORDS:
        sys.exit(f"too many records: {len(v4)} IPv4, {len(v6)} IPv6")

    first_name = {}
    for _, _, asn, name in v4_rows + v6_rows:
        if asn not in first_name and name.strip():
            first_name[asn] = name
    used = sorted({r[2] for r in v4} | {r[2] for r in v6})

    out = bytearray(MAGIC)
    out += struct.pack("<I", len(used))
    for asn in used:
        name = cut_name(first_name.get(asn, "")) or f"AS{asn}".encode("ascii")
        out += struct.pack("<IH", asn, len(name)) + name
    out += struct.pack("<I", len(v4))
    for first, last, asn in v4:
        out += struct.pack("<III", first, last, asn)
    out += struct.pack("<I", len(v6))
    for first, last, asn in v6:
        out += first.to_bytes(16, "little") + last.to_bytes(16, "little") + struct.pack("<I", asn)
    return bytes(out), len(used), len(v4), len(v6)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("package", help="the .tgz made by `npm pack @ip-location-db/asn`")
    parser.add_argument("output", help="the table file to write, e.g. data/asn_table.bin")
    args = parser.parse_args()

    with open(args.package, "rb") as f:
        package_bytes = f.read()
    with tarfile.open(fileobj=io.BytesIO(package_bytes), mode="r:gz") as tar:
        def text(name):
            return tar.extractfile(name).read().decode("utf-8")
        meta = json.loads(text("package/package.json"))
        v4_rows = list(read_rows(text(V4_FILE), 32))
        v6_rows = list(read_rows(text(V6_FILE), 128))

    table, names, v4, v6 = build(v4_rows, v6_rows)
    with open(args.output, "wb") as f:
        f.write(table)
    print(f"source: {meta['name']} {meta['version']} (tarball sha256 {hashlib.sha256(package_bytes).hexdigest()})")
    print(f"rows read: {len(v4_rows)} IPv4, {len(v6_rows)} IPv6")
    print(f"table: {len(table)} bytes, {names} names, {v4} IPv4 records, {v6} IPv6 records")
    print(f"table sha256: {hashlib.sha256(table).hexdigest()}")


if __name__ == "__main__":
    main()
