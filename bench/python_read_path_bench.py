#!/usr/bin/python3
"""pass_read and get_completed_reads through pelmora against the same stream
through the C++ facade (end_to_end_bench --client-only), in one run, each
against its own fast stand-in over ipc. Prints medians and the ratio.

    /usr/bin/python3 bench/python_read_path_bench.py [--build DIR] [--reads N] [--repeats N]

DIR is the build folder (default: $QUORVEL_BINARY_DIR, else ./build); it must
hold python/pelmora*.so, tools/stand_in_server and bench/end_to_end_bench.
"""

import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

CONFIG = "si_dna_std.cfg"
SAMPLES = 40000


def start_stand_in(build, folder):
    endpoint = "ipc://%s/server" % folder
    process = subprocess.Popen([os.path.join(build, "tools", "stand_in_server"), "--endpoint", endpoint, "--fast"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        line = process.stdout.readline()
        if not line.startswith("READY"):
            raise RuntimeError("the stand-in did not start: %r" % line)
    except BaseException:
        stop(process)
        raise
    return process, endpoint


def stop(process):
    process.terminate()
    try:
        process.wait(5)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def make_reads(count):
    # The same samples as the C++ bench makes do not matter here: the stand-in
    # answers the same fixed result whatever they hold.
    rng = np.random.default_rng(1)
    reads = []
    for tag in range(1, count + 1):
        reads.append({
            "read_tag": tag,
            "read_id": "bench-%08d-0000-4000-8000-000000000000" % tag,
            "raw_data": rng.integers(300, 812, size=SAMPLES, dtype=np.int16),
            "daq_offset": 4.0,
            "daq_scaling": 0.1755,
            "sampling_rate": 5000.0,
            "start_time": tag * 10,
            "channel": 1 + tag % 512,
            "mux": 1 + tag % 4,
            "run_id": "bench_run",
        })
    return reads


def python_stream(pelmora, build, folder, count):
    process, endpoint = start_stand_in(build, folder)
    client = None
    try:
        client = pelmora.Quorvel(endpoint, CONFIG, 1)
        assert client.set_params({"client_name": "python_bench", "query_timeout": 5000}) == \
            pelmora.Quorvel.result.success
        assert client.connect() == pelmora.Quorvel.result.success, client.get_error_message()
        reads = make_reads(count)
        accepted = pelmora.Quorvel.pass_read_result.read_accepted
        queue_full = pelmora.Quorvel.pass_read_result.queue_full
        back = 0
        spent = {"pass_read": 0.0, "get_completed_reads": 0.0}

        def collect():
            before = time.perf_counter()
            got = len(client.get_completed_reads())
            spent["get_completed_reads"] += time.perf_counter() - before
            return got

        start = time.perf_counter()
        for read in reads:
            while True:
                before = time.perf_counter()
                result = client.pass_read(read, 20)
                spent["pass_read"] += time.perf_counter() - before
                if result == accepted:
                    break
                if result != queue_full:
                    raise RuntimeError("read refused: %r" % result)
                back += collect()
            back += collect()
        deadline = start + 300
        while back < count and time.perf_counter() < deadline:
            got = collect()
            back += got
            if not got:
                time.sleep(0.0002)
        seconds = time.perf_counter() - start
        client.finish(30)
        if back != count:
            raise RuntimeError("only %d of %d reads came back" % (back, count))
        return seconds, spent
    finally:
        # The client first, while its server still answers its goodbye.
        client = None
        stop(process)


def cxx_stream(build, count):
    process = subprocess.Popen([os.path.join(build, "bench", "end_to_end_bench"), "--client-only", "--short-reads",
                                str(count)], stdout=subprocess.PIPE, text=True)
    try:
        output = process.communicate()[0]
    except BaseException:
        # SIGTERM, not SIGKILL: the C++ bench removes its own folder and stand-in.
        stop(process)
        raise
    if process.returncode != 0:
        raise RuntimeError("end_to_end_bench --client-only ended with %d" % process.returncode)
    for line in output.splitlines():
        if line.startswith("client_seconds "):
            return float(line.split()[1])
    raise RuntimeError("end_to_end_bench printed no time")


def whole_number(low, high):
    """An argparse type: digits only, from low to high (int() would take a
    sign, blanks and underscores)."""
    def parse(text):
        if not (text.isascii() and text.isdigit()) or not low <= int(text) <= high:
            raise argparse.ArgumentTypeError("takes a whole number from %d to %d, not \"%s\"" % (low, high, text))
        return int(text)
    return parse


def end_on_stop_signals():
    """SIGINT and SIGTERM unwind through the clean-up (the stand-in stopped,
    the folder removed) and end the run with 128 + the signal."""
    def end(signum, _frame):
        raise SystemExit(128 + signum)
    for stop_signal in (signal.SIGINT, signal.SIGTERM):
        signal.signal(stop_signal, end)


def main():
    parser = argparse.ArgumentParser(description="pelmora against the C++ facade, one client each against a fast "
                                                 "stand-in over ipc.")
    parser.add_argument("--build", default=os.environ.get("QUORVEL_BINARY_DIR", "build"),
                        help="build folder with the pelmora, stand_in_server and end_to_end_bench targets built "
                             "(default: $QUORVEL_BINARY_DIR, else ./build)")
    parser.add_argument("--reads", type=whole_number(1, 4294967295), default=2000,
                        help="reads of 40,000 samples in each stream (default 2000)")
    parser.add_argument("--repeats", type=whole_number(1, 1000), default=3,
                        help="runs of each, the median shown (default 3)")
    options = parser.parse_args()
    build = os.path.abspath(options.build)
    python_folder = os.path.join(build, "python")
    missing = [path for path in (os.path.join(build, "tools", "stand_in_server"),
                                 os.path.join(build, "bench", "end_to_end_bench")) if not os.access(path, os.X_OK)]
    if not any(name.startswith("pelmora") and name.endswith(".so") for name in
               (os.listdir(python_folder) if os.path.isdir(python_folder) else [])):
        missing.append(os.path.join(python_folder, "pelmora*.so"))
    if missing:
        parser.error("--build %s lacks %s: build the targets pelmora, stand_in_server and end_to_end_bench there"
                     % (options.build, ", ".join(missing)))
    end_on_stop_signals()
    sys.path.insert(0, python_folder)
    import pelmora  # noqa: E402 (found only once the build folder is known)

    folder = tempfile.mkdtemp(prefix="quorvel_pybench_")
    try:
        python_seconds = []
        pass_seconds = []
        collect_seconds = []
        cxx_seconds = []
        for _ in range(options.repeats):
            seconds, spent = python_stream(pelmora, build, folder, options.reads)
            python_seconds.append(seconds)
            pass_seconds.append(spent["pass_read"])
            collect_seconds.append(spent["get_completed_reads"])
            cxx_seconds.append(cxx_stream(build, options.reads))
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    py = statistics.median(python_seconds)
    cxx = statistics.median(cxx_seconds)
    print("python against C++: %d reads of %d samples, ipc, fast stand-in; medians of %d runs"
          % (options.reads, SAMPLES, len(python_seconds)))
    print("%-10s %10s %10s %10s" % ("facade", "seconds", "reads/s", "ratio"))
    print("%-10s %10.3f %10.0f %10.2f" % ("C++", cxx, options.reads / cxx, 1.0))
    print("%-10s %10.3f %10.0f %10.2f" % ("pelmora", py, options.reads / py, py / cxx))
    print("ratio = time / C++ time (goal: at most 1.30)")
    print("pelmora: %.1f us per read inside pass_read (waits for room included), %.1f us inside "
          "get_completed_reads" % (statistics.median(pass_seconds) / options.reads * 1e6,
                                   statistics.median(collect_seconds) / options.reads * 1e6))
    return 0


if __name__ == "__main__":
    sys.exit(main())
