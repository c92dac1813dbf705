#!/usr/bin/env bash
# Installs what building and testing wexil needs and this machine lacks: Debian packages through
# apt-get (as root, or through sudo), moto for the local AWS stack when the machine's Python lacks
# it, and the pinned s3rver from the npm registry. Does nothing that is already in place.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(build-essential cmake pkg-config g++ libcurl4-openssl-dev libssl-dev libre2-dev
  libyaml-dev libpugixml-dev nlohmann-json3-dev libgtest-dev libgmock-dev curl
  libpsl-dev libidn2-dev
  publicsuffix  # the registrable domain (libpsl) and the local stack's site view
  python3 nodejs npm time  # time: peak memory in the benchmarks and a stack test
  # packaging and its tests: the man page (scdoc, groff, man), the .deb (dpkg-shlibdeps,
  # lintian), the completions (zsh, fish), the schema (Debian's python3 with jsonschema, yaml)
  scdoc groff-base man-db dpkg-dev lintian zsh fish python3-jsonschema python3-yaml
  clang libclang-rt-14-dev)  # the fuzz targets (fuzz/run.sh): clang's libFuzzer and sanitizers
missing=()
for p in "${packages[@]}"; do
  # NodeSource's nodejs package brings npm along; Debian's npm package would conflict with it.
  [ "$p" = npm ] && command -v npm >/dev/null 2>&1 && continue
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "Installing Debian packages: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# The local AWS stack: moto's server and boto3 in the default python3.
if ! python3 -c 'import moto.server, boto3' 2>/dev/null; then
  echo "Installing moto[server] for python3"
  python3 -m pip install --quiet "moto[server]" boto3 || {
    echo "install-deps: could not install moto; the local AWS stack needs it" >&2; exit 1; }
fi
command -v aws >/dev/null 2>&1 || python3 -m pip install --quiet awscli || true

# s3rver, pinned by testing/aws/package-lock.json.
if [ -f testing/aws/package.json ] && [ ! -d testing/aws/node_modules/s3rver ]; then
  (cd testing/aws && npm ci --silent --no-audit --no-fund >/dev/null)
fi
