#!/usr/bin/env bash
# SIGINT and SIGTERM stop the example program and scripts/demo soon: what
# came back is written as whole records, a stand-in the demo started is gone,
# and nothing reports a time-out. Ctrl-C at a terminal signals the whole
# process group, so the demo is also stopped that way. A run refuses an output
# folder another run is writing into.
# Usage: example_stop_check.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
build=$1
source=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-example-stop.XXXXXX")

# The processes whose command line names FOLDER.
left_running() {
  local pid line
  for pid in /proc/[0-9]*; do
    line=$(tr '\0' ' ' 2>/dev/null <"$pid/cmdline") || continue
    [[ $line == *"$1"* ]] && echo "${pid#/proc/}: $line"
  done
}

started=()
cleanup() {
  local pid
  # What a run that did not stop leaves behind names the folder too.
  for pid in "${started[@]}" $(left_running "$work" | cut -d: -f1); do
    kill -KILL "$pid" 2>/dev/null
  done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() {
  echo "FAIL $*"
  failures=$((failures + 1))
}

# From the signal to the end of the run, at most. A stopped run waits 5 s at
# most for the reads it sent; the rest is the margin for a loaded machine.
stop_bound_ms=15000

now_ms() { date +%s%3N; }

# wait_for FILE PATTERN PID: until FILE matches the extended PATTERN; fails
# when PID ends first or after 120 s.
wait_for() {
  local file=$1 pattern=$2 pid=$3
  for _ in $(seq 1200); do
    grep -qE -- "$pattern" "$file" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# end_within NAME PID SIGNALLED_AT EXPECTED_CODE BOUND_MS: waits for PID,
# killing it a minute after the signal, and checks its exit code and how long
# it took (left in $code and $took).
end_within() {
  local name=$1 pid=$2 signalled=$3 expected=$4 bound=$5
  while kill -0 "$pid" 2>/dev/null && [ "$(now_ms)" -lt $((signalled + 60000)) ]; do
    sleep 0.05
  done
  took=$(($(now_ms) - signalled))
  if kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid"
  fi
  code=0
  wait "$pid" || code=$?
  [ "$code" -eq "$expected" ] || fail "$name: exit code $code, expected $expected"
  [ "$took" -le "$bound" ] || fail "$name: ended $took ms after the signal"
}

# check_stopped NAME PID SIGNALLED_AT EXPECTED_CODE OUTPUT_DIR RUN_PREFIX:
# waits for PID, then checks its exit code, how long it took, what it wrote
# and what it said (RUN_PREFIX.out and RUN_PREFIX.err).
check_stopped() {
  local name=$1 pid=$2 signalled=$3 expected=$4 output=$5 run=$6
  end_within "$name" "$pid" "$signalled" "$expected" "$stop_bound_ms"
  if grep -nE 'Traceback|KeyboardInterrupt|Timeout|timed_out|Connection error' "$run.out" "$run.err"; then
    fail "$name: a traceback or a time-out was reported"
  fi
  grep -q '^stopped by SIG' "$run.out" || fail "$name: the summary does not say the run was stopped"
  local lines records
  lines=$(wc -l <"$output/reads.fastq")
  records=$((lines / 4))
  if [ "$records" -lt 1 ] || [ $((lines % 4)) -ne 0 ]; then
    fail "$name: reads.fastq holds $lines lines"
  fi
  grep -q "^  called / uncalled: $records / " "$run.out" || fail "$name: the summary does not count the $records FASTQ records"
  samtools flagstat "$output/reads.sam" >"$run.flagstat" 2>&1 || { fail "$name: samtools flagstat:"; cat "$run.flagstat"; }
  samtools import -0 "$output/reads.fastq" -o "$run.imported.sam" >"$run.import" 2>&1 ||
    { fail "$name: samtools import:"; cat "$run.import"; }
  local imported
  imported=$(samtools view -c "$run.imported.sam" 2>/dev/null)
  [ "$imported" = "$records" ] || fail "$name: samtools import read $imported of $records records"
  echo "$name: exit code $code after $took ms, $records reads written"
}

# The example program against a stand-in of this check's own.
endpoint="ipc://$work/server.sock"
"$build/tools/stand_in_server" --endpoint "$endpoint" >"$work/server.out" 2>&1 &
server_pid=$!
started+=("$server_pid")
wait_for "$work/server.out" '^READY' "$server_pid" || { echo "the stand-in did not start"; cat "$work/server.out"; exit 1; }

cpp=$build/examples/stream_reads
python=(/usr/bin/python3 "$source/examples/stream_reads.py")
for case in INT:130 TERM:143; do
  signal=${case%:*}
  name="stream_reads SIG$signal"
  run=$work/cpp-$signal
  "$cpp" --server "$endpoint" --reads 1000000 --output "$run-out" >"$run.out" 2>"$run.err" </dev/null &
  pid=$!
  started+=("$pid")
  wait_for "$run.err" 'received [1-9]' "$pid" || { fail "$name: no read came back"; cat "$run.out" "$run.err"; continue; }
  # Meanwhile no other run may write into its folder: the Python example
  # checks that before it loads the module, so it needs no pelmora build.
  for other in "$cpp --server $endpoint --reads 5" "${python[*]} --server 5555 --reads 5"; do
    # shellcheck disable=SC2086
    $other --output "$run-out" >"$work/other.out" 2>"$work/other.err" </dev/null
    code=$?
    if [ "$code" -ne 1 ] || ! grep -q "another run is writing into $run-out" "$work/other.err"; then
      fail "second run into one folder ($other): exit code $code"; cat "$work/other.err"
    fi
  done
  signalled=$(now_ms)
  kill -s "$signal" "$pid"
  check_stopped "$name" "$pid" "$signalled" "${case#*:}" "$run-out" "$run"
done

# Stopped while it waits for a server that does not answer.
port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
run=$work/cpp-connecting
"$cpp" --server "127.0.0.1:$port" --output "$run-out" >"$run.out" 2>"$run.err" </dev/null &
pid=$!
started+=("$pid")
if wait_for "$run.out" '^connecting to' "$pid"; then
  signalled=$(now_ms)
  kill -TERM "$pid"
  end_within "stream_reads SIGTERM while connecting" "$pid" "$signalled" 143 5000
  grep -q 'stopped before any read was sent' "$run.err" || { fail "stream_reads SIGTERM while connecting: no word"; cat "$run.err"; }
else
  fail "stream_reads did not show the connecting line"; cat "$run.out" "$run.err"
fi

# scripts/demo, with its own stand-in. Its temporary folder goes into the
# check's, so that what it leaves running or lying there shows. "group" sends
# the signal to the demo's whole process group, as Ctrl-C at a terminal does;
# "process" to the demo alone, as kill does.
mkdir -p "$work/tmp"
for case in INT:group:130 TERM:process:143; do
  signal=${case%%:*}
  target=${case#*:}
  target=${target%:*}
  name="scripts/demo SIG$signal to the $target"
  run=$work/demo-$signal
  demo=(env TMPDIR="$work/tmp" QUORVEL_DEMO_BUILD="$build" QUORVEL_DEMO_OUTPUT="$run-out"
        bash "$source/scripts/demo" --reads 1000000)
  # A job of its own, as a terminal's shell starts a command: its own process
  # group, and SIGINT not ignored (a script's background command ignores it,
  # and a shell cannot trap what it was started ignoring).
  set -m
  "${demo[@]}" >"$run.out" 2>"$run.err" </dev/null &
  pid=$!
  set +m
  started+=("$pid")
  wait_for "$run.err" 'received [1-9]' "$pid" || { fail "$name: no read came back"; cat "$run.out" "$run.err"; continue; }
  if [ "$target" = group ]; then
    # A second demo into the same folder refuses before it builds anything.
    env TMPDIR="$work/tmp" QUORVEL_DEMO_BUILD="$build" QUORVEL_DEMO_OUTPUT="$run-out" \
      bash "$source/scripts/demo" --reads 5 >"$work/other.out" 2>"$work/other.err" </dev/null
    code=$?
    if [ "$code" -ne 1 ] || ! grep -q "scripts/demo: another run is writing into $run-out" "$work/other.err" ||
       grep -q '== building' "$work/other.out"; then
      fail "second demo into one folder: exit code $code"; cat "$work/other.out" "$work/other.err"
    fi
    signalled=$(now_ms)
    kill -s "$signal" -- "-$pid"
  else
    signalled=$(now_ms)
    kill -s "$signal" "$pid"
  fi
  check_stopped "$name" "$pid" "$signalled" "${case##*:}" "$run-out" "$run"
  leftovers=$(left_running "$work/tmp")
  [ -z "$leftovers" ] || fail "$name: still running: $leftovers"
  [ -z "$(ls -A "$work/tmp")" ] || fail "$name: left in its temporary folder: $(ls -A "$work/tmp")"
done

if [ "$failures" -ne 0 ]; then
  echo "$failures failures"
  exit 1
fi
echo "example stop checks passed"
