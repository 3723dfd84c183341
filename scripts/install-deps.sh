#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when any is missing.
# UPGRADE=1: also upgrades the installed packages to the versions apt offers (after
# apt-get update), Debian's security updates included: what `make release` asks for.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git golang-go
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libmsgpack-cxx-dev nlohmann-json3-dev libcurl4-openssl-dev libssl-dev
  libcpp-httplib-dev libgtest-dev zip unzip
  # The static archives the programs link (gRPC's own dependencies, named here since the
  # link needs their archives and not only their shared libraries).
  libgrpc-dev libabsl-dev libc-ares-dev libre2-dev zlib1g-dev
  # The sanitizer build of `make test` and the fuzz targets: clang with libFuzzer and the
  # sanitizer runtimes, and llvm-symbolizer for their stack traces.
  clang-19 libclang-rt-19-dev llvm-19
  # lld places the start's functions together in the static link; valgrind lists them
  # (scripts/update-symbol-order.sh).
  lld-19 valgrind
  # scripts/build-curl.sh: unpacks Debian's source of curl (dpkg-source) and builds it.
  dpkg-dev
  # The demo and the benchmark scripts talk to the emulator's admin interface.
  curl python3
  # The HTTPS tests hold the provider against the machine's own CA bundle.
  ca-certificates
  # `make release`: objcopy splits the debug information off the binary, gpg signs the sums.
  binutils gnupg
  # The portability test makes a Debian 11 root with debootstrap, checked with Debian's keyring.
  debootstrap debian-archive-keyring
  # The linux_arm64 provider (make build-arm64): Debian's cross compiler, and the archives the
  # static link takes from the arm64 packages of multiarch (libcurl is built by build-curl.sh);
  # qemu's user-mode emulator runs it in the tests.
  g++-aarch64-linux-gnu qemu-user-static
  libgrpc++-dev:arm64 libgrpc-dev:arm64 libprotobuf-dev:arm64 libabsl-dev:arm64 libre2-dev:arm64
  libssl-dev:arm64 libc-ares-dev:arm64 zlib1g-dev:arm64 libmsgpack-cxx-dev:arm64
)

missing=()
for p in "${packages[@]}"; do
  # Go may come from outside Debian (a toolchain already on the PATH).
  if [ "$p" = golang-go ] && command -v go >/dev/null; then continue; fi
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
upgrade="${UPGRADE:-}"
[ ${#missing[@]} -eq 0 ] && [ "$upgrade" != 1 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
if [ "$upgrade" = 1 ]; then
  # Every installed package, not only the list: the static link also takes the C library,
  # the compiler's runtime and what the listed packages depend on.
  echo "Upgrading the installed packages to the versions apt offers" >&2
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get upgrade -y -qq >/dev/null
  [ ${#missing[@]} -eq 0 ] && exit 0
fi

echo "Installing: ${missing[*]}" >&2
# The :arm64 packages need the architecture known to dpkg (once; the update below reads its lists).
if [ "$(dpkg --print-architecture)" != arm64 ] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
  "${sudo[@]}" dpkg --add-architecture arm64
fi
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
