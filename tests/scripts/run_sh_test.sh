#!/usr/bin/env bash
# scripts/run.sh on a fresh machine says what it does and roughly how long
# each step usually takes before it runs it (installing, configuring,
# building, making the sample), then how long it took, and starts the
# program with the sample attached. Run over a copy of the script in a tree
# of stand-ins: the package installer, cmake, the fixture builder and the
# program itself are small scripts that only leave what the real ones leave.
set -euo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/scripts" "$work/tests/fixtures" "$work/bin"
cp "$source_dir/scripts/run.sh" "$work/scripts/run.sh"
cat > "$work/scripts/install-deps.sh" <<'STUB'
sleep 1
STUB
cat > "$work/tests/fixtures/build-all.sh" <<'STUB'
mkdir -p "$1" && : > "$1/sample-disk.img"
STUB
cat > "$work/bin/cmake" <<'STUB'
#!/usr/bin/env bash
if [ "${1:-}" = "--build" ]; then
  mkdir -p build/release/src
  printf '#!/bin/sh\necho "program started with $MORVANE_ATTACH_IMAGES and $*"\n' > build/release/src/morvane
  chmod +x build/release/src/morvane
fi
STUB
chmod +x "$work/bin/cmake"

fail() {
  echo "FAILED: $1"
  echo "--- output of run.sh:"
  echo "$out"
  exit 1
}

out=$(cd "$work" && PATH="$work/bin:$PATH" DISPLAY=:99 MORVANE_ATTACH_IMAGES= bash scripts/run.sh --demo 2>&1) ||
  fail "run.sh exited with $?"
# Each step: what it does and how long that usually takes, then how long it took.
for what in "Installing the packages the program needs" "Configuring the release build" "Building the program" \
            "Making the sample disk"; do
  grep -Eq "^==> $what.* \(.+\)\.\.\.$" <<<"$out" || fail "no line says what is done next: $what"
  grep -Eq "^    $what.*: done in [0-9]+m [0-9]{2}s$" <<<"$out" || fail "no line says how long it took: $what"
done
grep -q "Building the program (a first build: about" <<<"$out" || fail "a first build is not said to take long"
grep -q "Installing the packages the program needs: done in 0m 0[1-9]s" <<<"$out" ||
  fail "the time taken is not the step's"
first_step=$(grep -n '^==> Installing' <<<"$out" | cut -d: -f1)
first_done=$(grep -n 'Installing the packages the program needs: done' <<<"$out" | cut -d: -f1)
[ "$first_step" -lt "$first_done" ] || fail "a step is announced after it ran"
grep -q "^program started with $work/build/fixtures/sample-disk.img and --demo$" <<<"$out" ||
  fail "the program is not started with the sample and the arguments"

# Run again: built already, so the build is said to take little.
out=$(cd "$work" && PATH="$work/bin:$PATH" DISPLAY=:99 bash scripts/run.sh 2>&1) || fail "the second run exited with $?"
grep -q "Building the program (seconds to a few minutes" <<<"$out" || fail "a rebuild is said to take long"
echo "run.sh says what it does and how long each step took"
