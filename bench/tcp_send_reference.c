/* The least `kiv send [--from FROM] TARGET BODY` must do for a perch that a join holds: send's
 * checks (the home and kivery, the ready marker and the recorded process, the perch, the
 * trimmed body), a new message id, then the message as a frame to the target's receiver
 * (frame_to_receiver of reference.h: the registry's row, the connection, the receiver's
 * listening socket and ".join" checked, the frame written and the receiver's orderly close
 * awaited), one line printed. Called as kiv is, so that the send benchmark can run it in kiv's
 * place; it sends only to a live perch whose receiver confirms, and fails otherwise.
 *
 *   QOR_HOME=... tcp_send_reference send [--from FROM] TARGET BODY
 */
#include "reference.h"

int main(int argc, char** argv) {
  const int with_from = argc == 6 && strcmp(argv[2], "--from") == 0;
  if ((argc != 4 && !with_from) || strcmp(argv[1], "send") != 0) {
    fprintf(stderr, "usage: tcp_send_reference send [--from FROM] TARGET BODY\n");
    return 2;
  }
  const char* from = with_from ? argv[3] : "";
  const char* target = argv[argc - 2];
  const char* home = getenv("QOR_HOME");
  if (home == NULL || !exists(home)) die("no home:", home ? home : "QOR_HOME unset");
  char kivery[PATH_LIMIT], perch[PATH_LIMIT], ready[PATH_LIMIT];
  if (!exists(join(kivery, home, "kivery"))) die("no kivery in", home);
  join(perch, kivery, target);

  /* Send's checks. */
  char* record = exists(join(ready, perch, "ready")) ? read_record(perch) : NULL;
  const long long pid = record_number(record, "pid");
  const long long parent = record_number(record, "parent_pid");
  const int live = record != NULL && (pid < 0 || recorded_pid_alive(pid, perch) ||
                                      (parent >= 0 && recorded_pid_alive(parent, perch)));
  if (!live && !exists(perch)) {
    printf("No perch named %s; nothing sent.\n", target);
    return 0;
  }
  size_t length;
  const char* body = trimmed_body(argv[argc - 1], &length);
  if (length == 0) {
    printf("The message is empty; nothing sent.\n");
    return 0;
  }
  if (!live) die("the send floor sends only to a live perch, not", target);

  char message_id[33];
  new_message_id(message_id);
  const int sent = frame_to_receiver(kivery, perch, record, message_id, from, body, length);
  free(record);
  if (!sent) die("the receiver did not confirm the frame:", target);
  printf("Sent to %s.\n", target);
  return 0;
}
