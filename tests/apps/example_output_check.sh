#!/usr/bin/env bash
# Runs the example program against the stand-in server and checks that the
# FASTQ and SAM it writes are accepted by samtools, that every read's
# base-modification fields say what the stand-in computed, and that records
# lost on the way to the disk fail the run.
# Usage: example_output_check.sh BUILD_DIR
set -euo pipefail
build=$1
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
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
  --config si_dna_std_modbases.cfg --align-ref "$work/reference.fasta" --barcode-kits SI-BC12 >"$work/run.out" 2>"$work/run.err" || {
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

# The configuration calls base modifications: each primary record carries
# MM, ML and MN, and they list what the stand-in's rule gives for the read.
checked=$(python3 "$source_dir/python/tests/stand_in_base_mods.py" "$work/view.sam") || {
  echo "base-modification fields differ from the stand-in's: $checked"; exit 1; }
[ "$checked" -eq "$reads" ] || { echo "expected $reads records with base modifications, found $checked"; exit 1; }
# htslib's own reading of MM and ML, on the aligned records: it fails on
# fields that do not fit the record's sequence.
samtools sort -o "$work/sorted.bam" "$work/out/reads.sam"
samtools mpileup -M "$work/sorted.bam" 2>"$work/mpileup.err" >"$work/mpileup.out" || {
  cat "$work/mpileup.err"; exit 1; }
grep -q '\[' "$work/mpileup.out" || { echo "samtools mpileup shows no base modification"; exit 1; }

# Records that do not reach the disk fail the run, also when only the last
# flush finds the disk full.
mkdir "$work/full"
ln -s /dev/full "$work/full/reads.fastq"
code=0
"$build/examples/stream_reads" --server "$endpoint" --reads 5 --output "$work/full" >"$work/full.out" 2>"$work/full.err" || code=$?
[ "$code" -eq 1 ] || { echo "a run whose FASTQ could not be written ended with $code"; cat "$work/full.err"; exit 1; }
grep -q "could not write all of reads.fastq and reads.sam into $work/full" "$work/full.err" || {
  echo "a run whose FASTQ could not be written did not say so"; cat "$work/full.err"; exit 1; }
echo "example output accepted by samtools: $reads reads, with base modifications"
