#!/usr/bin/env bash
# The benchmarks check their command line before they do any work: --help
# prints the usage and exits 0, a bad option or value is named on standard
# error with exit code 2. Stopped by SIGINT or SIGTERM, a bench removes its
# temporary folder, stops what it started and exits with 128 + the signal.
# No case runs a benchmark to its end.
# Usage: command_line_check.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
build=$1
source=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-bench-check.XXXXXX")
trap 'rm -rf "$work"' EXIT
# The benches make their folders here, where nothing else does.
export TMPDIR=$work/tmp
mkdir "$TMPDIR"
failures=0

fail() {
  echo "FAIL $*"
  failures=$((failures + 1))
}

# bench_command NAME: the command that runs bench NAME.
bench_command() {
  case $1 in
    *.py) echo /usr/bin/python3 "$source/bench/$1" ;;
    *) echo "$build/bench/$1" ;;
  esac
}

# Whatever the benches made in $TMPDIR, and any process still running there.
leftovers() {
  ls -A "$TMPDIR"
  pgrep -f "$TMPDIR/" || true
}

# Each case: expected exit code | text expected (standard output for 0,
# standard error otherwise) | bench and arguments (split at spaces).
cases="\
0	usage: caller_cost_bench [options]	caller_cost_bench --help
0	usage: end_to_end_bench [options]	end_to_end_bench -h
0	usage: many_clients_bench [options]	many_clients_bench --help
0	usage: memory_bench [options]	memory_bench --help
0	usage: bgzf_bench [MEGABYTES]	bgzf_bench --help
0	usage: python_read_path_bench.py	python_read_path_bench.py --help
2	--repeats takes a whole number from 1 to 1000, not \"x\"	caller_cost_bench --repeats x
2	--batch takes a whole number from 2 to 4294967295, not \"1\"	caller_cost_bench --batch 1
2	--repeats takes a whole number from 1 to 1000, not \"-1\"	many_clients_bench --repeats -1
2	--samples takes a whole number from 1 to 4294967295, not \"4294967296\"	many_clients_bench --samples 4294967296
2	--repeats takes a whole number from 1 to 1000, not \"0\"	end_to_end_bench --repeats 0
2	--transport takes one of ipc, tcp, both, not \"udp\"	end_to_end_bench --transport udp
2	unexpected argument \"extra\"	end_to_end_bench extra
2	--reads needs a value	memory_bench --reads
2	--queued takes a whole number from 1 to 4294967295, not \"1.5\"	memory_bench --queued 1.5
2	unknown option --bogus	memory_bench --bogus --help
2	MEGABYTES takes a whole number from 1 to 1024, not \"0\"	bgzf_bench 0
2	unexpected argument \"6\"	bgzf_bench 5 6
2	argument --repeats: takes a whole number from 1 to 1000, not \"-1\"	python_read_path_bench.py --repeats -1
2	argument --reads: takes a whole number from 1 to 4294967295, not \"5_0\"	python_read_path_bench.py --reads 5_0
2	--build $work/none lacks	python_read_path_bench.py --build $work/none"

while IFS=$'\t' read -r expected_code expected_text arguments; do
  read -r -a argv <<<"$arguments"
  # shellcheck disable=SC2046
  timeout 20 $(bench_command "${argv[0]}") "${argv[@]:1}" >"$work/out" 2>"$work/err" </dev/null
  code=$?
  shown=$work/err
  [ "$expected_code" -eq 0 ] && shown=$work/out
  if [ "$code" -ne "$expected_code" ]; then
    fail "$arguments: exit code $code, expected $expected_code"; cat "$work/err"
  elif ! grep -qF -- "$expected_text" "$shown"; then
    fail "$arguments: output lacks: $expected_text"; cat "$shown"
  elif [ "$expected_code" -ne 0 ] && [ -s "$work/out" ]; then
    fail "$arguments: printed on standard output"; cat "$work/out"
  fi
  if [ -n "$(leftovers)" ]; then
    fail "$arguments: the bench started work"; leftovers
    rm -rf "${TMPDIR:?}"/*
  fi
done <<<"$cases"

# Each case: signal | what shows the bench is at work (a path below $TMPDIR,
# a glob) | bench and arguments. Long runs: a stopped one must not finish first.
signal_cases="\
TERM	quorvel_bench_*/control	memory_bench
INT	quorvel_bench_*/control	end_to_end_bench --transport ipc
INT	quorvel_bench_*	bgzf_bench
TERM	quorvel_pybench_*/server	python_read_path_bench.py --build $build --repeats 1000"

while IFS=$'\t' read -r signal marker arguments; do
  read -r -a argv <<<"$arguments"
  # A job started with & in a script ignores SIGINT unless it sets its own
  # handling, which each bench must; so the case shows that too.
  # shellcheck disable=SC2046
  $(bench_command "${argv[0]}") "${argv[@]:1}" >"$work/out" 2>"$work/err" </dev/null &
  pid=$!
  at_work=no
  for _ in $(seq 300); do
    # shellcheck disable=SC2086
    if compgen -G "$TMPDIR/"$marker >/dev/null; then
      at_work=yes
      break
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ "$at_work" != yes ]; then
    fail "$arguments: never showed $marker"; cat "$work/err"
  fi
  kill -s "$signal" "$pid"
  for _ in $(seq 300); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    fail "$arguments: still running 30 s after SIG$signal"
    kill -KILL "$pid"
  fi
  wait "$pid"
  code=$?
  expected=$((128 + $(kill -l "$signal")))
  # Children are stopped before the bench exits; a moment's grace for the
  # kernel to take them off the process list.
  for _ in $(seq 20); do
    [ -z "$(leftovers)" ] && break
    sleep 0.1
  done
  if [ "$code" -ne "$expected" ]; then
    fail "$arguments: SIG$signal gave exit code $code, expected $expected"; cat "$work/err"
  fi
  if [ -n "$(leftovers)" ]; then
    fail "$arguments: SIG$signal left behind:"; leftovers
    for child in $(pgrep -f "$TMPDIR/"); do kill -KILL "$child"; done
    rm -rf "${TMPDIR:?}"/*
  fi
done <<<"$signal_cases"

if [ "$failures" -ne 0 ]; then
  echo "$failures failures"
  exit 1
fi
echo "bench command line checks passed"
