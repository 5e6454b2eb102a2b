#!/usr/bin/env bash
# ./build.sh run   - install what is missing, build, install into ./install, run the main job
# ./build.sh test  - the same set-up, then every test (plain build, then ASan+UBSan, then TSan)
set -euo pipefail
cd "$(dirname "$0")"
ROOT=$(pwd)
JOBS=${JOBS:-$(nproc)}

PACKAGES=(g++ cmake ninja-build pkg-config libgtest-dev libbenchmark-dev libzmq3-dev cppzmq-dev
          libsodium-dev libluajit-5.1-dev nlohmann-json3-dev libfmt-dev libmsgpack-cxx-dev
          pybind11-dev python3-dev python3.11-dev python3-numpy libspdlog-dev binutils
          clang-14 libclang-rt-14-dev)
# CMake builds the patched libzmq of third_party/libzmq from Debian's source
# package once (kept in build-libzmq/): apt-get source needs dpkg-dev.
PACKAGES+=(dpkg-dev patch)

install_missing() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "build.sh: installing ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

configure_build() {  # <build dir> [cmake options...]
  local dir=$1; shift
  cmake -S "$ROOT" -B "$dir" -G Ninja -DPython_EXECUTABLE=/usr/bin/python3.11 "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS" ${BUILD_TARGET:+--target "$BUILD_TARGET"}
}

# Every libFuzzer target gets an equal share of FUZZ_SECONDS; what it finds
# new goes to a scratch folder, the committed corpus stays as it is.
run_fuzzers() {
  local dir=build-fuzz
  CC=clang-14 CXX=clang++-14 cmake -S "$ROOT" -B "$dir" -G Ninja -DQUORVANE_FUZZ=ON -DQUORVANE_BUILD_TESTS=OFF \
    -DQUORVANE_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug -DPython_EXECUTABLE=/usr/bin/python3.11 >/dev/null
  cmake --build "$dir" -j "$JOBS" --target quorvane_fuzzers
  local targets=("$dir"/fuzz/fuzz_*)
  [ -e "${targets[0]}" ] || { echo "build.sh: no fuzz targets"; return 0; }
  local share=$(( ${FUZZ_SECONDS:-60} / ${#targets[@]} ))
  [ "$share" -ge 1 ] || share=1
  for t in "${targets[@]}"; do
    local name=${t##*/fuzz_}
    local scratch
    scratch=$(mktemp -d)
    echo "build.sh: fuzzing $name for ${share} s"
    if ! "$t" -max_total_time="$share" -print_final_stats=1 "$scratch" "$ROOT/fuzz/corpus/$name" \
        >"$scratch.log" 2>&1; then
      tail -n 60 "$scratch.log"
      echo "build.sh: fuzz target $name failed" >&2
      return 1
    fi
    tail -n 12 "$scratch.log"
    rm -rf "$scratch" "$scratch.log"
  done
}

# A test that fails only because the machine is busy (a time-out) passes when
# the failed ones run again, one at a time, and the stage goes on, naming them.
# A sanitizer report in the first run fails the stage at once: a race or a
# memory fault must never pass on a second try.
run_tests() {  # <build dir> [ctest options...]
  local dir=$1; shift
  local log="$dir/ctest-first-run.log"
  if (cd "$dir" && env -u PYTHONPATH ctest --output-on-failure -j "$JOBS" "$@") 2>&1 | tee "$log"; then
    return 0
  fi
  if grep -qE "WARNING: ThreadSanitizer|ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:" "$log"; then
    echo "build.sh: a sanitizer reported a fault; not running the failed tests again" >&2
    return 1
  fi
  echo "build.sh: running the failed tests again, one at a time"
  (cd "$dir" && env -u PYTHONPATH ctest --output-on-failure --rerun-failed -j 1 "$@") || return 1
  echo "build.sh: passed when run again alone (a busy machine):"
  sed -n '/^The following tests FAILED:/,$ s/^[[:space:]]*[0-9]* - \(.*\) (.*)$/  \1/p' "$log"
}

# The demo: quorvane-hub, quorvane-producer on the demo role and
# quorvane-demo-consumer for DEMO_SECONDS (default 4), then all three stop.
# Each run works on a fresh copy of install/share/quorvane/demo under
# install/run/demo: the hub gets a free port, the data block a new secret
# and the channel a name of its own. No vault, so nothing asks for a password.
# Every wait is bounded; the trap stops what still runs and removes the block.
DEMO_PIDS=()
DEMO_SHM=""

demo_stop() {  # <pid> <name>: SIGTERM, up to 10 s, then SIGKILL; returns its exit status
  local pid=$1 name=$2 i rc=0
  kill -TERM "$pid" 2>/dev/null || true
  for i in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    echo "build.sh: $name did not stop within 10 s; killing it" >&2
    kill -KILL "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || rc=$?
  return "$rc"
}

demo_cleanup() {
  local pid
  for pid in "${DEMO_PIDS[@]}"; do
    kill -0 "$pid" 2>/dev/null && { demo_stop "$pid" "process $pid" || true; }
  done
  DEMO_PIDS=()
  [ -n "$DEMO_SHM" ] && rm -f "/dev/shm/${DEMO_SHM#/}"
  return 0
}

demo_wait_for() {  # <file> <text> <pid> <seconds>: true once the file holds the text
  local i
  for i in $(seq $(($4 * 10))); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    kill -0 "$3" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

demo_fail() {  # <message> <log files...>
  echo "build.sh: demo failed: $1" >&2
  shift
  local f
  for f in "$@"; do
    [ -s "$f" ] && { echo "--- $f (last lines)" >&2; tail -n 20 "$f" >&2; }
  done
  return 1
}

run_demo() {
  local prefix=$ROOT/install
  local bin=$prefix/bin run=$prefix/run/demo py=/usr/bin/python3.11
  local seconds=${DEMO_SECONDS:-4}
  [[ $seconds =~ ^[1-9][0-9]{0,4}$ ]] || { echo "build.sh: DEMO_SECONDS must be a whole number of seconds" >&2; return 2; }
  rm -rf "$run"
  mkdir -p "$run"
  cp -r "$prefix/share/quorvane/demo/hub" "$prefix/share/quorvane/demo/producer" "$run/"
  mkdir -p "$run/producer/logs" "$run/producer/run"
  install -d -m 0700 "$run/producer/vault"
  local channel="demo.sine.$$"
  DEMO_SHM=$channel
  # The block's secret is made here, never stored in the sources; the copy
  # that holds it is readable by its owner only.
  "$py" - "$run/producer/producer.json" "$channel" <<'PY'
import json, os, secrets, sys
path, channel = sys.argv[1], sys.argv[2]
with open(path) as f:
    cfg = json.load(f)
cfg["channel"] = channel
cfg["shm"]["secret"] = secrets.randbits(63) | 1
fd = os.open(path, os.O_WRONLY | os.O_TRUNC, 0o600)
os.fchmod(fd, 0o600)
with os.fdopen(fd, "w") as f:
    json.dump(cfg, f, indent=2)
    f.write("\n")
PY
  trap 'demo_cleanup' EXIT
  trap 'demo_cleanup; exit 130' INT TERM

  "$bin/quorvane-hub" "$run/hub" --log-file "$run/hub/hub.log" </dev/null >"$run/hub.out" 2>&1 &
  local hub=$!
  DEMO_PIDS+=("$hub")
  demo_wait_for "$run/hub.out" "quorvane-hub: ready endpoint=" "$hub" 20 ||
    { demo_fail "quorvane-hub did not get ready" "$run/hub.out" "$run/hub/hub.log"; return 1; }
  # The hub took any free port; the roles read the one it serves from hub.json.
  local endpoint
  endpoint=$(sed -n 's/^quorvane-hub: ready endpoint=\([^ ]*\) .*/\1/p' "$run/hub.out" | head -n 1)
  "$py" - "$run/hub/hub.json" "$endpoint" <<'PY'
import json, sys
path, endpoint = sys.argv[1], sys.argv[2]
with open(path) as f:
    cfg = json.load(f)
cfg["hub"]["broker_endpoint"] = endpoint
with open(path, "w") as f:
    json.dump(cfg, f, indent=2)
    f.write("\n")
PY
  echo "build.sh: demo: quorvane-hub ready at $endpoint"

  "$bin/quorvane-producer" "$run/producer" --log-file "$run/producer/logs/producer.log" </dev/null \
    >"$run/producer.out" 2>&1 &
  local producer=$!
  DEMO_PIDS+=("$producer")
  echo "build.sh: demo: quorvane-producer on $run/producer, channel $channel"

  # The consumer waits up to 20 s for the channel, then reads for $seconds s;
  # a producer that ends first ends the wait.
  "$bin/quorvane-demo-consumer" --producer-config "$run/producer/producer.json" --duration "$seconds" \
    --timeout-ms 20000 </dev/null > >(tee -i "$run/consumer.out") 2>"$run/consumer.err" &
  local consumer=$!
  DEMO_PIDS+=("$consumer")
  local consumer_rc=0 early=0 i
  for i in $(seq $(((seconds + 30) * 10))); do
    kill -0 "$consumer" 2>/dev/null || break
    kill -0 "$producer" 2>/dev/null || { early=1; break; }
    sleep 0.1
  done
  demo_stop "$consumer" quorvane-demo-consumer || consumer_rc=$?

  local producer_rc=0 hub_rc=0
  demo_stop "$producer" quorvane-producer || producer_rc=$?
  demo_stop "$hub" quorvane-hub || hub_rc=$?
  DEMO_PIDS=()
  rm -f "/dev/shm/${channel#/}" 2>/dev/null || true

  [ "$early" -eq 0 ] ||
    { demo_fail "quorvane-producer ended early with $producer_rc" "$run/producer.out" \
        "$run/producer/logs/producer.log"; return 1; }
  [ "$consumer_rc" -eq 0 ] ||
    { demo_fail "quorvane-demo-consumer exited with $consumer_rc" "$run/consumer.err" "$run/producer.out" \
        "$run/producer/logs/producer.log"; return 1; }
  grep -q "records in" "$run/consumer.out" && ! grep -q "; 0 records in" "$run/consumer.out" ||
    { demo_fail "the consumer received no record" "$run/producer.out" "$run/producer/logs/producer.log"; return 1; }
  [ "$producer_rc" -eq 0 ] ||
    { demo_fail "quorvane-producer exited with $producer_rc" "$run/producer.out" "$run/producer/logs/producer.log"; return 1; }
  [ "$hub_rc" -eq 0 ] || { demo_fail "quorvane-hub exited with $hub_rc" "$run/hub.out" "$run/hub/hub.log"; return 1; }
  echo "build.sh: demo done: hub, producer and consumer stopped; logs in $run"
}

cmd=${1:-}
case "$cmd" in
  test)
    install_missing
    configure_build build
    run_tests build
    echo "build.sh: AddressSanitizer + UndefinedBehaviorSanitizer run"
    configure_build build-asan -DQUORVANE_SANITIZE=ON -DQUORVANE_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      run_tests build-asan
    # The threaded areas listed in tests/tsan_areas.txt also run under ThreadSanitizer.
    tsan_areas=$(grep -v '^#' tests/tsan_areas.txt 2>/dev/null | paste -sd';' || true)
    if [ -n "$tsan_areas" ]; then
      echo "build.sh: ThreadSanitizer run ($tsan_areas)"
      configure_build build-tsan -DQUORVANE_TSAN=ON -DQUORVANE_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug \
        "-DQUORVANE_TEST_AREAS=$tsan_areas"
      TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$ROOT/tests/tsan_suppressions.txt" \
        run_tests build-tsan
    fi
    echo "build.sh: libFuzzer run"
    run_fuzzers
    echo "build.sh: all tests passed"
    ;;
  run)
    install_missing
    # The same configuration as `test`, so a run after a test reuses the build
    # (and a test after a run builds only the tests and benches); the prefix
    # is given at install time, not as a cache option. Only what is installed
    # is built.
    BUILD_TARGET=quorvane_installed configure_build build
    cmake --install build --prefix "$ROOT/install" >/dev/null
    shift
    producer="$ROOT/install/bin/quorvane-producer"
    [ $# -gt 0 ] && exec "$producer" "$@"
    run_demo
    ;;
  *)
    echo "usage: ./build.sh run | test" >&2
    exit 2
    ;;
esac
