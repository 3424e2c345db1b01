#!/usr/bin/env bash
# Runs the example program against the stand-in server and checks that the
# FASTQ and SAM it writes are accepted by samtools.
# Usage: example_output_check.sh BUILD_DIR
set -euo pipefail
build=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-example.XXXXXX")
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

endpoint="ipc://$work/server.sock"
"$build/tools/stand_in_server" --endpoint "$endpoint" >"$work/server.out" 2>&1 &
server_pid=$!
for _ in $(seq 100); do
  grep -q '^READY' "$work/server.out" && break
  sleep 0.1
done
grep -q '^READY' "$work/server.out"
printf '>synthetic\nACGT\n' >"$work/reference.fasta"

reads=40
"$build/examples/stream_reads" --server "$endpoint" --reads "$reads" --output "$work/out" \
  --align-ref "$work/reference.fasta" --barcode-kits SI-BC12 >"$work/run.out" 2>"$work/run.err" || {
  cat "$work/run.out" "$work/run.err"; exit 1; }

fastq_records=$(( $(wc -l <"$work/out/reads.fastq") / 4 ))
[ "$fastq_records" -eq "$reads" ] || { echo "expected $reads FASTQ records, found $fastq_records"; exit 1; }

# Every read is written once as its primary (or unmapped) record.
samtools view -h "$work/out/reads.sam" >"$work/view.sam"
primary=$(samtools view -c -F 0x900 "$work/out/reads.sam")
[ "$primary" -eq "$reads" ] || { echo "expected $reads primary SAM records, found $primary"; exit 1; }
samtools view -H "$work/out/reads.sam" | grep -q '^@SQ' || { echo "the server's SAM header is missing"; exit 1; }

# The FASTQ header carries SAM fields; import must take them.
samtools import -T '*' -o "$work/imported.sam" "$work/out/reads.fastq"
imported=$(samtools view -c "$work/imported.sam")
[ "$imported" -eq "$reads" ] || { echo "samtools import read $imported of $reads records"; exit 1; }
echo "example output accepted by samtools: $reads reads"
