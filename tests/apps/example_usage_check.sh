#!/usr/bin/env bash
# The example programs refuse bad command lines with exit code 2 and a message
# naming the option and the value, and give up on a server that does not
# answer when they said they would, saying so at once. scripts/demo shows its
# usage at once, and the scripts check the number of build jobs they are given.
# Usage: example_usage_check.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
build=$1
source=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-example-usage.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0

long_path="ipc:///tmp/$(printf 'x%.0s' $(seq 120))"

# Each case: expected exit code | expected text in standard error | arguments
# (a tab between the fields; the arguments split at spaces). The C++ and the
# Python example follow the same rules, so most cases run against both.
both_cases="\
2	--reads takes a whole number from 1 to 4294967295, not \"-1\"	--server 5555 --reads -1
2	--reads takes a whole number from 1 to 4294967295, not \"5x\"	--server 5555 --reads 5x
2	--reads takes a whole number from 1 to 4294967295, not \"0\"	--server 5555 --reads 0
2	--reads takes a whole number from 1 to 4294967295, not \"4294967296\"	--server 5555 --reads 4294967296
2	--reads takes a whole number from 1 to 4294967295, not \" 7\"	--server 5555 --reads \x207
2	--seed takes a whole number from 0 to 18446744073709551615, not \"-3\"	--server 5555 --seed -3
2	--seed takes a whole number from 0 to 18446744073709551615, not \"18446744073709551616\"	--server 5555 --seed 18446744073709551616
2	--query-timeout takes a whole number from 1 to 4294967295, not \"0\"	--server 5555 --query-timeout 0
2	--reconnect-timeout takes a whole number from 0 to 4294967295, not \"1.5\"	--server 5555 --reconnect-timeout 1.5
2	unknown option --bogus	--server 5555 --bogus
2	unknown option --bogus	--bogus --server 5555
2	cannot use the address \"foo:bar\" given to --server: the port after the colon	--server foo:bar
2	cannot use the address \"localhost:0\" given to --server: the port after the colon	--server localhost:0
2	cannot use the address \"localhost:99999\" given to --server: the port after the colon	--server localhost:99999
2	cannot use the address \":5555\" given to --server: the host before the colon	--server :5555
2	cannot use the address \"a b:5555\" given to --server: the host before the colon	--server a\x20b:5555
2	cannot use the address \"tcp://127.0.0.1:5555\" given to --server: give HOST:PORT without a scheme	--server tcp://127.0.0.1:5555
2	cannot use the address \"ipc://\" given to --server: ipc:// needs the path	--server ipc://
2	cannot use the address \"inproc://server\" given to --server: inproc:// reaches only a server inside	--server inproc://server
2	given to --server: the socket path is longer than 107 bytes	--server $long_path
2	cannot use the address \"70000\" given to --server: a port is a number from 1 to 65535	--server 70000
2	unexpected argument \"extra\"	--server 5555 extra"

cpp_cases="\
2	--reads needs a value	--server 5555 --reads
2	--server ADDRESS is required	--reads 5"

python_cases="\
2	--reads takes a whole number from 1 to 4294967295, not \"5_0\"	--server 5555 --reads 5_0
2	--threads takes a whole number from 1 to 100, not \"0\"	--server 5555 --threads 0
2	--threads takes a whole number from 1 to 100, not \"101\"	--server 5555 --threads 101
2	unknown option --read	--server 5555 --read 5"

# run_case NAME COMMAND... : checks the case read from $expected_code, $expected_text.
run_case() {
  local name=$1
  shift
  "$@" >"$work/out" 2>"$work/err" </dev/null
  local code=$?
  if [ "$code" -ne "$expected_code" ]; then
    echo "FAIL $name $*: exit code $code, expected $expected_code"; cat "$work/err"; failures=$((failures + 1))
  elif ! grep -qF -- "$expected_text" "$work/err"; then
    echo "FAIL $name $*: standard error lacks: $expected_text"; cat "$work/err"; failures=$((failures + 1))
  fi
}

run_table() {
  local name=$1 table=$2
  shift 2
  local arguments
  while IFS=$'\t' read -r expected_code expected_text arguments; do
    # Arguments split at spaces; \x20 stands for a space inside one.
    local -a argv=()
    local word
    for word in $arguments; do
      argv+=("$(printf '%b' "$word")")
    done
    run_case "$name" "$@" "${argv[@]}"
  done <<<"$table"
}

cpp=$build/examples/stream_reads
run_table "stream_reads" "$both_cases" "$cpp" --output "$work/out-cpp"
run_table "stream_reads" "$cpp_cases" "$cpp" --output "$work/out-cpp"
# The Python example checks its command line before it loads the module, so
# these cases need no pelmora build.
python=(/usr/bin/python3 "$source/examples/stream_reads.py")
run_table "stream_reads.py" "$both_cases" "${python[@]}" --output "$work/out-py"
run_table "stream_reads.py" "$python_cases" "${python[@]}" --output "$work/out-py"

# A port on this machine that nothing listens on: the program says at once
# how long it will try, then gives up at that time with a hint. Attempts of
# four 500 ms polls: the second ends at 4 s, after the 3 s window.
port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
started=$(date +%s%3N)
"$cpp" --server "127.0.0.1:$port" --reads 3 --reconnect-timeout 3 --query-timeout 500 --output "$work/out-cpp" \
  >"$work/unreachable.out" 2>"$work/unreachable.err" </dev/null &
pid=$!
shown_while_connecting=no
while kill -0 "$pid" 2>/dev/null; do
  if grep -q "^connecting to 127.0.0.1:$port .*giving up after about 4 s" "$work/unreachable.out"; then
    # Still trying when the line is there: it was not held back in a buffer.
    kill -0 "$pid" 2>/dev/null && shown_while_connecting=yes
    break
  fi
  sleep 0.1
done
wait "$pid"
code=$?
elapsed=$(($(date +%s%3N) - started))
if [ "$shown_while_connecting" != yes ]; then
  echo "FAIL unreachable server: the connecting line with the time limit was not shown while connecting"
  cat "$work/unreachable.out"; failures=$((failures + 1))
fi
# Never sooner than said; later only by the margin for a loaded machine.
if [ "$code" -ne 1 ] || [ "$elapsed" -lt 3900 ] || [ "$elapsed" -gt 14000 ]; then
  echo "FAIL unreachable server: exit code $code after $elapsed ms, expected 1 after 4 s"; failures=$((failures + 1))
fi
if ! grep -q "could not connect to 127.0.0.1:$port: timed_out. No basecall server answered within about 4 s. Check that the server is running" "$work/unreachable.err"; then
  echo "FAIL unreachable server: no hint on standard error"; cat "$work/unreachable.err"; failures=$((failures + 1))
fi

# scripts/demo answers --help at once, before it builds or starts anything,
# and the scripts refuse a number of build jobs that is none.
QUORVEL_DEMO_BUILD="$work/no-build" bash "$source/scripts/demo" --help >"$work/out" 2>"$work/err" </dev/null
code=$?
if [ "$code" -ne 0 ] || ! grep -q '^usage: scripts/demo' "$work/out" || [ -e "$work/no-build" ]; then
  echo "FAIL scripts/demo --help: exit code $code"; cat "$work/out" "$work/err"; failures=$((failures + 1))
fi
for script in demo build; do
  QUORVEL_DEMO_BUILD="$work/no-build" QUORVEL_BUILD_JOBS=all bash "$source/scripts/$script" "$work/no-build" \
    >"$work/out" 2>"$work/err" </dev/null
  code=$?
  if [ "$code" -ne 2 ] || ! grep -q "QUORVEL_BUILD_JOBS takes a whole number from 1, not \"all\"" "$work/err" ||
     [ -e "$work/no-build" ]; then
    echo "FAIL scripts/$script with QUORVEL_BUILD_JOBS=all: exit code $code"; cat "$work/err"; failures=$((failures + 1))
  fi
done

if [ "$failures" -ne 0 ]; then
  echo "$failures failures"
  exit 1
fi
echo "example usage checks passed"
