#!/usr/bin/env bash
# SIGINT and SIGTERM stop the example program and scripts/demo soon in every
# phase of a run: while the demo installs packages or builds, while
# connecting, while reads stream, while the last reads
# are awaited (from a server that holds them, and from one that has gone),
# and while the server is asked for its statistics at the end. What came back
# is written as whole records, a stand-in the demo started is gone, and
# nothing reports a time-out that did not happen. Ctrl-C at a terminal
# signals the whole process group, so the demo is also stopped that way. A
# run refuses an output folder another run is writing into, but not one
# whose lock is only being checked.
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

# end_within NAME PID SIGNALLED_AT EXPECTED_CODE LEAST_MS MOST_MS: waits for
# PID, killing it a minute after the signal, and checks its exit code and
# how long it took (left in $code and $took).
end_within() {
  local name=$1 pid=$2 signalled=$3 expected=$4 least=$5 most=$6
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
  [ "$took" -le "$most" ] || fail "$name: ended $took ms after the signal, more than $most"
  [ "$took" -ge "$least" ] || fail "$name: ended $took ms after the signal, less than $least"
}

# check_written NAME OUTPUT_DIR RUN_PREFIX LEAST_RECORDS: what a stopped run
# wrote and said (RUN_PREFIX.out): whole FASTQ records, at least
# LEAST_RECORDS of them, a SAM file samtools reads with one primary record
# for each, and a summary that counts them.
check_written() {
  local name=$1 output=$2 run=$3 least=$4
  grep -q '^stopped by SIG' "$run.out" || fail "$name: the summary does not say the run was stopped"
  local lines records
  lines=$(wc -l <"$output/reads.fastq")
  records=$((lines / 4))
  if [ "$records" -lt "$least" ] || [ $((lines % 4)) -ne 0 ]; then
    fail "$name: reads.fastq holds $lines lines"
  fi
  grep -q "^  called / uncalled: $records / " "$run.out" || fail "$name: the summary does not count the $records FASTQ records"
  samtools flagstat "$output/reads.sam" >"$run.flagstat" 2>&1 || { fail "$name: samtools flagstat:"; cat "$run.flagstat"; }
  local primary
  primary=$(samtools view -c -F 0x900 "$output/reads.sam" 2>/dev/null)
  [ "$primary" = "$records" ] || fail "$name: reads.sam holds $primary primary records for $records FASTQ records"
  samtools import -0 "$output/reads.fastq" -o "$run.imported.sam" >"$run.import" 2>&1 ||
    { fail "$name: samtools import:"; cat "$run.import"; }
  local imported
  imported=$(samtools view -c "$run.imported.sam" 2>/dev/null)
  [ "$imported" = "$records" ] || fail "$name: samtools import read $imported of $records records"
  written=$records
}

# start_stand_in NAME [OPTION...]: a stand-in of this check's own on
# $work/NAME.sock; sets $endpoint and $server_pid.
start_stand_in() {
  local name=$1
  shift
  endpoint="ipc://$work/$name.sock"
  "$build/tools/stand_in_server" --endpoint "$endpoint" "$@" >"$work/$name.server" 2>&1 &
  server_pid=$!
  started+=("$server_pid")
  wait_for "$work/$name.server" '^READY' "$server_pid" ||
    { echo "the stand-in $name did not start"; cat "$work/$name.server"; exit 1; }
}

cpp=$build/examples/stream_reads
python=(/usr/bin/python3 "$source/examples/stream_reads.py")

# Every phase a signal may come in, for the C++ example; the demo runs it, so
# the demo is checked where it adds something of its own (its stand-in, its
# passing on of the signal, its installation and build). Python's example
# has its own table in python/tests/test_example.py.
#   installing: packages that seem missing (a dpkg that knows none) and an
#               apt-get that installs for 20 s, both stand-ins first on PATH
#   building:   into a new build folder, a second after the build began
#   streaming:  a million reads against a stand-in that calls them all
#   connecting: to a port nothing listens on
#   final:      three reads, of which the stand-in returns the first and
#               holds the rest: the run waits for them when the signal comes
#   gone:       the same, with the stand-in frozen once the last read was
#               passed: the client is reconnecting, which the library does
#               not cut short
#   statistics: three reads, all returned, and a stand-in that never answers
#               the statistics query at the end (with a long query time-out)
# Bounds, from the signal: a stopped run gives the reads it sent 5 s and the
# end of the connection 2 s more; the rest is the margin for a loaded machine.
# Where the server holds reads, the run must have waited the 5 s for them.
# program | phase | signal | to the process or its group | exit code | least ms | most ms
cases="\
stream_reads streaming INT process 130 0 12000
stream_reads streaming TERM process 143 0 12000
stream_reads connecting TERM process 143 0 5000
stream_reads final TERM process 143 4500 9000
stream_reads gone INT process 130 4500 12000
stream_reads statistics TERM process 143 0 5000
demo installing TERM process 143 0 4000
demo installing INT group 130 0 4000
demo building INT group 130 0 5000
demo building TERM process 143 0 5000
demo streaming INT group 130 0 12000
demo streaming TERM process 143 0 12000
demo final INT group 130 4500 9000"

hold='reply kind=GET_FIRST_CALLED_BLOCK with=NONE_PENDING after=1 count=0'
mkdir -p "$work/tmp"
# The package tools of the installing phase. The installation names this
# check's folder in its command line, so that it shows if it is left running.
fake_packages=$work/fake-packages
mkdir "$fake_packages"
printf '#!/bin/sh\nexit 1\n' >"$fake_packages/dpkg"
printf '#!/bin/sh\nexec "$@"\n' >"$fake_packages/sudo"
printf '#!/bin/bash\n[ "$1" = install ] || exit 0\necho "installation under way"\nexec -a "$0" sleep 20\n' \
  >"$fake_packages/apt-get"
chmod +x "$fake_packages"/*
while read -r program phase signal target expected least most; do
  name="$program SIG$signal while $phase, to the $target"
  run=$work/$program-$phase-$signal
  output=$run-out
  arguments=()
  least_records=1
  server=""
  demo_environment=(QUORVEL_DEMO_BUILD="$build")
  case $phase in
    installing)
      demo_environment+=(PATH="$fake_packages:$PATH")
      ready=("$run.out:^installation under way") ;;
    building)
      demo_environment=(QUORVEL_DEMO_BUILD="$run-build" QUORVEL_BUILD_JOBS=2)
      ready=("$run.out:^== building into") ;;
    streaming)
      arguments=(--reads 1000000)
      if [ "$program" = stream_reads ]; then
        start_stand_in "$phase-$signal"
        server=$endpoint
      fi
      ready=("$run.err:received [1-9]") ;;
    connecting)
      port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
      server="127.0.0.1:$port"
      ready=("$run.out:^connecting to") ;;
    final|gone)
      start_stand_in "$program-$phase" --fault "$hold"
      server=$endpoint
      arguments=(--reads 3)
      # Waiting, with the one read the stand-in returns back.
      ready=("$run.err:waiting up to 600 s" "$run.err:received 1") ;;
    statistics)
      start_stand_in "$phase" --fault "silent kind=GET_STATISTICS count=0"
      server=$endpoint
      arguments=(--reads 3 --query-timeout 60000)
      least_records=3
      ready=("$run.out:^  output:") ;;
  esac
  if [ "$program" = stream_reads ]; then
    command=("$cpp" --server "$server" --output "$output" "${arguments[@]}")
  else
    # Its temporary folder goes into the check's, so that what it leaves
    # running or lying there shows.
    command=(env TMPDIR="$work/tmp" "${demo_environment[@]}" QUORVEL_DEMO_OUTPUT="$output"
             bash "$source/scripts/demo" ${server:+--server "$server"} "${arguments[@]}")
  fi
  # A job of its own, as a terminal's shell starts a command: its own process
  # group, and SIGINT not ignored (a script's background command ignores it,
  # and a shell cannot trap what it was started ignoring).
  set -m
  "${command[@]}" >"$run.out" 2>"$run.err" </dev/null &
  pid=$!
  set +m
  started+=("$pid")
  reached=1
  for condition in "${ready[@]}"; do
    wait_for "${condition%%:*}" "${condition#*:}" "$pid" || reached=0
  done
  if [ "$reached" -eq 0 ]; then
    fail "$name: the run did not reach the phase"; cat "$run.out" "$run.err"; continue
  fi

  if [ "$phase $signal" = "streaming INT" ]; then
    # Meanwhile no other run may write into its folder: the Python example
    # checks that before it loads the module, so it needs no pelmora build.
    if [ "$program" = stream_reads ]; then
      others=("$cpp --server $server --reads 5 --output $output"
              "${python[*]} --server 5555 --reads 5 --output $output")
    else
      # The demo refuses before it builds anything.
      others=("env TMPDIR=$work/tmp QUORVEL_DEMO_BUILD=$build QUORVEL_DEMO_OUTPUT=$output bash $source/scripts/demo --reads 5")
    fi
    for other in "${others[@]}"; do
      # shellcheck disable=SC2086
      $other >"$work/other.out" 2>"$work/other.err" </dev/null
      code=$?
      if [ "$code" -ne 1 ] || ! grep -q "another run is writing into $output" "$work/other.err" ||
         grep -q '== building' "$work/other.out"; then
        fail "$name: second run into one folder ($other): exit code $code"; cat "$work/other.out" "$work/other.err"
      fi
    done
  fi
  if [ "$phase" = gone ]; then
    kill -STOP "$server_pid"
  fi
  if [ "$phase" = building ]; then
    # Well into the build step: configuring, or compiling already.
    sleep 1
  fi

  signalled=$(now_ms)
  if [ "$target" = group ]; then
    kill -s "$signal" -- "-$pid"
  else
    kill -s "$signal" "$pid"
  fi
  end_within "$name" "$pid" "$signalled" "$expected" "$least" "$most"
  said="exit code $code after $took ms"
  if [ "$phase" != gone ] && grep -nE 'Traceback|KeyboardInterrupt|Timeout|timed_out|Connection error' "$run.out" "$run.err"; then
    fail "$name: a traceback or a time-out was reported"
  fi
  if [ "$phase" = connecting ]; then
    grep -q 'stopped before any read was sent' "$run.err" || { fail "$name: no word"; cat "$run.err"; }
  elif [ "$phase" = installing ] || [ "$phase" = building ]; then
    next='^== building'
    [ "$phase" = installing ] || next='^== starting'
    ! grep -q "$next" "$run.out" || fail "$name: the demo went on to the next step"
    leftovers=$(left_running "$fake_packages"; left_running "$run-build")
    [ -z "$leftovers" ] || fail "$name: still running: $leftovers"
  else
    check_written "$name" "$output" "$run" "$least_records"
    said+=", $written reads written"
  fi
  if [ "$phase" = gone ]; then
    grep -q 'the connection did not end within 2 s; ending without it' "$run.err" ||
      { fail "$name: the run did not say it left the connection"; cat "$run.err"; }
  fi
  if [ "$program" = demo ]; then
    leftovers=$(left_running "$work/tmp")
    [ -z "$leftovers" ] || fail "$name: still running: $leftovers"
    [ -z "$(ls -A "$work/tmp")" ] || fail "$name: left in its temporary folder: $(ls -A "$work/tmp")"
  fi
  if [ -n "$server" ] && [ "$phase" != connecting ]; then
    kill -KILL "$server_pid" 2>/dev/null
    wait "$server_pid" 2>/dev/null
  fi
  echo "$name: $said"
done <<<"$cases"

# A check of whether a run writes into a folder takes the folder's lock for a
# moment (scripts/demo does, before it builds): a run starting then is not
# turned away. Held here for longer than such a check takes.
start_stand_in lock-check
output=$work/checked-out
mkdir "$output"
flock "$output" bash -c 'echo held >"$1"; sleep 0.3' check "$work/checking" &
checker=$!
started+=("$checker")
wait_for "$work/checking" held "$checker" || fail "the check did not take the lock"
"$cpp" --server "$endpoint" --reads 5 --output "$output" >"$work/checked.out" 2>"$work/checked.err" </dev/null
code=$?
[ "$code" -eq 0 ] || { fail "a run while the folder's lock was checked: exit code $code"; cat "$work/checked.err"; }
wait "$checker"

if [ "$failures" -ne 0 ]; then
  echo "$failures failures"
  exit 1
fi
echo "example stop checks passed"
