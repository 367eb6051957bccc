# Sourced by the bench scripts, with `root` the source tree: kiv built as shipped (Release, in
# build-release/), configured on first use.

# Builds the given targets and sets `build` to the build directory.
release_build() {
  build=$root/build-release
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIV_WERROR=ON >/dev/null
  fi
  cmake --build "$build" --target "$@" >&2
}

# Sets `kiv` to the program KIV_PROGRAM names, else to the one release_build makes.
release_kiv() {
  if [ -z "${KIV_PROGRAM:-}" ]; then
    release_build kiv
    KIV_PROGRAM=$build/kiv
  fi
  kiv=$KIV_PROGRAM
}
