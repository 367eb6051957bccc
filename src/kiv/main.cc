#include "common/platform.h"
#include "kiv/cli.h"

#ifdef KIV_STATIC_GLIBC
// Linked whole, kiv loads no shared library: SQLite's extension loading, which kiv never turns
// on, is the only caller of dlopen, and it finds nothing to load.
extern "C" void* __wrap_dlopen(const char*, int) {
  return nullptr;
}
#endif

int main(int argc, char** argv) {
  kiv::prepare_standard_streams();
  return kiv::run_cli(argc, argv);
}
