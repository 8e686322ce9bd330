#!/bin/bash
# Makes the compound-file tests' installer packages in $1 with msibuild: a small one with
# a mini stream, a regular stream and a signature stream, and one whose 15.6 MB stream
# needs 237 FAT sectors: two DIFAT sectors. The small one is signed by osslsigncode with
# the test CA's leaf from the Authenticode fixtures in $2 (SHA-256, then a nested SHA-1
# signature), and a signed copy gets one byte of its regular stream flipped. The digests
# osslsigncode computes go to <package>.digests as <ALG>_current (the one the signature
# carries) and <ALG>_calculated (of the file as it is).
set -euo pipefail
out=$1
signing=$(cd "$2" && pwd)
msibuild=${MSIBUILD:-msibuild}
osslsigncode=${OSSLSIGNCODE:-osslsigncode}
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
"$osslsigncode" sign -certs "$signing/leaf.pem" -key "$signing/leaf.key" -ac "$signing/inter.pem" \
    -h sha256 -in small.msi -out small_signed.msi > /dev/null
"$osslsigncode" sign -nest -certs "$signing/leaf.pem" -key "$signing/leaf.key" -ac "$signing/inter.pem" \
    -h sha1 -in small_signed.msi -out small_nested.msi > /dev/null
"$osslsigncode" extract-signature -in small_signed.msi -out small_signed.der > /dev/null
# The first 'R' of the signed package is the regular stream's first byte.
cp small_signed.msi small_flipped.msi
at=$(grep -obam1 RRRR small_flipped.msi | awk -F: 'NR == 1 { print $1 }')
printf 'S' | dd of=small_flipped.msi bs=1 seek="$at" conv=notrunc status=none
for package in small_signed small_nested small_flipped; do
    { "$osslsigncode" verify -in $package.msi 2>/dev/null || true; } | awk '
        /^Message digest algorithm +:/ { alg = $NF }
        /^Current DigitalSignature/ { print alg "_current=" $4 }
        /^Calculated DigitalSignature/ { print alg "_calculated=" $4 }' > $package.digests
    grep -q _calculated= $package.digests
done
cd ..
rm -rf "$out"
mv "$out.tmp" "$out"
touch "$out/stamp"
