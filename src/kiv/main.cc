#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/file_system.h"
#include "common/standard_streams.h"
#include "kiv/cli.h"

#ifdef __GLIBC__
// Tools ask for `kiv --version` alone, often, only to learn that kiv is there and which it is. It
// is answered here, before the C++ run-time builds its streams and locales, which costs more
// than the answer: glibc passes the program's arguments to its start-up functions, and this one
// runs before the program's static objects are built. Any other command line goes on to main.
__attribute__((constructor(101))) static void answer_version_alone(int argc, char** argv, char**) {
  if (argc != 2 || std::strcmp(argv[1], "--version") != 0) return;
  const std::string text = kiv::version_text() + '\n';
  const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  std::_Exit(std::fflush(stdout) == 0 && written ? 0 : 1);
}
#endif

#ifdef KIV_STATIC_GLIBC
// Linked whole, kiv loads no shared library: SQLite's extension loading, which kiv never turns
// on, is the only caller of dlopen, and it finds nothing to load.
extern "C" void* __wrap_dlopen(const char*, int) {
  return nullptr;
}
#endif

int main(int argc, char** argv) {
  kiv::prepare_standard_streams();
  // Any command may create something under the qor home (join its layout, send a spool, the
  // doctor's repairs), and all of it holds messages or who talks to whom: set once here, before
  // any command runs, no place that creates an entry can forget, SQLite's own files included.
  // kiv writes nothing outside the home; a command that did would have to ask for the user's
  // own modes there.
  kiv::restrict_new_files_to_owner();
  // A reader that has gone is said on standard error, with what stands all the same (a message
  // already sent), rather than ending the command unheard.
  kiv::ignore_broken_pipes();
  return kiv::run_cli(kiv::program_arguments(argc, argv));
}
