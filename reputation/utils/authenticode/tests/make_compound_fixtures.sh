#!/bin/bash
# Makes the compound-file tests' installer packages in $1 with msibuild: a small one with
# a mini stream, a regular stream and a signature stream, and one whose 15.6 MB stream
# needs 237 FAT sectors: two DIFAT sectors.
set -euo pipefail
out=$1
msibuild=${MSIBUILD:-msibuild}
rm -rf "$out.tmp"
mkdir -p "$out.tmp"
cd "$out.tmp"
printf 'payload bytes\n' > payload.bin
head -c 5000 /dev/zero | tr '\0' 'R' > regular.bin
printf 'signature bytes\n' > signature.bin
"$msibuild" small.msi -s "Halvo Test"
"$msibuild" small.msi -a Payload payload.bin
"$msibuild" small.msi -a Regular regular.bin
"$msibuild" small.msi -a $'\x05DigitalSignature' signature.bin
head -c 15370000 /dev/zero | tr '\0' 'L' > large.bin
"$msibuild" large.msi -s "Halvo Test"
"$msibuild" large.msi -a Large large.bin
rm -f large.bin
cd ..
rm -rf "$out"
mv "$out.tmp" "$out"
touch "$out/stamp"
