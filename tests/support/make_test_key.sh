#!/bin/sh
# Makes an Ed25519 key pair for the signed-release tests with OpenSSL:
#   make_test_key.sh PREFIX  ->  PREFIX.key  the secret key as quelt-publish
#                                            keeps it (base64 of seed and
#                                            public key)
#                                PREFIX.pub  the public key in base64
set -eu
p=$1
mkdir -p "$(dirname "$p")"
openssl genpkey -algorithm ed25519 -outform DER -out "$p.der"
# Both DER forms end in the raw 32 bytes: the seed, the public key.
tail -c 32 "$p.der" >"$p.seed"
openssl pkey -inform DER -in "$p.der" -pubout -outform DER | tail -c 32 >"$p.pk"
cat "$p.seed" "$p.pk" | base64 -w0 >"$p.key.new"
echo >>"$p.key.new"
base64 -w0 <"$p.pk" >"$p.pub"
rm -f "$p.der" "$p.seed" "$p.pk"
chmod 600 "$p.key.new"
mv "$p.key.new" "$p.key"
