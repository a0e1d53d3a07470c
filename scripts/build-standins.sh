# Sourced by scripts/demo.sh and scripts/by-hand.sh: installs what is missing
# and builds the program and the stand-ins.
#
#   build_standins NAME
#
# Builds in KX_BUILD_DIR, used as it is configured, or else in build-demo/
# (configured once in Release, without the tests; later builds are
# incremental). Sets BUILD_DIR. Its messages begin with "NAME: " and go to
# standard error; the build's own lines go to BUILD_DIR/NAME-build.log, whose
# last lines are shown when the build fails (the function then exits with 1).

# The demo's first build from a fresh clone, measured without a compiler
# cache on our 8 cores with nothing else running; the README gives the same
# figure.
KX_FIRST_BUILD_TIME="about 30 s"

build_standins() {
  local name="$1"
  bash scripts/install-deps.sh >&2
  BUILD_DIR="${KX_BUILD_DIR:-build-demo}"
  local log="$BUILD_DIR/$name-build.log"
  local started=$SECONDS
  echo "$name: building the program and the stand-ins in $BUILD_DIR (a first build takes $KX_FIRST_BUILD_TIME)" >&2
  mkdir -p "$BUILD_DIR"
  if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
    if ! cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DKX_BUILD_TESTS=OFF > "$log" 2>&1; then
      tail -n 30 "$log" >&2; echo "$name: the configuration failed; its log: $log" >&2; exit 1
    fi
  fi
  if ! cmake --build "$BUILD_DIR" -j "$(nproc)" --target kx_standins >> "$log" 2>&1; then
    tail -n 30 "$log" >&2; echo "$name: the build failed; its log: $log" >&2; exit 1
  fi
  echo "$name: built in $((SECONDS - started)) s" >&2
}
