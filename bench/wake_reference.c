/* The least a waiting `kiv inbox ID --wait SECONDS` must do to wake when a message lands: an
 * inotify watch on the perch's directory, one look at the spool, then sleep until the spool's
 * marker is written, and the take of take_waiting (one transaction). Called as kiv is, so that
 * the wait benchmarks can run it in kiv's place (KIV_REFERENCE_PROGRAM).
 *
 *   QOR_HOME=... wake_reference inbox ID --wait SECONDS
 */
#include <poll.h>
#include <sys/inotify.h>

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
  if (watch < 0 || inotify_add_watch(watch, perch, IN_CLOSE_WRITE | IN_MOVED_TO | IN_ATTRIB) < 0) {
    die("cannot watch", perch);
  }
  /* Watch first, then look: what lands in between is seen by the one or the other. */
  if (take_waiting(perch, stdout) > 0) return 0;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  const double deadline = (double)now.tv_sec + now.tv_nsec / 1e9 + atof(argv[4]);
  for (;;) {
    clock_gettime(CLOCK_MONOTONIC, &now);
    const double left = deadline - ((double)now.tv_sec + now.tv_nsec / 1e9);
    if (left <= 0) return 0;
    struct pollfd ready = {.fd = watch, .events = POLLIN};
    if (poll(&ready, 1, (int)(left * 1000) + 1) <= 0) continue;
    char events[4096] __attribute__((aligned(__alignof__(struct inotify_event))));
    const ssize_t got = read(watch, events, sizeof events);
    int marked = 0;
    for (char* at = events; got > 0 && at < events + got;) {
      const struct inotify_event* event = (const struct inotify_event*)at;
      if (event->len > 0 && strcmp(event->name, ".has-messages") == 0) marked = 1;
      at += sizeof *event + event->len;
    }
    if (marked && take_waiting(perch, stdout) > 0) return 0;
  }
}
