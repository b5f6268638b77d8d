#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the tools need, where
# they are missing. Runs as root (or through sudo).
set -euo pipefail
packages=(cmake ninja-build g++ clang libclang-rt-14-dev googletest libgtest-dev libgmock-dev
          libbenchmark-dev nlohmann-json3-dev libcli11-dev pkg-config libmnl-dev busybox iproute2
          net-tools procps valgrind clang-format python3 python3-jsonschema
          scdoc groff-base man-db bash-completion dpkg-dev file binutils lintian
          zsh fish systemd strace uidmap
          python3-pytest python3-setuptools mypy python3-dev
          libmicrohttpd-dev curl prometheus)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
