#!/usr/bin/env python3
"""Streams synthetic reads through a basecall server with pelmora and writes
what comes back as FASTQ and SAM.

    stream_reads.py [--server ADDRESS] [--config NAME] [--align-ref PATH]
                    [--barcode-kits "KIT ..."] [--reads N] [--threads N]
                    [--output DIR] [--seed N] [--query-timeout MS]
                    [--reconnect-timeout S]

Without --server it starts the stand-in basecall server of the build folder
($QUORVEL_BINARY_DIR, else build/ beside this folder) on a private endpoint
for the run, as scripts/demo does, and stops it afterwards.

SIGINT or SIGTERM stops the run in any phase: no more reads are passed, those
sent get a few seconds to come back, what came back is written, a stand-in
started for the run is stopped, and the exit code is 128 + the signal.
"""

import argparse
import contextlib
import fcntl
import os
import pathlib
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import uuid

import numpy as np

# Imported once the command line is known to be good (import_pelmora).
Quorvel = None
PROGRAM = "stream_reads.py"
REPO = pathlib.Path(__file__).resolve().parents[1]
UINT32_MAX = 2 ** 32 - 1
UINT64_MAX = 2 ** 64 - 1
# The longest path a local socket address holds, without its terminating zero.
IPC_PATH_MAX = 107
# After a stop signal the reads already sent get this long to come back.
STOP_FINISH_S = 5
# Without one, the last reads get this long.
FINISH_S = 600
# Ending a connection takes one exchange with the server, or the end of a
# connection attempt under way, which the library does not cut short. A
# stopped run waits this long for it past its allowance, then ends without it:
# the promise is an end within seconds, whatever the server does.
DISCONNECT_WAIT_S = 2
# How often a wait looks for a stop signal and takes what came back.
TURN_S = 0.1
# How long a lock on the output folder may be held by a mere check.
LOCK_CHECK_WAIT_S = 1.0
# How long a stand-in started for the run gets to start, and then to end once
# asked to. One that never said it was ready has nobody to finish serving.
STAND_IN_START_S = 10.0
STAND_IN_STOP_S = 5.0
STAND_IN_UNREADY_STOP_S = 1.0

# The signal that asked the run to stop, or None.
stop_signal = None
# The output folder's lock, held until the process ends.
output_lock = None


def on_stop_signal(number, frame):
    global stop_signal
    stop_signal = number


class EndNow(Exception):
    """A stop signal came while a call into the library that a signal does
    not cut short was under way (connect() waiting for a server, the end of
    a connection, a server query). What was to be written and said is by
    now; the run ends without waiting for the call, once a stand-in started
    for it is stopped."""


# The number options and their ranges. Read as digits only: int() would also
# take a sign, blanks, underscores and other scripts' digits.
NUMBER_OPTIONS = (
    # Each read's number is its read tag, and read tags travel as 32 bits.
    ("reads", 1, UINT32_MAX),
    ("threads", 1, 100),
    ("seed", 0, UINT64_MAX),
    ("query_timeout", 1, UINT32_MAX),
    ("reconnect_timeout", 0, UINT32_MAX),
)


def address_problem(address):
    """What makes a server address unusable, or None. The library uses ipc://
    and inproc:// endpoints as they are, puts tcp:// in front of HOST:PORT
    and reads a bare number as a port on this machine; ZeroMQ takes some
    wrong ones (a port of 0 or 99999, an empty host) and then waits for a
    server that cannot exist."""
    def is_port(text):
        return re.fullmatch(r"[0-9]{1,5}", text) is not None and 1 <= int(text) <= 65535

    if address.startswith("ipc://"):
        path = address[len("ipc://"):]
        if not path:
            return "ipc:// needs the path of the server's socket"
        if len(os.fsencode(path)) > IPC_PATH_MAX:
            return "the socket path is longer than %d bytes" % IPC_PATH_MAX
        return None
    if address.startswith("inproc://"):
        return "inproc:// reaches only a server inside this program; use ipc://PATH or HOST:PORT"
    if "://" in address:
        return "give HOST:PORT without a scheme (tcp:// is added), or ipc://PATH"
    host, colon, port = address.rpartition(":")
    if not colon:
        return None if is_port(address) else "a port is a number from 1 to 65535"
    if not is_port(port):
        return "the port after the colon must be a number from 1 to 65535"
    if re.fullmatch(r"[A-Za-z0-9._-]+", host) is None:
        return "the host before the colon must be a host name or an IPv4 address"
    try:
        socket.getaddrinfo(host, None, socket.AF_INET, socket.SOCK_STREAM)
    except socket.gaierror as error:
        # Only a definite "no such host" is final; a name server that does
        # not answer now may answer while the client keeps trying.
        if error.errno == socket.EAI_NONAME:
            return "no host is known by the name %s" % host
    return None


def parse_arguments(argv=None):
    parser = argparse.ArgumentParser(prog=PROGRAM, description=__doc__.split("\n\n")[0], allow_abbrev=False)
    parser.add_argument("--server", help="ipc://PATH, HOST:PORT, or a port on this machine "
                                         "(default: a stand-in server started for the run)")
    parser.add_argument("--config", default="si_dna_std.cfg",
                        help="basecalling configuration (default si_dna_std.cfg); the stand-in adds base "
                             "modifications (MM and ML tags) when the name contains \"modbases\"")
    parser.add_argument("--align-ref", default="", help="alignment index to align against")
    parser.add_argument("--barcode-kits", default="", help="space-separated barcode kits")
    parser.add_argument("--reads", default="3000", help="number of synthetic reads, 1 to 4294967295 (default 3000)")
    parser.add_argument("--threads", default="2", help="clients behind the one object, 1 to 100 (default 2)")
    parser.add_argument("--output", default="stream_reads_output",
                        help="folder for reads.fastq and reads.sam, made if missing; one run at a time writes "
                             "into it (default: stream_reads_output in the current folder)")
    parser.add_argument("--seed", default="1", help="seed of the synthetic reads (default 1)")
    parser.add_argument("--query-timeout", default="2000", help="time-out of each request, ms, at least 1 (default 2000)")
    # The library waits 300 s for a server before it gives up: right for a
    # long-running caller, far too long for someone watching a terminal.
    parser.add_argument("--reconnect-timeout", default="30",
                        help="how long to keep trying to reach the server, s; 0 for one attempt (default 30); "
                             "an attempt under way when it ends runs to its end, four query time-outs")
    parser.epilog = ("SIGINT or SIGTERM stops the run: the reads sent come back for a few seconds more, what came "
                     "back is written, a stand-in started for the run is stopped, and the exit code is 128 + the "
                     "signal.")
    options, unknown = parser.parse_known_args(argv)
    if unknown:
        word = unknown[0]
        parser.error("unknown option %s" % word if word.startswith("-") else 'unexpected argument "%s"' % word)
    for name, low, high in NUMBER_OPTIONS:
        text = getattr(options, name)
        if re.fullmatch(r"[0-9]+", text) is None or not low <= int(text) <= high:
            parser.error('--%s takes a whole number from %d to %d, not "%s"' % (name.replace("_", "-"), low, high, text))
        setattr(options, name, int(text))
    if options.server is not None:
        problem = address_problem(options.server)
        if problem:
            parser.error('cannot use the address "%s" given to --server: %s' % (options.server, problem))
    if not options.output:
        parser.error("--output needs a folder")
    return options


def build_folder():
    return pathlib.Path(os.environ.get("QUORVEL_BINARY_DIR", REPO / "build"))


def import_pelmora():
    """pelmora from the Python path, else from the build folder."""
    try:
        import pelmora
    except ImportError:
        sys.path.append(str(build_folder() / "python"))
        try:
            import pelmora
        except ImportError as error:
            sys.exit("%s: cannot import pelmora (%s); build it with `cmake --build build --target pelmora` "
                     "and run with PYTHONPATH=build/python" % (PROGRAM, error))
    return pelmora


@contextlib.contextmanager
def stand_in_server():
    """The build folder's stand-in server on an ipc endpoint of its own, for
    as long as the block runs; stopped however the block ends."""
    binary = pathlib.Path(os.environ.get("STAND_IN_SERVER", build_folder() / "tools" / "stand_in_server"))
    if not os.access(binary, os.X_OK):
        sys.exit("%s: no --server given, and there is no stand-in server at %s to start; build it with "
                 "`cmake --build build --target stand_in_server`, or give --server ADDRESS" % (PROGRAM, binary))
    folder = tempfile.mkdtemp(prefix="quorvel-stream-reads.")
    endpoint = "ipc://%s/basecall.sock" % folder
    # A session of its own: Ctrl-C at the terminal signals the whole process
    # group, and the stand-in must outlive the clients that still talk to it.
    process = subprocess.Popen([str(binary), "--endpoint", endpoint], stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, start_new_session=True)
    ready = False
    try:
        output = b""
        deadline = time.monotonic() + STAND_IN_START_S
        # In turns: a stop signal does not end a wait in select().
        while b"READY" not in output:
            if stop_signal is not None:
                print("\n%s: stopped by %s before any read was sent" % (PROGRAM, signal.Signals(stop_signal).name),
                      file=sys.stderr)
                sys.exit(128 + stop_signal)
            left = deadline - time.monotonic()
            if left <= 0:
                sys.exit("%s: the stand-in server at %s did not start" % (PROGRAM, binary))
            if not select.select([process.stdout], [], [], min(left, TURN_S))[0]:
                continue
            chunk = os.read(process.stdout.fileno(), 256)
            if not chunk:
                sys.exit("%s: the stand-in server at %s did not start" % (PROGRAM, binary))
            output += chunk
        ready = True
        print("started the stand-in server on %s" % endpoint, flush=True)
        yield endpoint
    finally:
        if process.poll() is None:
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(STAND_IN_STOP_S if ready else STAND_IN_UNREADY_STOP_S)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        process.stdout.close()
        shutil.rmtree(folder, ignore_errors=True)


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
    print("%s: %s: %s%s" % (PROGRAM, what, result.name, " " + message if message else ""), file=sys.stderr)
    return 1


def give_up_after(options):
    """How long connect() takes when no server answers, s. Each attempt waits
    four query time-outs for the server's first reply, and another starts
    while the reconnect window is open: the first attempt to end once the
    window has closed is the last (and there is always one)."""
    attempt_ms = 4 * options.query_timeout
    attempts = max(1, -(-1000 * options.reconnect_timeout // attempt_ms))
    return -(-attempts * attempt_ms // 1000)


def lock_output(folder):
    """Two runs writing into one folder would interleave their records. The
    lock is held until the process ends, however it ends. A file system that
    takes no locks leaves the folder unguarded rather than the run refused.
    Whoever only checks whether a run writes there (scripts/demo, before it
    builds) holds the lock for a moment: a lock still held after
    LOCK_CHECK_WAIT_S is a run's."""
    global output_lock
    try:
        output_lock = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    except OSError:
        return True
    give_up = time.monotonic() + LOCK_CHECK_WAIT_S
    while True:
        try:
            fcntl.flock(output_lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return True
        except BlockingIOError:
            if time.monotonic() >= give_up:
                return False
            time.sleep(0.02)
        except OSError:
            return True


def in_background(call):
    """Runs call() in a thread of its own; returns the thread and a list that
    receives the call's result. The library's waits release the interpreter
    but hold back a stop signal's handler, which runs only in this thread."""
    outcome = []
    thread = threading.Thread(target=lambda: outcome.append(call()), daemon=True)
    thread.start()
    return thread, outcome


def connect(client):
    """client.connect(), ended by a stop signal: waiting in the library for a
    server that does not answer would hold the signal back until then."""
    thread, outcome = in_background(client.connect)
    while thread.is_alive():
        if stop_signal is not None:
            print("\n%s: stopped by %s before any read was sent" % (PROGRAM, signal.Signals(stop_signal).name),
                  file=sys.stderr)
            raise EndNow()
        thread.join(TURN_S)
    return outcome[0] if outcome else Quorvel.failed


def connect_failed(result, options):
    """The library has already logged its own error text; this says what to check."""
    hints = {
        Quorvel.timed_out: "No basecall server answered within about %d s. Check that the server is running and "
                           "listening at that address (the same socket path, or host and port) and that nothing "
                           "blocks the way; --reconnect-timeout S waits longer." % give_up_after(options),
        Quorvel.basecall_config_unavailable: "Check --config: the server has no configuration %s." % options.config,
        Quorvel.barcode_kit_unavailable: "Check --barcode-kits: the server does not know every kit in %r."
                                         % options.barcode_kits,
        Quorvel.align_index_unavailable: "Check --align-ref: the server could not load %s." % options.align_ref,
        Quorvel.file_load_timeout: "Check --align-ref: the server could not load %s." % options.align_ref,
    }
    print("%s: could not connect to %s: %s. %s" % (PROGRAM, options.server, result.name,
                                                 hints.get(result, "The error above says why.")), file=sys.stderr)
    return 1


def stream(options):
    print("pelmora over libquorvel %d.%d.%d, protocol %d.%d.%d"
          % (Quorvel.get_software_version() + Quorvel.get_protocol_version()))

    client = Quorvel(options.server, options.config, options.threads)
    params = {"client_name": PROGRAM, "query_timeout": options.query_timeout,
              "reconnect_timeout": options.reconnect_timeout, "barcode_kits": options.barcode_kits.split()}
    if options.align_ref:
        params["align_ref"] = options.align_ref
    result = client.set_params(params)
    if result != Quorvel.success:
        return fail("settings refused", result, client)

    # Shown before connect() blocks, even when the output goes to a file or a pipe.
    print("connecting to %s with %s; giving up after about %d s without an answer (--reconnect-timeout)"
          % (options.server, options.config, give_up_after(options)), flush=True)
    result = connect(client)
    if result != Quorvel.success:
        return connect_failed(result, options)
    try:
        return stream_reads(client, options)
    except EndNow:
        # The library still waits in a call of the client's; disconnect()
        # would wait for it.
        raise
    except BaseException:
        # The clients end their connections now, while the server is still
        # there to hear it. A run that ends as it should has ended them.
        client.disconnect()
        raise


def announce_stop():
    print("\n%s: stopped by %s: no more reads are passed; those sent get %d s to come back"
          % (PROGRAM, signal.Signals(stop_signal).name, STOP_FINISH_S), file=sys.stderr)


def show_progress(sent, total, received):
    print("\r  sent %d/%d reads, received %d   " % (sent, total, received), end="", file=sys.stderr)


def finish(client, writer, progress):
    """client.finish(), which a signal does not cut short, while this thread
    takes what comes back and looks for a stop. Once a stop's allowance has
    passed, ending the connection ends finish() as well. Returns finish()'s
    result, or None when the connection did not end in time either."""
    thread, outcome = in_background(lambda: client.finish(STOP_FINISH_S if stop_signal is not None else FINISH_S))
    stop_deadline = time.monotonic() + STOP_FINISH_S if stop_signal is not None else None
    disconnecting = None
    while thread.is_alive():
        thread.join(TURN_S)
        writer.write(client.get_completed_reads())
        progress()
        if stop_signal is None:
            continue
        if stop_deadline is None:
            announce_stop()
            stop_deadline = time.monotonic() + STOP_FINISH_S
        now = time.monotonic()
        if now >= stop_deadline and disconnecting is None:
            disconnecting, _ = in_background(client.disconnect)
        if now >= stop_deadline + DISCONNECT_WAIT_S and thread.is_alive():
            return None
    if disconnecting is not None:
        # No thread may still be in the library when the interpreter ends.
        # With finish() over, the connection has ended: this is brief.
        disconnecting.join(max(stop_deadline + DISCONNECT_WAIT_S - time.monotonic(), TURN_S))
        if disconnecting.is_alive():
            return None
    return outcome[0] if outcome else Quorvel.failed


def stream_reads(client, options):
    sam_header, _ = client.get_alignment_sam_header()
    writer = ResultWriter(options.output, sam_header)

    sent = samples_sent = 0
    lost = False
    start = time.monotonic()
    for read in make_reads(options.reads, options.seed):
        # Waits of 100 ms at most, so that a stop signal is seen soon.
        while stop_signal is None:
            result = client.pass_read(read, 100)
            if result == Quorvel.read_accepted:
                sent += 1
                samples_sent += len(read["raw_data"])
                break
            if result != Quorvel.queue_full:
                print("\n%s: read %d refused: %s" % (PROGRAM, read["read_tag"], result.name), file=sys.stderr)
                lost = result == Quorvel.not_accepting_reads
                break
            # The queue is full: a good moment to take what has come back.
            writer.write(client.get_completed_reads())
        writer.write(client.get_completed_reads())
        show_progress(sent, options.reads, writer.reads)
        if lost or stop_signal is not None:
            # The client takes no more reads, or the run was asked to stop.
            break

    if stop_signal is not None:
        announce_stop()
    else:
        print("\n%s: waiting up to %d s for the reads sent to come back" % (PROGRAM, FINISH_S), file=sys.stderr)
    finished = finish(client, writer, lambda: show_progress(sent, options.reads, writer.reads))
    writer.write(client.get_completed_reads())
    writer.close()
    seconds = max(time.monotonic() - start, 1e-3)
    print("\r  sent %d/%d reads, received %d   " % (sent, options.reads, writer.reads), file=sys.stderr)
    if finished is None:
        print("%s: the connection did not end within %d s; ending without it" % (PROGRAM, DISCONNECT_WAIT_S),
              file=sys.stderr)
    elif finished != Quorvel.success:
        fail("not every read came back called", finished, client)

    print("\nsummary")
    print("  reads in:          %d (%d samples)" % (sent, samples_sent))
    print("  reads out:         %d in %d groups" % (writer.reads, writer.groups))
    print("  called / uncalled: %d / %d" % (writer.called, writer.uncalled))
    print("  aligned:           %d" % writer.aligned)
    print("  bases:             %d" % writer.bases)
    print("  time:              %.1f s" % seconds)
    print("  samples per second %.1f" % (samples_sent / seconds))
    print("  output:            %s/reads.fastq, %s/reads.sam" % (options.output, options.output))

    def stopped():
        return "stopped by %s after %d of %d reads" % (signal.Signals(stop_signal).name, sent, options.reads)

    if finished is None:
        print(stopped())
        raise EndNow()
    # A run stopped by a signal does not wait on the server any further.
    if stop_signal is not None:
        print(stopped())
        return 128 + stop_signal
    # The server may have gone: the query then waits its whole time-out,
    # which a stop signal cuts short. The summary shows meanwhile.
    sys.stdout.flush()
    thread, outcome = in_background(lambda: Quorvel.get_server_stats(options.server, options.query_timeout))
    while thread.is_alive():
        if stop_signal is not None:
            print(stopped())
            raise EndNow()
        thread.join(TURN_S)
    statistics, result = outcome[0] if outcome else ({}, Quorvel.failed)
    if result == Quorvel.success:
        print("server statistics")
        print("  lifetime reads in/out: %d / %d" % (statistics["lifetime_reads_in"], statistics["lifetime_reads_out"]))
        print("  period reads in/out:   %d / %d" % (statistics["period_reads_in"], statistics["period_reads_out"]))
    else:
        print("server statistics: %s" % result.name)
    # A signal that came once everything was done still ends the run as a stop.
    if stop_signal is not None:
        print(stopped())
        return 128 + stop_signal
    complete = finished == Quorvel.success and sent == options.reads and writer.groups == sent
    return 0 if complete else 1


def main(argv=None):
    global Quorvel
    options = parse_arguments(argv)
    # A flag the streaming loop looks at, in place of an exception that could
    # strike anywhere, the clean-up included.
    signal.signal(signal.SIGINT, on_stop_signal)
    signal.signal(signal.SIGTERM, on_stop_signal)
    try:
        os.makedirs(options.output, exist_ok=True)
    except OSError as error:
        print("%s: %s: %s" % (PROGRAM, options.output, error.strerror), file=sys.stderr)
        return 1
    if not lock_output(options.output):
        print("%s: another run is writing into %s; wait for it to end, or give this run a folder of its own "
              "with --output DIR" % (PROGRAM, options.output), file=sys.stderr)
        return 1
    Quorvel = import_pelmora().Quorvel
    try:
        if options.server is not None:
            return stream(options)
        with stand_in_server() as endpoint:
            options.server = endpoint
            # Every index the stand-in loads stands for its own small synthetic
            # reference; the file only has to exist.
            if not options.align_ref:
                options.align_ref = os.path.join(os.path.dirname(endpoint[len("ipc://"):]), "reference.fasta")
                with open(options.align_ref, "w") as reference:
                    reference.write(">synthetic\nACGT\n")
            if not options.barcode_kits:
                options.barcode_kits = "SI-BC12"
            return stream(options)
    except EndNow:
        # A stand-in started for the run is stopped by now. A thread still
        # waits inside the library, and neither it nor the client may outlive
        # the interpreter: end here.
        sys.stdout.flush()
        sys.stderr.flush()
        os._exit(128 + stop_signal)


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        # Ctrl-C before the run's own handler was in place.
        sys.exit(128 + signal.SIGINT)
