#!/usr/bin/env bash
# scripts/release.sh, and the checks docs/release.md gives its users:
#   release_test.sh WORK_DIR
# Two signed runs from this tree give the same SHA256SUMS; sha256sum -c
# accepts a release and refuses it with one byte changed; a rebuild without
# the key matches the unsigned images, and each signed image is that
# rebuild with the release's signature moved onto it.
set -uo pipefail
work=$1
repo=$(cd "$(dirname "$0")/../.." && pwd)
rm -rf "$work"
mkdir -p "$work"
cd "$work" || exit 1
fail() {
  echo "FAIL: $*"
  exit 1
}
key=/usr/share/ovmf/PkKek-1-snakeoil.key cert=/usr/share/ovmf/PkKek-1-snakeoil.pem
for run in one two; do
  RELEASE_KEY_PASS=snakeoil "$repo/scripts/release.sh" --key $key --cert $cert --out "$work/$run" >"$run.log" 2>&1 ||
    { cat "$run.log"; fail "release run $run failed"; }
done
archs=$(sed -n 's/^set_property(CACHE LOGGER_ARCH PROPERTY STRINGS \(.*\))$/\1/p' "$repo/CMakeLists.txt")
want="VERSION include/vuvovuvu/logger_protocol.h tools/elf2efi.py tools/elf-efi.lds"
for a in $archs; do
  want="$want $a/logger.efi $a/logger.signed.efi $a/logger-net.efi $a/logger-net.signed.efi $a/vlog.efi"
done
got=$(cd one && find . -type f ! -name SHA256SUMS | sed 's|^\./||' | sort | tr '\n' ' ')
[ "$got" = "$(tr ' ' '\n' <<<"$want" | sort | tr '\n' ' ')" ] || fail "the release holds: $got"
[ "$(awk '{print $2}' one/SHA256SUMS | sort | tr '\n' ' ')" = "$got" ] || fail "SHA256SUMS does not list every file"
cmp one/SHA256SUMS two/SHA256SUMS || { diff one/SHA256SUMS two/SHA256SUMS; fail "two runs, two sets of hashes"; }
cmp one/VERSION "$repo/VERSION" || fail "dist/VERSION is not VERSION"

# A client's GNU build from the release alone, in a folder outside the
# checkout: the header and the converter's two files where LOGGER_SDK says.
client=$(mktemp -d)
trap 'rm -rf "$client"' EXIT
cp "$repo/examples/log_sample.c" "$repo/examples/Makefile" "$client/"
make -C "$client" TOOLCHAIN=gnu LOGGER_SDK="$work/one" >client.log 2>&1 ||
  { cat client.log; fail "the example does not build against the release with GCC"; }
[ "$(od -An -tx2 -j $(($(od -An -tu4 -j 60 -N4 "$client/logsample.efi") + 92)) -N2 "$client/logsample.efi" | tr -d ' ')" = 000a ] ||
  fail "the example built against the release is not an EFI application"

# docs/release.md: checking a release.
(cd one && sha256sum -c SHA256SUMS) || fail "sha256sum -c refuses the release"
cp -r one tampered
printf '\x01' | dd of=tampered/x64/logger.efi bs=1 seek=100 conv=notrunc status=none
(cd tampered && sha256sum -c --quiet SHA256SUMS) 2>/dev/null && fail "sha256sum -c accepts a changed image"

"$repo/scripts/release.sh" --out "$work/check" >check.log 2>&1 || { cat check.log; fail "the rebuild without a key failed"; }
(cd check && sha256sum -c --ignore-missing ../one/SHA256SUMS) || fail "the rebuild's images differ from the release's"
for a in $archs; do
  for d in logger logger-net; do
    sbattach --detach "$a-$d.sig" "one/$a/$d.signed.efi" >/dev/null
    cp "check/$a/$d.efi" "$a-$d-check.efi"
    sbattach --attach "$a-$d.sig" "$a-$d-check.efi" >/dev/null
    cmp "$a-$d-check.efi" "one/$a/$d.signed.efi" || fail "$a: the signed $d.efi is not the rebuild, signed"
    sbverify --cert $cert "$a-$d-check.efi" || fail "$a: the moved signature of $d.efi does not verify"
  done
done
echo "PASS: release $(cat one/VERSION), $(wc -l <one/SHA256SUMS) files, reproduced"
