#!/bin/bash
# Makes the embedded-signature road's fixtures in $1: the unsigned PE32+ and PE32 images
# ($2, the Authenticode fixtures), installer package ($3) and cabinet ($4), signed by
# osslsigncode with the build's own signing identities ($5, <build>/signing):
#   <stem>_build    the build's signer (SHA-256) with its chain up to the pinned root,
#                   as halvo_sign signs (nothing here keeps the root but its pin)
#   <stem>_nested   that, plus a nested SHA-1 signature by the same signer
#   <stem>_other    the unrelated root's leaf (same subject names)
#   <stem>_expired  the build CA's leaf valid in 2000 only
#   <stem>_nousage  the build CA's leaf without the code-signing usage
#   <stem>_flipped  <stem>_build with one covered byte flipped
#   <stem>_nestbad  (images only) <stem>_build's primary signature, sound, and a nested
#                   SHA-1 one made over the flipped bytes: only the nested digest differs
# and image_detached.exe with a detached "<file>.sig" made as halvo_sign makes one, for
# comparing the two roads' records, and image_both.exe, image_other.exe with such a
# "<file>.sig" beside it. verify.txt holds osslsigncode's verdict on each signed file with
# the pinned root as the only anchor (every signature of a file; <stem>_nestbad is left
# out, its primary being sound): ok, digest (the file digest differs), root (the
# chain ends in another root), expired or usage (the signer may not sign code).
set -euo pipefail
out=$1
images=$(cd "$2" && pwd)
packages=$(cd "$3" && pwd)
cabinets=$(cd "$4" && pwd)
signing=$(cd "$5" && pwd)
osslsigncode=${OSSLSIGNCODE:-osslsigncode}
openssl=${OPENSSL:-openssl}
rm -rf "$out.tmp"
mkdir -p "$out.tmp"
cd "$out.tmp"

sign() {  # sign <signer prefix> <chain> <digest> [-nest] <in> <out>
    local who=$1 chain=$2 alg=$3
    shift 3
    "$osslsigncode" sign -certs "$signing/$who.pem" -key "$signing/$who.key" -ac "$signing/$chain" \
        -h "$alg" "$@" > /dev/null
}
# flip <file> <offset>: one covered byte changed.
flip() {
    local byte
    byte=$(od -An -tu1 -j "$2" -N1 "$1" | tr -d ' ')
    printf "\\x$(printf %02x $((byte ^ 1)))" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}

for pair in image:"$images/image.exe" image32:"$images/image32.exe" package:"$packages/small.msi" \
            cabinet:"$cabinets/plain.cab"; do
    stem=${pair%%:*}
    base=${pair#*:}
    ext=${base##*.}
    sign signer chain.pem sha256 -in "$base" -out "${stem}_build.$ext"
    sign signer chain.pem sha1 -nest -in "${stem}_build.$ext" -out "${stem}_nested.$ext"
    sign other-signer other-root.pem sha256 -in "$base" -out "${stem}_other.$ext"
    sign expired-signer chain.pem sha256 -in "$base" -out "${stem}_expired.$ext"
    sign nousage-signer chain.pem sha256 -in "$base" -out "${stem}_nousage.$ext"
    cp "${stem}_build.$ext" "${stem}_flipped.$ext"
    case $ext in
        exe) at=58 ;;  # the DOS header's reserved words
        msi) at=$(grep -obam1 RRRR "${stem}_flipped.$ext" | awk -F: 'NR == 1 { print $1 }') ;;
        cab) at=$(grep -obam1 QQQQ "${stem}_flipped.$ext" | awk -F: 'NR == 1 { print $1 }') ;;
    esac
    flip "${stem}_flipped.$ext" "$at"
    if [[ $ext == exe ]]; then
        # Nested over the flipped bytes, then the byte flipped back.
        sign signer chain.pem sha1 -nest -in "${stem}_flipped.$ext" -out "${stem}_nestbad.$ext"
        flip "${stem}_nestbad.$ext" "$at"
    fi
done

cp "$images/image.exe" image_detached.exe
cp image_other.exe image_both.exe
for file in image_detached.exe image_both.exe; do
    "$openssl" cms -sign -binary -md sha256 -nosmimecap -in $file -signer "$signing/signer.pem" \
        -inkey "$signing/signer.key" -certfile "$signing/chain.pem" -outform DER -out $file.sig
done

for file in *_build.* *_nested.* *_other.* *_expired.* *_nousage.* *_flipped.*; do
    if report=$("$osslsigncode" verify -CAfile "$signing/root.pem" -in "$file" 2>&1); then
        verdict=ok
    else
        verdict=failed
    fi
    # osslsigncode 2.x also exits 0 on some refusals: its summary line decides.
    if grep -q "MISMATCH" <<<"$report"; then
        verdict=digest
    elif grep -q "self-signed certificate in certificate chain" <<<"$report"; then
        verdict=root
    elif grep -q "certificate has expired" <<<"$report"; then
        verdict=expired
    elif grep -q "Unsupported Signer's certificate purpose" <<<"$report"; then
        verdict=usage
    elif ! grep -q "^Succeeded" <<<"$report"; then
        [[ $verdict == ok ]] && verdict=failed
    fi
    echo "$file=$verdict"
done > verify.txt
if grep -q "=failed$" verify.txt; then
    echo "osslsigncode gave an unexpected verdict:" >&2
    cat verify.txt >&2
    exit 1
fi
cd ..
rm -rf "$out"
mv "$out.tmp" "$out"
touch "$out/stamp"
