#!/usr/bin/env bash
# Makes the signed files the signature tests use, at test time, with openssl and osslsigncode:
#   make_test_signatures.sh OUT KTUpdate.exe recording_main.exe
# A test certificate authority ("KTUpdate Test Root") with three code-signing certificates:
# publisher A, a renewal of A (the same names, a new key and serial number) and publisher B; and
# a second authority of the same name with its own key, which issues a certificate with A's
# names (the names match, the chain does not); and an authority of another name, which issues a
# certificate with A's subject (the subject matches, the issuer does not). Into OUT go the
# updater signed by A, by A's renewal and by B; the recording main program, versions 1 and 2,
# signed by each (and A's version 2 with B's signature nested in A's); the releases of the
# recording main program with version records (built beside it as release_*.exe) and the DLL of
# their product (release_app_dll_2_0.dll) signed by A, 2.0 also with A's renewal, with A's names
# from the second authority of the test root's name, and with an unauthenticated blob added to
# A's signature;
# and the test root (test-root.cer, DER) for a Windows machine to trust. The keys stay in
# OUT/keys, inside the build folder; nothing here is secret and nothing is committed. An
# existing test root is kept, so that a machine that trusts it (the Windows workflow) keeps
# trusting the files signed again.
# The tools are those on PATH, or the ones KTUPDATE_OPENSSL and KTUPDATE_OSSLSIGNCODE name.
set -euo pipefail
openssl() { "${KTUPDATE_OPENSSL:-openssl}" "$@"; }
osslsigncode() { "${KTUPDATE_OSSLSIGNCODE:-osslsigncode}" "$@"; }
absolute() { echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"; }
mkdir -p "$1/keys"
out=$(cd "$1" && pwd) updater=$(absolute "$2") main=$(absolute "$3")
cd "$out/keys"

cat > extensions.cnf <<'CNF'
[signer]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
CNF

root_names="/CN=KTUpdate Test Root/O=KTUpdate Tests"
make_root() {  # NAME [SUBJECT]
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.pem" -days 3650 \
    -subj "${2:-$root_names}" -addext "basicConstraints=critical,CA:true" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
}
make_signer() {  # NAME ROOT SUBJECT
  openssl req -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" -subj "$3" 2>/dev/null
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -set_serial "0x$(openssl rand -hex 8)" \
    -days 365 -extfile extensions.cnf -extensions signer -out "$1.pem" 2>/dev/null
}
[ -f root.key ] && [ -f root.pem ] || make_root root
make_root rogue-root
make_signer a root "/CN=Publisher A/O=Publisher A Ltd/C=CN"
make_signer a-renewed root "/CN=Publisher A/O=Publisher A Ltd/C=CN"
make_signer b root "/CN=Publisher B/O=Publisher B Ltd/C=CN"
make_signer rogue rogue-root "/CN=Publisher A/O=Publisher A Ltd/C=CN"
make_root elsewhere-root "/CN=Another Test Root/O=Other Tests"
make_signer elsewhere elsewhere-root "/CN=Publisher A/O=Publisher A Ltd/C=CN"
openssl x509 -in root.pem -outform DER -out "$out/test-root.cer"

sign() {  # SIGNER ROOT INPUT OUTPUT
  cat "$1.pem" "$2.pem" > chain.pem
  rm -f "$4"
  osslsigncode sign -certs chain.pem -key "$1.key" -h sha256 -n "KTUpdate tests" \
    -in "$3" -out "$4" >/dev/null
}
# Version 2 of the main program: version 1 with a few more bytes at its end, which Windows
# ignores (as the tests' own RecordingMainProgram(2)).
cp "$main" main-v1.exe
{ cat "$main"; printf 'version 2'; } > main-v2.exe
sign a root "$updater" "$out/KTUpdate-A.exe"
sign a-renewed root "$updater" "$out/KTUpdate-A-renewed.exe"
sign b root "$updater" "$out/KTUpdate-B.exe"
sign a root main-v1.exe "$out/main-v1-A.exe"
sign b root main-v1.exe "$out/main-v1-B.exe"
sign a root main-v2.exe "$out/main-v2-A.exe"
sign a-renewed root main-v2.exe "$out/main-v2-A-renewed.exe"
sign b root main-v2.exe "$out/main-v2-B.exe"
sign rogue rogue-root main-v2.exe "$out/main-v2-rogue.exe"
sign elsewhere elsewhere-root main-v2.exe "$out/main-v2-A-elsewhere.exe"
# A's version 2 with B's signature nested in A's: two signatures in one table.
cat b.pem root.pem > chain.pem
rm -f "$out/main-v2-A-nested-B.exe"
osslsigncode sign -nest -certs chain.pem -key b.key -h sha256 -n "KTUpdate tests" \
  -in "$out/main-v2-A.exe" -out "$out/main-v2-A-nested-B.exe" >/dev/null
# The releases: each signed by A, and 2.0 once more with a few bytes more at its end, a
# reinstall of the same version; 2.0 of "KT Test App" also signed by B.
releases=$(dirname "$main")
for release in app_1_2 app_2_0 app_2_0_0_1 other_2_0 helper_2_0 app_2_0_internal; do
  sign a root "$releases/release_$release.exe" "$out/$release-A.exe"
done
sign a root "$releases/release_app_dll_2_0.dll" "$out/app_dll_2_0-A.dll"
sign a-renewed root "$releases/release_app_2_0.exe" "$out/app_2_0-A-renewed.exe"
sign rogue rogue-root "$releases/release_app_2_0.exe" "$out/app_2_0-rogue.exe"
# 2.0 signed by A with an unauthenticated attribute added afterwards, which needs no key.
rm -f "$out/app_2_0-A-blob.exe"
osslsigncode add -addUnauthenticatedBlob -in "$out/app_2_0-A.exe" -out "$out/app_2_0-A-blob.exe" \
  >/dev/null
{ cat "$releases/release_app_2_0.exe"; printf 'again'; } > app-2.0-again.exe
sign a root app-2.0-again.exe "$out/app_2_0_again-A.exe"
sign b root "$releases/release_app_2_0.exe" "$out/app_2_0-B.exe"
echo "make_test_signatures: signed files in $out"
