#!/usr/bin/env bash
# The main job, end to end on one machine: installs what is missing, builds wexil, starts the
# local AWS stack, makes a project of the sample site in examples/site/ with `wexil init`, fills
# in the registrant contact, runs `wexil deploy -auto-register` against the stack, fetches the
# published home page back as a visitor would, says where the site is, and stops the stack.
#
#   scripts/demo.sh
#
# WEXIL_BUILD_DIR (default build) is where wexil is built. The tool's waits (one minute between
# polls of the registration, the certificate and the distribution) are shortened a hundredfold
# through WEXIL_SLEEP_SCALE (default 0.01), since the local stack answers at once.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
build=${WEXIL_BUILD_DIR:-build}
domain=www.example.com
name=demo

say() { printf '\n== %s\n' "$*"; }

say "Installing what is missing"
scripts/install-deps.sh

say "Building wexil in $build/"
buildlog=$(mktemp)
if ! { cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
       cmake --build "$build" -j"$(nproc)" --target wexil; } >"$buildlog" 2>&1; then
  cat "$buildlog" >&2
  rm -f "$buildlog"
  echo "demo: the build failed" >&2
  exit 1
fi
rm -f "$buildlog"
wexil="$repo/$build/wexil"
"$wexil" version

work=$(mktemp -d "${TMPDIR:-/tmp}/wexil-demo.XXXXXX")
state="$work/aws-stack.env"
cleanup() {
  if [ -f "$state" ]; then
    testing/aws/stack stop --state "$state" >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

say "Starting the local AWS stack"
testing/aws/stack start --state "$state" >/dev/null
endpoint=$(sed -n 's/^AWS_ENDPOINT_URL=//p' "$state")
echo "AWS endpoint: $endpoint"

say "Making the project $name for $domain from examples/site/"
(cd "$work" && "$wexil" init -domain "$domain" -name "$name" -region us-west-1)
project="$work/$name"
# The sample site's files; the project file is the one init wrote.
(cd examples/site && tar cf - --exclude=./wexil.yml .) | (cd "$project" && tar xf -)
# The registrant contact that the registration sends (the local stack's registrar takes any).
sed -i \
  -e "s/^  address1: .*/  address1: '1 Example Street'/" \
  -e "s/^  city: .*/  city: 'Springfield'/" \
  -e "s/^  countryCode: .*/  countryCode: 'US'/" \
  -e "s/^  email: .*/  email: 'webmaster@example.com'/" \
  -e "s/^  firstName: .*/  firstName: 'Alex'/" \
  -e "s/^  lastName: .*/  lastName: 'Example'/" \
  -e "s/^  phoneNumber: .*/  phoneNumber: '+1.5555550100'/" \
  -e "s/^  state: .*/  state: 'IL'/" \
  -e "s/^  zipCode: .*/  zipCode: '62701'/" \
  "$project/wexil.yml"
if grep -q fillmein "$project/wexil.yml"; then
  echo "demo: the contact in $project/wexil.yml is not filled in" >&2
  exit 1
fi
cat "$project/wexil.yml"

say "wexil deploy -auto-register"
(
  cd "$project"
  export AWS_ENDPOINT_URL="$endpoint"
  export AWS_ACCESS_KEY_ID=AKIAWEXILTESTKEY0001
  export AWS_SECRET_ACCESS_KEY='wexil+test/secret=KEY%0001'
  export WEXIL_SLEEP_SCALE=${WEXIL_SLEEP_SCALE:-0.01}
  unset AWS_PROFILE AWS_REGION AWS_DEFAULT_REGION
  "$wexil" deploy -auto-register </dev/null
)
echo

say "Fetching https://$domain/ as a visitor (DNS alias -> CloudFront -> S3 website)"
page="$work/home.html"
code=$(curl -sS -o "$page" -w '%{http_code}' "$endpoint/_wexil/site/$domain/")
if [ "$code" != 200 ] || ! cmp -s "$page" examples/site/index.html; then
  echo "demo: the home page came back with status $code and not as published:" >&2
  cat "$page" >&2
  exit 1
fi
cat "$page"

say "Done"
echo "The site is published at https://$domain/ in the local AWS stack;"
echo "a visitor's view of it was served at $endpoint/_wexil/site/$domain/"
echo "(the stack stops now; run 'testing/aws/stack run' to keep one up)."
