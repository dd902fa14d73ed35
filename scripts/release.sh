#!/usr/bin/env bash
# Builds a release into dist/ (or --out DIR): the driver images for every
# architecture the build supports (logger.efi, and logger-net.efi with the
# network output), signed too when a key is given, the
# client header, VERSION and SHA256SUMS. Each architecture is a client-only
# build (no tests, no benchmarks) in a fresh directory, so the same tree
# gives the same bytes. The GNU route of a client's build needs the ELF
# converter and its link script, which come beside the header.
usage() {
  cat <<'EOF'
usage: scripts/release.sh [--key KEY.pem --cert CERT.pem] [--out DIR]

  --key, --cert   also sign each driver for Secure Boot (sbsign), as
                  ARCH/logger.signed.efi and ARCH/logger-net.signed.efi; an encrypted key's passphrase is
                  asked for on the terminal, or taken from the environment
                  variable RELEASE_KEY_PASS when that is set. The signature's
                  time is the commit's (or SOURCE_DATE_EPOCH's), through
                  faketime, so that signing again gives the same bytes
  --out DIR       where the release goes (default: dist/ in the checkout);
                  what was there is removed first

DIR then holds VERSION, ARCH/logger.efi, ARCH/logger-net.efi (the same
driver with the network output: docs/building.md) and ARCH/vlog.efi (the
UEFI Shell command) for each architecture, include/vuvovuvu/logger_protocol.h,
tools/elf2efi.py and tools/elf-efi.lds (a client's GNU build, as in a
checkout) and SHA256SUMS (sha256sum -c SHA256SUMS in DIR checks them).
EOF
}
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
out=$repo/dist key= cert=
while [ $# -gt 0 ]; do
  case $1 in
  --key) key=${2:?--key needs a file}; shift 2 ;;
  --cert) cert=${2:?--cert needs a file}; shift 2 ;;
  --out) out=${2:?--out needs a directory}; shift 2 ;;
  -h | --help) usage; exit 0 ;;
  *) usage >&2; exit 1 ;;
  esac
done
die() {
  echo "release: $*" >&2
  exit 1
}
if [ -n "$key$cert" ]; then
  [ -f "$key" ] && [ -f "$cert" ] || die "--key and --cert must both name files"
  key=$(cd "$(dirname "$key")" && pwd)/$(basename "$key")
  case $key in "$repo"/*) die "the key is inside the checkout; keep private keys out of the repository" ;; esac
  cert=$(cd "$(dirname "$cert")" && pwd)/$(basename "$cert")
fi

version=$(head -n 1 "$repo/VERSION")
# The architectures LOGGER_ARCH takes, as the build lists them.
archs=$(sed -n 's/^set_property(CACHE LOGGER_ARCH PROPERTY STRINGS \(.*\))$/\1/p' "$repo/CMakeLists.txt")
[ -n "$archs" ] || die "no architecture list in CMakeLists.txt"
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ -n "$key" ]; then
  for p in sbsign sbverify faketime openssl; do
    command -v $p >/dev/null || die "signing needs $p; apt-get install sbsigntool faketime openssl"
  done
  if [ -n "${RELEASE_KEY_PASS+set}" ]; then
    # sbsign would ask on the terminal; it gets the key decrypted instead,
    # readable by this user alone and removed with the work directory.
    (umask 077 && openssl pkey -in "$key" -passin env:RELEASE_KEY_PASS -out "$work/key.pem")
    key=$work/key.pem
  fi
  # sbsign puts the time of signing into the signature: the commit's, held
  # still, makes it the same on every run.
  epoch=${SOURCE_DATE_EPOCH:-$(git -C "$repo" log -1 --format=%ct 2>/dev/null)} ||
    die "not a git checkout: set SOURCE_DATE_EPOCH"
  signed_at=$(TZ=UTC date -d "@$epoch" '+%Y-%m-%d %H:%M:%S')
fi

rm -rf "$out"
mkdir -p "$out/include/vuvovuvu" "$out/tools"
for arch in $archs; do
  echo "== $arch"
  build=$work/build-$arch
  cmake -S "$repo" -B "$build" "${generator[@]}" -DLOGGER_ARCH="$arch" -DLOGGER_TESTS=OFF -DLOGGER_BENCH=OFF \
    >"$work/configure-$arch.log" || { cat "$work/configure-$arch.log"; die "configuring $arch failed"; }
  cmake --build "$build" >"$work/build-$arch.log" || { tail -40 "$work/build-$arch.log"; die "building $arch failed"; }
  # The image says the version of VERSION, or the build did not take it.
  for driver in logger logger-net; do
    grep -aqF "$version" "$build/efi/$driver.efi" || die "$arch/$driver.efi does not carry version $version"
  done
  mkdir -p "$out/$arch"
  cp "$build/efi/logger.efi" "$build/efi/logger-net.efi" "$build/efi/vlog.efi" "$out/$arch/"
  if [ -n "$key" ]; then
    for driver in logger logger-net; do
      TZ=UTC faketime -f "$signed_at" sbsign --key "$key" --cert "$cert" --output "$out/$arch/$driver.signed.efi" \
        "$out/$arch/$driver.efi" >/dev/null 2>"$work/sign.log" || { cat "$work/sign.log"; die "signing $arch/$driver failed"; }
      sbverify --cert "$cert" "$out/$arch/$driver.signed.efi" >/dev/null || die "$arch/$driver.signed.efi does not verify"
    done
  fi
done
cp "$repo/include/vuvovuvu/logger_protocol.h" "$out/include/vuvovuvu/"
cp "$repo/tools/elf2efi.py" "$repo/tools/elf-efi.lds" "$out/tools/"
cp "$repo/VERSION" "$out/VERSION"
(cd "$out" && find . -type f ! -name SHA256SUMS | sed 's|^\./||' | LC_ALL=C sort | xargs sha256sum >SHA256SUMS)
echo "== release $version in $out:"
cat "$out/SHA256SUMS"
