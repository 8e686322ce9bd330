#!/bin/bash
# Makes the cabinet tests' fixtures in $1 with gcab: an unsigned cabinet of two stored
# files, its copy signed by osslsigncode with the test CA's leaf from the Authenticode
# fixtures in $2 (SHA-256, then a nested SHA-1 signature), the signature osslsigncode
# extracts, and a signed copy with one data byte flipped. The digests osslsigncode
# computes go to <cabinet>.digests as <ALG>_current (the one the signature carries) and
# <ALG>_calculated (of the file as it is). osslsigncode prints no digest for an unsigned
# cabinet: plain.digests holds openssl's digests of everything but bytes 4 to 7, which is
# what the digest covers in a cabinet without reserve or chaining names. verify.txt holds
# osslsigncode's verdict on each cabinet (1 accepted) with the test root as the anchor.
set -euo pipefail
out=$1
signing=$(cd "$2" && pwd)
gcab=${GCAB:-gcab}
osslsigncode=${OSSLSIGNCODE:-osslsigncode}
openssl=${OPENSSL:-openssl}
rm -rf "$out.tmp"
mkdir -p "$out.tmp"
cd "$out.tmp"
printf 'payload bytes\n' > payload.txt
head -c 3000 /dev/zero | tr '\0' 'Q' > data.bin
"$gcab" -c plain.cab payload.txt data.bin
rm -f payload.txt data.bin
"$osslsigncode" sign -certs "$signing/leaf.pem" -key "$signing/leaf.key" -ac "$signing/inter.pem" \
    -h sha256 -in plain.cab -out signed.cab > /dev/null
"$osslsigncode" sign -nest -certs "$signing/leaf.pem" -key "$signing/leaf.key" -ac "$signing/inter.pem" \
    -h sha1 -in signed.cab -out nested.cab > /dev/null
"$osslsigncode" extract-signature -in signed.cab -out signed.der > /dev/null
# The first 'Q' of the signed cabinet is a byte of the stored data.
cp signed.cab flipped.cab
at=$(grep -obam1 QQQQ flipped.cab | awk -F: 'NR == 1 { print $1 }')
printf 'R' | dd of=flipped.cab bs=1 seek="$at" conv=notrunc status=none
for cabinet in signed nested flipped; do
    { "$osslsigncode" verify -in $cabinet.cab 2>/dev/null || true; } | awk '
        /^Message digest algorithm +:/ { alg = $NF }
        /^Current message digest/ { print alg "_current=" $5 }
        /^Calculated message digest/ { print alg "_calculated=" $5 }' > $cabinet.digests
    grep -q _calculated= $cabinet.digests
done
for alg in SHA1 SHA256; do
    printf '%s_calculated=%s\n' $alg \
        "$({ head -c 4 plain.cab; tail -c +9 plain.cab; } | "$openssl" dgst -"${alg,,}" -r | awk '{ print toupper($1) }')"
done > plain.digests
# What osslsigncode's verify says of each cabinet with the test root as the trust anchor.
for cabinet in plain signed nested flipped; do
    if "$osslsigncode" verify -CAfile "$signing/root.pem" -in $cabinet.cab > /dev/null 2>&1; then
        echo "$cabinet=1"
    else
        echo "$cabinet=0"
    fi
done > verify.txt
cd ..
rm -rf "$out"
mv "$out.tmp" "$out"
touch "$out/stamp"
