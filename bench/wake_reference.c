/* The least a waiting `kiv inbox ID --wait SECONDS` must do to wake when a message lands: an
 * inotify watch on the perch's directory, one look at the spool, then sleep until the spool's
 * marker is written, and the take of take_waiting (one transaction). Called as kiv is, so that
 * the wait benchmarks can run it in kiv's place (KIV_REFERENCE_PROGRAM).
 *
 *   QOR_HOME=... wake_reference inbox ID --wait SECONDS
 */
#include "reference.h"

int main(int argc, char** argv) {
  if (argc != 5 || strcmp(argv[1], "inbox") != 0 || strcmp(argv[3], "--wait") != 0) {
    fprintf(stderr, "usage: wake_reference inbox ID --wait SECONDS\n");
    return 2;
  }
  const char* home = getenv("QOR_HOME");
  if (home == NULL) die("no home:", "QOR_HOME unset");
  char kivery[PATH_LIMIT], perch[PATH_LIMIT];
  join(perch, join(kivery, home, "kivery"), argv[2]);
  if (!exists(perch)) die("no perch", perch);
  const int watch = inotify_init1(IN_CLOEXEC);
  const int watched =
      watch < 0 ? -1 : inotify_add_watch(watch, perch, IN_CLOSE_WRITE | IN_MOVED_TO | IN_ATTRIB);
  if (watched < 0) die("cannot watch", perch);
  /* Watch first, then look: what lands in between is seen by the one or the other. */
  const double deadline = monotonic_seconds() + atof(argv[4]);
  while (take_waiting(perch, stdout) == 0 && marker_written(watch, deadline)) {
  }
  /* An instance whose watch the kernel still holds waits out a grace period (up to 24 ms) as the
   * process exits; a watch removed first is let go in the background. */
  inotify_rm_watch(watch, watched);
  return 0;
}
