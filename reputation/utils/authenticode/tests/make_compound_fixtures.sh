#!/bin/bash
# Makes the compound-file tests' installer packages in $1 with msibuild: a small one with
# a mini stream, a regular stream and a signature stream, and one whose 15.6 MB stream
# needs 237 FAT sectors: two DIFAT sectors. The small one is signed by osslsigncode with
# the test CA's leaf from the Authenticode fixtures in $2 (SHA-256, then a nested SHA-1
# signature), and a signed copy gets one byte of its regular stream flipped. The digests
# osslsigncode computes go to <package>.digests as <ALG>_current (the one the signature
# carries) and <ALG>_calculated (of the file as it is); verify.txt holds its verdict on each
# package (1 accepted) with the test root as the anchor.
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
# A signed copy with bytes appended, and one with a byte of its signature value changed
# (found by a few bytes near the end of the extracted signature, which lie in one piece).
cp small_signed.msi small_appended.msi
printf 'appended bytes' >> small_appended.msi
cp small_signed.msi small_sigedit.msi
msi_hex=$(od -An -tx1 -v small_signed.msi | tr -d ' \n')
at=
for back in 24 40 56 72 88; do
    needle=$(tail -c $back small_signed.der | head -c 8 | od -An -tx1 -v | tr -d ' \n')
    at=$(awk -v h="$msi_hex" -v n="$needle" 'BEGIN { i = index(h, n); if (i % 2 == 1) print (i - 1) / 2 }')
    [ -n "$at" ] && break
done
[ -n "$at" ]
byte=$(od -An -tx1 -j "$at" -N1 small_sigedit.msi | tr -d ' ')
if [ "$byte" = 5a ]; then printf 'Y'; else printf 'Z'; fi |
    dd of=small_sigedit.msi bs=1 seek="$at" conv=notrunc status=none
for package in small_signed small_nested small_flipped; do
    { "$osslsigncode" verify -in $package.msi 2>/dev/null || true; } | awk '
        /^Message digest algorithm +:/ { alg = $NF }
        /^Current DigitalSignature/ { print alg "_current=" $4 }
        /^Calculated DigitalSignature/ { print alg "_calculated=" $4 }' > $package.digests
    grep -q _calculated= $package.digests
done
# What osslsigncode's verify says of each package with the test root as the trust anchor.
for package in small small_signed small_nested small_flipped small_appended small_sigedit; do
    if "$osslsigncode" verify -CAfile "$signing/root.pem" -in $package.msi > /dev/null 2>&1; then
        echo "$package=1"
    else
        echo "$package=0"
    fi
done > verify.txt
cd ..
rm -rf "$out"
mv "$out.tmp" "$out"
touch "$out/stamp"
