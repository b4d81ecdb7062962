#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test suite under ctest; then runs
# the whole suite once more in a clang build with AddressSanitizer and
# UndefinedBehaviorSanitizer, where the fuzz targets also run for a few seconds each.
# That second tree compiles at idle priority while the first pass's tests run.
#   scripts/test.sh                    both passes (what CI runs)
#   ORVIX_SANITIZER_PASS=0 scripts/test.sh   the plain pass only
#   scripts/test.sh -R Cloud           ctest arguments go to both passes
#   ORVIX_SANITIZE=thread BUILD_DIR=build-tsan scripts/test.sh   one pass in that build (scripts/tsan.sh)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

run_pass() {  # build folder, then ctest arguments
  local dir="$1"
  shift
  # Twice the cores: most suites wait on their peers and timers; the suites that
  # time themselves under load run alone (RUN_SERIAL) whatever this says.
  (cd "$dir" && ctest --output-on-failure -j"$(($(nproc) * 2))" --timeout 600 "$@")
}

"$root/scripts/setup.sh"
build_dir="${BUILD_DIR:-build}"
if [[ "${ORVIX_SANITIZE:-}" == thread ]]; then
  # The Debian libraries are not instrumented, so their atomic reference counts are
  # invisible to ThreadSanitizer: a socket the HTTP library's accepting thread frees
  # after a worker used it looks like a race. Accesses the libraries make through
  # the sanitizer's interceptors (free among them) are therefore not checked;
  # everything the agent's own code does still is.
  export TSAN_OPTIONS="suppressions=$root/tests/tsan.supp halt_on_error=1 ignore_noninstrumented_modules=1 ${TSAN_OPTIONS:-}"
fi
if [[ -n "${ORVIX_SANITIZE:-}" ]]; then
  export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
  export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"
fi

sanitizer_pass=0
if [[ -z "${ORVIX_SANITIZE:-}" && "${ORVIX_SANITIZER_PASS:-1}" != 0 ]]; then
  sanitizer_pass=1
fi
sanitizer_build=""
if ((sanitizer_pass)); then
  # The sanitizer pass's tree compiles while the plain pass's tests run, at the
  # lowest priority: most tests wait on their peers and timers, and the compiler
  # gets only the processor time they leave idle, never theirs.
  mkdir -p build-asan
  echo "== Building build-asan (clang, sanitizers) beside the tests at idle priority: build-asan/build.log =="
  BUILD_DIR=build-asan CXX=clang++ CC=clang ORVIX_SANITIZE=address ORVIX_FUZZ=ON \
    setsid nice -n 19 "$root/scripts/setup.sh" >build-asan/build.log 2>&1 &
  sanitizer_build=$!
  # A plain pass that fails ends the script: the build's whole process group goes too.
  trap '[[ -n "$sanitizer_build" ]] && kill -- "-$sanitizer_build" 2>/dev/null; true' EXIT
fi

run_pass "$build_dir" "$@"

if ((sanitizer_pass)); then
  started=$SECONDS
  if ! wait "$sanitizer_build"; then
    sanitizer_build=""
    tail -n 60 build-asan/build.log
    echo "The sanitizer build failed (build-asan/build.log)" >&2
    exit 1
  fi
  sanitizer_build=""
  echo "== Waited $((SECONDS - started)) s for the sanitizer build after the plain pass =="
  echo "== The same suite under AddressSanitizer and UndefinedBehaviorSanitizer, with the fuzz targets =="
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 run_pass build-asan "$@"
fi
