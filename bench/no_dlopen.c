/* Linked into the statically linked reference programs in place of glibc's dlopen, as kiv links
 * its own: SQLite's extension loading is the only caller, never turned on, and a static glibc's
 * dlopen only works beside the very glibc it was linked with. */
#include <stddef.h>

void* __wrap_dlopen(const char* file, int mode);

void* __wrap_dlopen(const char* file, int mode) {
  (void)file;
  (void)mode;
  return NULL;
}
