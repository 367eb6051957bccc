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

# Builds the C floor bench/$1 into $2 linked as kiv is (see CMakeLists.txt): a static PIE with
# glibc and Debian's libsqlite3.a inside, dlopen replaced by a stub, unreached sections left out,
# relocations packed. It starts without the dynamic loader, as kiv does, so the two starts cost
# alike.
static_floor() {
  cc -std=c11 -D_GNU_SOURCE -O2 -Wall -Wextra -Werror -fPIE -ffunction-sections -fdata-sections \
    "$root/bench/$1" "$root/bench/no_dlopen.c" -o "$2" -static-pie -Wl,--wrap=dlopen \
    -Wl,--gc-sections -Wl,-z,pack-relative-relocs "$(cc -print-file-name=libsqlite3.a)" -lm \
    -lpthread
}

# Sets `places` to where the homes are timed: $TMPDIR (default /tmp), and /dev/shm too when it
# is a tmpfs this user may write.
bench_places() {
  places=("${TMPDIR:-/tmp}")
  if [ "$(stat -f -c %T /dev/shm 2>/dev/null)" = tmpfs ] && [ -w /dev/shm ]; then
    places+=(/dev/shm)
  fi
}
