#!/bin/sh
# Packs a bundle folder (build/bundle/Vellano) as Vellano-{version}-linux-x86_64.tar.gz in
# the current folder and prints the Base64 Ed25519 signature of the package's bytes: the
# value of the update manifest's `linux_sig`. KEY is the release key's private half (PEM),
# which is kept outside the source tree.
#   scripts/sign-release.sh BUNDLE_DIR KEY
set -eu

if [ $# -ne 2 ]; then
  echo "usage: $0 BUNDLE_DIR KEY" >&2
  exit 2
fi
bundle=$1
key=$2

if [ ! -f "$bundle/vellano-bundle.json" ] || [ ! -x "$bundle/bin/vellano" ]; then
  echo "$bundle: no bundle (vellano-bundle.json and bin/vellano)" >&2
  exit 1
fi
version=$(sed -n 's/.*"version"[[:space:]]*:[[:space:]]*"\([^"]*\)".*/\1/p' "$bundle/vellano-bundle.json")
if [ -z "$version" ]; then
  echo "$bundle/vellano-bundle.json: no version" >&2
  exit 1
fi

package="Vellano-$version-linux-x86_64.tar.gz"
parent=$(dirname -- "$bundle")
name=$(basename -- "$bundle")
tar -C "$parent" --owner=0 --group=0 --numeric-owner -czf "$package" -- "$name"
echo "$package" >&2
openssl pkeyutl -sign -rawin -inkey "$key" -in "$package" | base64 -w0
echo
