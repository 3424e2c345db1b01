#!/usr/bin/env python3
"""Streams synthetic reads through a basecall server with pelmora and writes
what comes back as FASTQ and SAM.

    stream_reads.py --server ADDRESS [--config NAME] [--align-ref PATH]
                    [--barcode-kits "KIT ..."] [--reads N] [--threads N]
                    [--output DIR] [--seed N]
"""

import argparse
import os
import sys
import time
import uuid

import numpy as np

import pelmora

Quorvel = pelmora.Quorvel


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--server", required=True, help="ipc://PATH, host:port, or a local port")
    parser.add_argument("--config", default="si_dna_std.cfg", help="basecalling configuration")
    parser.add_argument("--align-ref", default="", help="alignment index to align against")
    parser.add_argument("--barcode-kits", default="", help="space-separated barcode kits")
    parser.add_argument("--reads", type=int, default=3000, help="number of synthetic reads")
    parser.add_argument("--threads", type=int, default=2, help="clients behind the one object (1 to 100)")
    parser.add_argument("--output", default="stream_reads_output", help="folder for reads.fastq and reads.sam")
    parser.add_argument("--seed", type=int, default=1, help="seed of the synthetic reads")
    parser.add_argument("--query-timeout", type=int, default=2000, help="time-out of each request, ms")
    return parser.parse_args()


def make_reads(count, seed):
    """Reads as a sequencing device delivers them: mostly a few tens of
    thousands of samples, a long tail, a level that steps every few samples."""
    random = np.random.default_rng(seed)
    start_time = 0
    for tag in range(1, count + 1):
        samples = int(np.clip(random.lognormal(np.log(20000.0), 0.8), 2000, 300000))
        levels = random.integers(380, 720, size=samples // 6 + 1)
        signal = np.repeat(levels, 6)[:samples] + random.normal(0.0, 6.0, size=samples)
        yield {
            "read_tag": tag,
            "read_id": str(uuid.UUID(int=int(random.integers(0, 2 ** 63)) << 64 | tag, version=4)),
            "raw_data": signal.astype(np.int16),
            "daq_offset": 4.0,
            "daq_scaling": 0.1755,
            "sampling_rate": 5000.0,
            "start_time": start_time,
            "channel": 1 + tag % 512,
            "mux": 1 + (tag // 512) % 4,
            "run_id": "stream_reads_demo_run",
        }
        start_time += samples + 1000


class ResultWriter:
    def __init__(self, folder, sam_header):
        self.fastq = open(os.path.join(folder, "reads.fastq"), "w")
        self.sam = open(os.path.join(folder, "reads.sam"), "w")
        header = sam_header or "@HD\tVN:1.6\tSO:unknown\n"
        self.sam.write(header if header.endswith("\n") else header + "\n")
        self.sam.write("@PG\tID:stream_reads.py\tPN:stream_reads.py\tVN:%d.%d.%d\n" % Quorvel.get_software_version())
        self.groups = self.reads = self.called = self.uncalled = self.aligned = self.bases = 0

    def write(self, groups):
        for group in groups:
            self.groups += 1
            for read in group:
                self.reads += 1
                sequence = read["datasets"].get("sequence", "")
                qualities = read["datasets"].get("qstring", "")
                if not sequence or len(qualities) != len(sequence):
                    # Handed back without results (too short, or lost by the server too often).
                    self.uncalled += 1
                    continue
                self.called += 1
                self.bases += len(sequence)
                self.fastq.write("@%s\n%s\n+\n%s\n" % (read["metadata"]["read_id"], sequence, qualities))
                sam = read["metadata"].get("alignment_sam_record")
                if sam:
                    self.aligned += "align_results" in read["datasets"]
                    self.sam.write(sam + "\n")

    def close(self):
        self.fastq.close()
        self.sam.close()


def fail(what, result, client):
    message = client.get_error_message()
    print("stream_reads.py: %s: %s%s" % (what, result.name, " " + message if message else ""), file=sys.stderr)
    return 1


def main():
    options = parse_arguments()
    os.makedirs(options.output, exist_ok=True)
    print("pelmora over libquorvel %d.%d.%d, protocol %d.%d.%d"
          % (Quorvel.get_software_version() + Quorvel.get_protocol_version()))

    client = Quorvel(options.server, options.config, options.threads)
    params = {"client_name": "stream_reads.py", "query_timeout": options.query_timeout,
              "barcode_kits": options.barcode_kits.split()}
    if options.align_ref:
        params["align_ref"] = options.align_ref
    result = client.set_params(params)
    if result != Quorvel.success:
        return fail("settings refused", result, client)

    print("connecting to %s with %s" % (options.server, options.config))
    result = client.connect()
    if result != Quorvel.success:
        return fail("could not connect", result, client)
    sam_header, _ = client.get_alignment_sam_header()
    writer = ResultWriter(options.output, sam_header)

    sent = samples_sent = 0
    start = time.monotonic()
    for read in make_reads(options.reads, options.seed):
        while True:
            result = client.pass_read(read, 100)
            if result == Quorvel.read_accepted:
                sent += 1
                samples_sent += len(read["raw_data"])
                break
            if result != Quorvel.queue_full:
                print("\nstream_reads.py: read %d refused: %s" % (read["read_tag"], result.name), file=sys.stderr)
                break
            # The queue is full: a good moment to take what has come back.
            writer.write(client.get_completed_reads())
        writer.write(client.get_completed_reads())
        print("\r  sent %d/%d reads, received %d   " % (sent, options.reads, writer.reads), end="", file=sys.stderr)

    finished = client.finish(600)
    writer.write(client.get_completed_reads())
    writer.close()
    seconds = max(time.monotonic() - start, 1e-3)
    print(file=sys.stderr)
    if finished != Quorvel.success:
        fail("not every read came back", finished, client)
        client.disconnect()

    print("\nsummary")
    print("  reads in:          %d (%d samples)" % (sent, samples_sent))
    print("  reads out:         %d in %d groups" % (writer.reads, writer.groups))
    print("  called / uncalled: %d / %d" % (writer.called, writer.uncalled))
    print("  aligned:           %d" % writer.aligned)
    print("  bases:             %d" % writer.bases)
    print("  time:              %.1f s" % seconds)
    print("  samples per second %.1f" % (samples_sent / seconds))
    print("  output:            %s/reads.fastq, %s/reads.sam" % (options.output, options.output))
    statistics, result = Quorvel.get_server_stats(options.server, options.query_timeout)
    if result == Quorvel.success:
        print("server statistics")
        print("  lifetime reads in/out: %d / %d" % (statistics["lifetime_reads_in"], statistics["lifetime_reads_out"]))
        print("  period reads in/out:   %d / %d" % (statistics["period_reads_in"], statistics["period_reads_out"]))
    else:
        print("server statistics: %s" % result.name)
    complete = finished == Quorvel.success and sent == options.reads and writer.groups == sent
    return 0 if complete else 1


if __name__ == "__main__":
    sys.exit(main())
