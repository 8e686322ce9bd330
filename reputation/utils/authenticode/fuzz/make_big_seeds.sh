#!/bin/bash
# Makes big seeds for the signature fuzz targets in $2 from the test fixtures in $1:
# certificates with a comment of 50 000 to 70 000 bytes (lengths of two and three bytes),
# a signature carrying a dozen of them and a PE image signed with them, each up to 1 MiB.
# Faults in the length arithmetic only show in inputs this big, beyond the fuzzer's own.
set -euo pipefail
fixtures=$1
out=$2
openssl=${OPENSSL:-openssl}
osslsigncode=${OSSLSIGNCODE:-osslsigncode}
rm -rf "$out.tmp"
mkdir -p "$out.tmp"
cd "$out.tmp"

"$openssl" req -new -nodes -newkey rsa:2048 -keyout big.key -out big.csr \
    -subj "/O=Halvo Test/CN=Halvo Test Big Certificates" 2>/dev/null
: > bigcerts.pem
for i in $(seq 1 12); do
    printf '[big]\nbasicConstraints = CA:false\nnsComment = %s\n' \
        "$(head -c $((i % 2 ? 70000 : 50000)) /dev/zero | tr '\0' "$(printf "\\x$(printf %02x $((96 + i)))")")" > ext.cnf
    "$openssl" x509 -req -in big.csr -signkey big.key -set_serial $i -days 3650 -sha256 \
        -extfile ext.cnf -extensions big 2>/dev/null >> bigcerts.pem
done
"$openssl" x509 -in bigcerts.pem -outform DER -out big_cert.der
"$openssl" cms -sign -binary -nodetach -outform DER -econtent_type 1.3.6.1.4.1.311.2.1.4 -md sha256 \
    -signer "$fixtures/leaf.pem" -inkey "$fixtures/leaf.key" -certfile bigcerts.pem \
    -in "$fixtures/content.der" -out big_signed.der
"$osslsigncode" sign -certs "$fixtures/leaf.pem" -key "$fixtures/leaf.key" -ac bigcerts.pem -h sha256 \
    -in "$fixtures/image.exe" -out big_signed.exe > /dev/null
rm -f big.key big.csr ext.cnf bigcerts.pem
for seed in *; do
    (( $(stat -c %s "$seed") <= 1048576 )) || { echo "make_big_seeds: $seed is over 1 MiB" >&2; exit 1; }
done
cd ..
rm -rf "$out"
mv "$out.tmp" "$out"
