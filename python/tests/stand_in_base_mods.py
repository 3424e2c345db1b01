"""The stand-in's base modifications, computed without it.

The stand-in derives every read part's base-modification probabilities and
context from the read id, the sub tag and the called sequence by a fixed
rule (tools/stand_in/read_caller.h). This module repeats that rule, and from
it the MM, ML and MN fields that a client must write into the read's SAM
record, so that a test can check both ends of the path: what arrived in the
read, and what the SAM record says about it.

Run as a program on a SAM file, it checks every primary record of a read
with base modifications against the rule (reads not split, sub tag 0) and
prints how many it checked; it exits with 1 on the first mismatch.
Standard library only.
"""

import sys

MASK64 = (1 << 64) - 1
ALPHABET = "A C m h G T"
# Columns of C's two modifications in a row of the alphabet's six channels.
M_COLUMN, H_COLUMN = 2, 3
CONTEXTS = ["_:XG:_:_", "_:CXG:_:_", ""]
# The byte the client compares probabilities with for its SAM records: 5 %
# of 256 steps, rounded down.
SAM_THRESHOLD = 12


def fnv1a(text):
    value = 14695981039346656037
    for byte in text.encode():
        value = ((value ^ byte) * 1099511628211) & MASK64
    return value


def mix(x):
    x = (x + 0x9E3779B97F4A7C15) & MASK64
    x = ((x ^ (x >> 30)) * 0xBF58476D1CE4E5B9) & MASK64
    x = ((x ^ (x >> 27)) * 0x94D049BB133111EB) & MASK64
    return x ^ (x >> 31)


def part_seed(read_id, sub_tag):
    return mix(fnv1a(read_id) ^ ((sub_tag << 32) & MASK64))


def context_of(read_id, sub_tag):
    return CONTEXTS[(part_seed(read_id, sub_tag) >> 40) % len(CONTEXTS)]


def probabilities(read_id, sub_tag, sequence):
    """One row of six bytes per base."""
    seed = part_seed(read_id, sub_tag)
    rows = []
    for i, base in enumerate(sequence):
        row = [0] * 6
        if base == "C":
            h = mix((seed + i) & MASK64)
            row[M_COLUMN], row[H_COLUMN] = h & 0xFF, (h >> 8) & 0x3F
            row[1] = 255 - min(255, row[M_COLUMN] + row[H_COLUMN])
        else:
            row[ALPHABET.split().index(base)] = 255
        rows.append(row)
    return rows


def context_mask(context, sequence):
    """Positions that are the marked base of a motif hit of the context."""
    marked = set()
    if not context:
        return marked
    for base, field in zip("ACGT", context.split(":")):
        if field == "_":
            continue
        offset = field.index("X")
        motif = field.replace("X", base, 1)
        for start in range(len(sequence) - len(motif) + 1):
            if sequence.startswith(motif, start):
                marked.add(start + offset)
    return marked


def expected_fields(sequence, context, rows, threshold=SAM_THRESHOLD):
    """The MM, ML and MN fields of a read, as SAM text."""
    positions = [i for i, base in enumerate(sequence) if base == "C"]
    if context:
        listed = context_mask(context, sequence)
        mode = "?"
    else:
        listed = {i for i in positions if max(rows[i][M_COLUMN], rows[i][H_COLUMN]) >= threshold}
        mode = "."
    mm, ml = "MM:Z:", "ML:B:C"
    for name, column in (("m", M_COLUMN), ("h", H_COLUMN)):
        mm += "C+" + name + mode
        skipped = 0
        for i in positions:
            if i in listed:
                mm += ",%d" % skipped
                ml += ",%d" % rows[i][column]
                skipped = 0
            else:
                skipped += 1
        mm += ";"
    return mm, ml, "MN:i:%d" % len(sequence)


def reverse_complement(sequence):
    return sequence[::-1].translate(str.maketrans("ACGT", "TGCA"))


def record_fields(line):
    """(fields, {tag: 'TAG:TYPE:VALUE'}) of one SAM record line."""
    fields = line.rstrip("\n").split("\t")
    tags = {field[:2]: field for field in fields[11:]}
    return fields, tags


def check_record(line, read_id=None, sub_tag=0):
    """Checks one primary record against the rule; returns a mismatch text,
    or None. The read id defaults to the record's name."""
    fields, tags = record_fields(line)
    sequence = fields[9]
    if int(fields[1]) & 16:
        sequence = reverse_complement(sequence)
    read_id = fields[0] if read_id is None else read_id
    expected = expected_fields(sequence, context_of(read_id, sub_tag), probabilities(read_id, sub_tag, sequence))
    found = tuple(tags.get(tag) for tag in ("MM", "ML", "MN"))
    if found != expected:
        return "record %s: expected %s, found %s" % (fields[0], expected, found)
    return None


def main(path):
    checked = 0
    with open(path) as sam:
        for line in sam:
            if line.startswith("@"):
                continue
            fields, tags = record_fields(line)
            if int(fields[1]) & 0x900 or "MM" not in tags:
                continue
            mismatch = check_record(line)
            if mismatch:
                print(mismatch)
                return 1
            checked += 1
    print(checked)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
