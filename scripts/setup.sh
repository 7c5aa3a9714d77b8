#!/usr/bin/env bash
# Installs, with apt-get, whatever the build, the tests and the local database need and is missing.
# Quick and silent when everything is present.
set -euo pipefail

PACKAGES=(
  build-essential g++ cmake ninja-build pkg-config git
  clang libclang-rt-14-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  zlib1g-dev libssl-dev nlohmann-json3-dev
  libmariadb-dev mariadb-server mariadb-client
  slapd ldap-utils libldap2-dev
  libevent-dev
  nginx socat
  procps psmisc
  galera-4 rsync iproute2
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup: installing ${missing[*]}"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
# Packages must not start their own services: the scripts start private instances.
policy=${KELVRA_POLICY_RC:-/usr/sbin/policy-rc.d}
made_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
  $SUDO chmod +x "$policy"
  made_policy=1
fi
# The script's status is its work's: the clean-up never decides it (with set -e a false test as
# the trap's last command would turn a good install into a failure).
cleanup() {
  local status=$?
  if [ "$made_policy" -eq 1 ]; then $SUDO rm -f "$policy" || true; fi
  exit "$status"
}
trap cleanup EXIT
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
