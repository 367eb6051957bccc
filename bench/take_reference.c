/* The least a take of every waiting message of a perch must do: take_waiting of reference.h,
 * one transaction, its memory independent of the backlog.
 *
 *   QOR_HOME=... take_reference PERCH
 */
#include "reference.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: take_reference PERCH\n");
    return 2;
  }
  const char* home = getenv("QOR_HOME");
  if (home == NULL) die("no home:", "QOR_HOME unset");
  char kivery[PATH_LIMIT], perch[PATH_LIMIT];
  join(perch, join(kivery, home, "kivery"), argv[1]);
  if (!exists(perch)) die("no perch", perch);
  take_waiting(perch, stdout);
  return 0;
}
