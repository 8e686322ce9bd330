#!/bin/bash
# Makes the Authenticode tests' fixtures in $1: a throw-away RSA test CA (root,
# intermediate, code-signing leaf), an EC leaf, signed blobs of an SPC indirect-data
# content, and what the openssl tool reads from each certificate.
set -euo pipefail
out=$1
openssl=${OPENSSL:-openssl}
rm -rf "$out.tmp"
mkdir -p "$out.tmp"
cd "$out.tmp"

cat > ext.cnf <<'CNF'
[ca]
basicConstraints = critical,CA:true
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[leaf]
basicConstraints = CA:false
keyUsage = critical,digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
CNF

req() {  # name subject [key options]
    local name=$1 subject=$2
    shift 2
    "$openssl" req -new -nodes "$@" -keyout "$name.key" -out "$name.csr" -subj "$subject" 2>/dev/null
}
req root "/C=ZZ/O=Halvo Test/CN=Halvo Test Root" -newkey rsa:2048
"$openssl" x509 -req -in root.csr -signkey root.key -set_serial 1 -days 3650 -sha256 \
    -extfile ext.cnf -extensions ca -out root.pem 2>/dev/null
req inter "/C=ZZ/O=Halvo Test/OU=Signing/CN=Halvo Test Intermediate" -newkey rsa:2048
"$openssl" x509 -req -in inter.csr -CA root.pem -CAkey root.key -set_serial 0x1001 -days 3650 \
    -sha256 -extfile ext.cnf -extensions ca -out inter.pem 2>/dev/null
req leaf "/C=ZZ/O=Halvo Test/OU=Tools/CN=Halvo Test Code Signing" -newkey rsa:2048
"$openssl" x509 -req -in leaf.csr -CA inter.pem -CAkey inter.key -set_serial 0x012a -days 825 \
    -sha256 -extfile ext.cnf -extensions leaf -out leaf.pem 2>/dev/null
req ecleaf "/C=ZZ/O=Halvo Test/CN=Halvo Test EC Signing" -newkey ec -pkeyopt ec_paramgen_curve:P-256
"$openssl" x509 -req -in ecleaf.csr -CA inter.pem -CAkey inter.key -set_serial 0x2002 -days 825 \
    -sha256 -extfile ext.cnf -extensions leaf -out ecleaf.pem 2>/dev/null

# Ten CA certificates of one name and one key, each issuing all the others, and a
# leaf that any of them issued: a walk that repeats per path takes 10! checks.
req loopca "/O=Halvo Test/CN=Halvo Test Loop CA" -newkey rsa:2048
: > loop.pem
for i in $(seq 1 10); do
    "$openssl" x509 -req -in loopca.csr -signkey loopca.key -set_serial $i -days 3650 -sha256 \
        -extfile ext.cnf -extensions ca 2>/dev/null >> loop.pem
done
"$openssl" x509 -in loop.pem -out loopca.pem
cp loop.pem loop17.pem  # seventeen: one more same-name issuer than a walk takes
for i in $(seq 11 17); do
    "$openssl" x509 -req -in loopca.csr -signkey loopca.key -set_serial $i -days 3650 -sha256 \
        -extfile ext.cnf -extensions ca 2>/dev/null >> loop17.pem
done
req loopleaf "/O=Halvo Test/CN=Halvo Test Loop Signing" -newkey rsa:2048
"$openssl" x509 -req -in loopleaf.csr -CA loopca.pem -CAkey loopca.key -set_serial 0x3003 \
    -days 825 -sha256 -extfile ext.cnf -extensions leaf -out loopleaf.pem 2>/dev/null

# A self-signed signer that is no CA; an intermediate without the CA flag and a leaf
# it issued; a certificate with the intermediate's name and another key.
req self "/O=Halvo Test/CN=Halvo Test Self Signed" -newkey rsa:2048
"$openssl" x509 -req -in self.csr -signkey self.key -set_serial 0x4004 -days 825 -sha256 \
    -extfile ext.cnf -extensions leaf -out self.pem 2>/dev/null
"$openssl" x509 -req -in root.csr -signkey root.key -set_serial 7 -days 3650 -sha256 \
    -out v1root.pem 2>/dev/null  # the root's name and key in a version 1 certificate: no CA flag
req notca "/O=Halvo Test/CN=Halvo Test Not A CA" -newkey rsa:2048
"$openssl" x509 -req -in notca.csr -CA root.pem -CAkey root.key -set_serial 0x5005 -days 825 \
    -sha256 -extfile ext.cnf -extensions leaf -out notca.pem 2>/dev/null
req notcaleaf "/O=Halvo Test/CN=Halvo Test Under Not A CA" -newkey rsa:2048
"$openssl" x509 -req -in notcaleaf.csr -CA notca.pem -CAkey notca.key -set_serial 0x5006 \
    -days 825 -sha256 -extfile ext.cnf -extensions leaf -out notcaleaf.pem 2>/dev/null
req twin "/C=ZZ/O=Halvo Test/OU=Signing/CN=Halvo Test Intermediate" -newkey rsa:2048
"$openssl" x509 -req -in twin.csr -signkey twin.key -set_serial 0x6006 -days 825 -sha256 \
    -extfile ext.cnf -extensions ca -out twin.pem 2>/dev/null

for c in root inter leaf ecleaf self; do
    "$openssl" x509 -in $c.pem -outform DER -out $c.der
    {
        echo "serial=$("$openssl" x509 -in $c.pem -noout -serial | cut -d= -f2)"
        echo "subject=$("$openssl" x509 -in $c.pem -noout -subject -nameopt RFC2253 | cut -d= -f2-)"
        echo "issuer=$("$openssl" x509 -in $c.pem -noout -issuer -nameopt RFC2253 | cut -d= -f2-)"
        echo "notBefore=$(date -u -d "$("$openssl" x509 -in $c.pem -noout -startdate | cut -d= -f2)" +%s)"
        echo "notAfter=$(date -u -d "$("$openssl" x509 -in $c.pem -noout -enddate | cut -d= -f2)" +%s)"
        echo "sha1=$("$openssl" x509 -in $c.pem -noout -fingerprint -sha1 | cut -d= -f2 | tr -d :)"
        echo "keyid=$("$openssl" x509 -in $c.pem -noout -ext subjectKeyIdentifier | tail -1 | tr -d ' :')"
    } > $c.txt
done

# SpcIndirectDataContent: SpcPeImageData with an empty flags BIT STRING and the file
# link "<<<Obsolete>>>", and a SHA-256 DigestInfo of the bytes 00..1f.
bmp=$(printf '%s' '<<<Obsolete>>>' | sed 's/./\\x00&/g')
digest=$(for i in $(seq 0 31); do printf '\\x%02x' "$i"; done)
printf "\x30\x68\x30\x33\x06\x0a\x2b\x06\x01\x04\x01\x82\x37\x02\x01\x0f\x30\x25\x03\x01\x00\xa0\x20\xa2\x1e\x80\x1c${bmp}\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04\x20${digest}" > content.der

sign() {  # output signer extra-options...
    local output=$1 signer=$2
    shift 2
    "$openssl" cms -sign -binary -nodetach -outform DER -econtent_type 1.3.6.1.4.1.311.2.1.4 \
        -md sha256 -signer $signer.pem -inkey $signer.key -in content.der -out "$output" "$@"
}
cat inter.pem root.pem > chain.pem
sign signed.der leaf -stream -certfile inter.pem          # content as a constructed OCTET STRING
sign signed_root.der leaf -stream -certfile chain.pem     # with the self-signed root
sign signed_nocerts.der leaf -stream -nocerts             # without the signer's certificate
sign signed_leafonly.der leaf -stream                      # the signer's issuer absent
sign signed_primitive.der leaf -certfile inter.pem        # content as a primitive OCTET STRING
sign signed_loop.der loopleaf -stream -certfile loop.pem  # the ten same-name CAs
sign signed_loop17.der loopleaf -stream -certfile loop17.pem
sign signed_self.der self -stream                         # self-signed, not a CA
sign signed_notca.der notcaleaf -stream -certfile notca.pem
cat inter.pem twin.pem > twins.pem
cat inter.pem v1root.pem > v1chain.pem
sign signed_v1root.der leaf -stream -certfile v1chain.pem
sign signed_twin.der leaf -stream -certfile twins.pem      # a same-name issuer with a wrong key
sign signed_ec.der ecleaf -stream -certfile inter.pem     # ecdsa-with-SHA256 as the signature algorithm

# The signature of a small PE image as the Authenticode signing tool writes it (content
# as a SEQUENCE, SpcSpOpusInfo), and the same with a nested SHA-1 signature.
printf '.text\n.globl start\nstart:\n  ret\n' > image.s
"${MINGW_AS:-x86_64-w64-mingw32-as}" -o image.o image.s
"${MINGW_LD:-x86_64-w64-mingw32-ld}" --subsystem console -e start --no-insert-timestamp -o image.exe image.o
osslsigncode=${OSSLSIGNCODE:-osslsigncode}
"$osslsigncode" sign -certs leaf.pem -key leaf.key -ac inter.pem -h sha256 -in image.exe \
    -out image_signed.exe > /dev/null
"$osslsigncode" sign -nest -certs leaf.pem -key leaf.key -ac inter.pem -h sha1 \
    -in image_signed.exe -out image_nested.exe > /dev/null
"$osslsigncode" extract-signature -in image_signed.exe -out authenticode.der > /dev/null
"$osslsigncode" extract-signature -in image_nested.exe -out authenticode_nested.der > /dev/null

# PE images for the image digest, PE32+ (image.exe above) and PE32, each signed with
# SHA-256 and nested with SHA-1, plus: an unsigned image whose size is no multiple of 8
# and its signed form, a signed image with one byte flipped and one with a byte appended.
# The digests osslsigncode computes go to <image>.digests as <ALG>_current (the one the
# signature carries) and <ALG>_calculated (of the file as it is).
"${MINGW_AS:-x86_64-w64-mingw32-as}" --32 -o image32.o image.s
"${MINGW_LD:-x86_64-w64-mingw32-ld}" -m i386pe -T "$I386PE_SCRIPT" --subsystem console -e start \
    --no-insert-timestamp -o image32.exe image32.o
"$osslsigncode" sign -certs leaf.pem -key leaf.key -ac inter.pem -h sha256 -in image32.exe \
    -out image32_signed.exe > /dev/null
"$osslsigncode" sign -nest -certs leaf.pem -key leaf.key -ac inter.pem -h sha1 \
    -in image32_signed.exe -out image32_nested.exe > /dev/null
cp image.exe image_odd.exe
printf 'abc' >> image_odd.exe
"$osslsigncode" sign -certs leaf.pem -key leaf.key -ac inter.pem -h sha256 -in image_odd.exe \
    -out image_odd_signed.exe > /dev/null
for bits in "" 32; do
    cp image${bits}_signed.exe image${bits}_flipped.exe  # in the DOS header's reserved words
    printf '\x5a' | dd of=image${bits}_flipped.exe bs=1 seek=58 conv=notrunc status=none
    cp image${bits}_signed.exe image${bits}_appended.exe
    printf '\0' >> image${bits}_appended.exe
done
for image in image_signed image_nested image32_signed image32_nested image_odd_signed \
             image_flipped image32_flipped; do
    { "$osslsigncode" verify -in $image.exe 2>/dev/null || true; } | awk '
        /^Message digest algorithm +:/ { alg = $NF }
        /^Current message digest/ { print alg "_current=" $NF }
        /^Calculated message digest/ { print alg "_calculated=" $5 }' > $image.digests
    grep -q _calculated= $image.digests
done

# For the embedded-signature entry: a signer without its issuer, a self-signed signer,
# and a signed image whose signature value has one byte flipped (its last DER byte).
"$osslsigncode" sign -certs leaf.pem -key leaf.key -h sha256 -in image.exe \
    -out image_leafonly.exe > /dev/null
"$osslsigncode" sign -certs self.pem -key self.key -h sha256 -in image.exe \
    -out image_self.exe > /dev/null
cp image_signed.exe image_sigedit.exe
u32() { od -An -tu4 -j"$2" -N4 "$1" | tr -d ' '; }
lfanew=$(u32 image_sigedit.exe 60)
table=$(u32 image_sigedit.exe $((lfanew + 24 + 112 + 32)))  # PE32+: the security directory
der_length=$(od -An -tu1 -j$((table + 10)) -N2 image_sigedit.exe | awk '{ print $1 * 256 + $2 + 4 }')
last=$((table + 8 + der_length - 1))
byte=$(od -An -tu1 -j$last -N1 image_sigedit.exe | tr -d ' ')
printf "\\x$(printf %02x $((byte ^ 1)))" | dd of=image_sigedit.exe bs=1 seek=$last conv=notrunc status=none
# What osslsigncode's verify says of each image with the test root as the trust anchor.
for image in image image_signed image_nested image32_signed image32_nested image_odd_signed \
             image_flipped image32_flipped image_appended image32_appended image_leafonly \
             image_self image_sigedit; do
    if "$osslsigncode" verify -CAfile root.pem -in $image.exe > /dev/null 2>&1; then
        echo "$image=1"
    else
        echo "$image=0"
    fi
done > verify.txt

# The leaf's key stays in the build tree: the compound-file fixtures sign packages with it.
find . -name '*.key' ! -name leaf.key -delete
rm -f ./*.csr
cd ..
rm -rf "$out"
mv "$out.tmp" "$out"
touch "$out/stamp"
