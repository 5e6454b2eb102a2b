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
  cmake --build "$dir" -j "$JOBS"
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

run_tests() {  # <build dir> [ctest options...]
  local dir=$1; shift
  (cd "$dir" && env -u PYTHONPATH ctest --output-on-failure -j "$JOBS" "$@")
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
    # The same configuration as `test`, so a run after a test reuses the build;
    # the prefix is given at install time, not as a cache option.
    configure_build build
    cmake --install build --prefix "$ROOT/install" >/dev/null
    shift
    producer="$ROOT/install/bin/quorvane-producer"
    [ $# -gt 0 ] && exec "$producer" "$@"
    # Default set-up: a demo role directory (made once), then the usage.
    demo="$ROOT/install/roles/demo"
    [ -e "$demo/producer.json" ] || "$producer" --init "$demo" --name Demo </dev/null
    "$producer" --help
    echo "build.sh: installed into $ROOT/install (bin, lib, include, config); demo role directory: $demo"
    ;;
  *)
    echo "usage: ./build.sh run | test" >&2
    exit 2
    ;;
esac
