#!/bin/bash
# Makes the cabinet tests' fixtures in $1 with gcab: stored.cab (two stored files),
# mszip.cab (the same, MSZIP-compressed) and many.cab (forty small MSZIP files).
set -euo pipefail
out=$1
gcab=${GCAB:-gcab}
rm -rf "$out.tmp"
mkdir -p "$out.tmp/in"
cd "$out.tmp/in"
printf 'payload bytes\n' > payload.txt
# Compressible, more than one 32 KiB block.
for i in $(seq 1 3000); do printf 'line %05d of the data file\n' "$i"; done > data.bin
"$gcab" -c -n ../stored.cab payload.txt data.bin
"$gcab" -c -z -n ../mszip.cab payload.txt data.bin
for i in $(seq 1 40); do printf 'file %d\n' "$i" > "f$i.txt"; done
"$gcab" -c -z -n ../many.cab f*.txt
cd ..
rm -rf in
cd ..
rm -rf "$out"
mv "$out.tmp" "$out"
