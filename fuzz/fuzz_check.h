#pragma once
// What the fuzz targets share: a broken property ends the run with a report and a trap, so
// libFuzzer keeps the input that broke it.

#include <cstdio>

namespace kiv::fuzz {

inline void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "property broken: %s\n", what);
    __builtin_trap();
  }
}

}  // namespace kiv::fuzz
