/* The least `kiv ring --from FROM --timeout SECONDS TARGET BODY` must do for a live target, done
 * the way the ring is designed: send's checks (the home and kivery, the ready marker and the
 * recorded process, the perch, the trimmed body); the ringer's spool opened once and held from
 * the wait to its finish; an inotify watch on the ringer's perch, then the wait recorded (one
 * commit) before the question goes, so that an answer given at once is the ring's; the question
 * as a frame to the target's receiver when the registry names one that holds its listening
 * socket and confirms the frame, else a row in the target's spool; then sleep until the marker
 * of the ringer's spool changes, and take the answer, remove it and end the wait in one
 * transaction. Called as kiv is, so that the ring benchmark can run it in kiv's place.
 *
 *   QOR_HOME=... ring_reference ring --from FROM --timeout SECONDS TARGET BODY
 */
#include "reference.h"

/* This process as kiv names a claimer or a waiter: the boot's id and its start in clock ticks. */
static void this_identity(char* out, size_t size) {
  char boot[64] = "", stat_text[4096];
  const int boot_fd = open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
  if (boot_fd >= 0) {
    const ssize_t got = read(boot_fd, boot, sizeof boot - 1);
    close(boot_fd);
    boot[got > 0 ? got : 0] = '\0';
    boot[strcspn(boot, "\n")] = '\0';
  }
  const int fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  const ssize_t got = fd >= 0 ? read(fd, stat_text, sizeof stat_text - 1) : -1;
  if (fd >= 0) close(fd);
  stat_text[got > 0 ? got : 0] = '\0';
  const char* field = strrchr(stat_text, ')');
  for (int number = 2; number < 22 && field != NULL; ++number) field = strchr(field + 1, ' ');
  snprintf(out, size, "%s:%lld", boot, field ? strtoll(field + 1, NULL, 10) : 0LL);
}

/* The question as a row in the target's spool, with its ids, and the marker written. */
static void row_in_spool(const char* perch, const char* from, const char* question_id,
                         const char* body, size_t length) {
  char file[PATH_LIMIT];
  sqlite3* spool = open_spool_db(perch);
  if (spool == NULL) die("cannot open the spool of", perch);
  exec_or_die(spool, kCreateReceivingTables);
  exec_or_die(spool, "BEGIN IMMEDIATE");
  sqlite3_stmt* insert = NULL;
  sqlite3_prepare_v2(spool,
                     "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
                     "VALUES (?1, ?2, ?3, 0, 0)",
                     -1, &insert, NULL);
  sqlite3_bind_text(insert, 1, from, -1, SQLITE_STATIC);
  sqlite3_bind_text(insert, 2, body, (int)length, SQLITE_STATIC);
  sqlite3_bind_int64(insert, 3, (sqlite3_int64)time(NULL));
  if (sqlite3_step(insert) != SQLITE_DONE) die("insert failed:", sqlite3_errmsg(spool));
  sqlite3_finalize(insert);
  sqlite3_prepare_v2(spool, "INSERT INTO message_refs (row_id, message_id) VALUES (?1, ?2)", -1,
                     &insert, NULL);
  sqlite3_bind_int64(insert, 1, sqlite3_last_insert_rowid(spool));
  sqlite3_bind_text(insert, 2, question_id, -1, SQLITE_STATIC);
  if (sqlite3_step(insert) != SQLITE_DONE) die("insert failed:", sqlite3_errmsg(spool));
  sqlite3_finalize(insert);
  exec_or_die(spool, "COMMIT");
  const int marker = open(join(file, perch, ".has-messages"), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (marker >= 0) close(marker);
  sqlite3_close(spool);
}

static const char kWaiting[] =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND "
    "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";

static long long waiting_rows(sqlite3* spool) {
  sqlite3_stmt* count = NULL;
  sqlite3_prepare_v2(spool, kWaiting, -1, &count, NULL);
  sqlite3_bind_int64(count, 1, (sqlite3_int64)time(NULL));
  const long long n = sqlite3_step(count) == SQLITE_ROW ? sqlite3_column_int64(count, 0) : 1;
  sqlite3_finalize(count);
  return n;
}

/* Takes the answer when it is there: the first row from the target that came after the wait
 * began, answers its question or none, and nobody has claimed; deleted with its arrival, claim
 * and ids, and the wait ended, in one transaction. Then the marker goes once nothing waits (looked
 * at again after it went, as a message stored meanwhile marks the perch only after its commit).
 * The answer's body (the caller frees it), or NULL while none is there. */
static char* take_answer(sqlite3* spool, const char* perch, sqlite3_int64 wait_id,
                         sqlite3_int64 after_id, const char* target, const char* question_id) {
  exec_or_die(spool, "BEGIN IMMEDIATE");
  sqlite3_stmt* find = NULL;
  sqlite3_prepare_v2(spool,
                     "SELECT m.id, m.body FROM messages m "
                     "LEFT JOIN message_refs r ON r.row_id = m.id "
                     "LEFT JOIN claims c ON c.message_id = m.id "
                     "WHERE m.id > ?1 AND m.from_id = ?2 AND m.delivered = 0 AND "
                     "(m.ttl_seconds <= 0 OR m.created_at + m.ttl_seconds >= ?4) AND "
                     "c.message_id IS NULL AND "
                     "(r.in_reply_to IS NULL OR r.in_reply_to = '' OR r.in_reply_to = ?3) "
                     "ORDER BY m.id LIMIT 1",
                     -1, &find, NULL);
  sqlite3_bind_int64(find, 1, after_id);
  sqlite3_bind_text(find, 2, target, -1, SQLITE_STATIC);
  sqlite3_bind_text(find, 3, question_id, -1, SQLITE_STATIC);
  sqlite3_bind_int64(find, 4, (sqlite3_int64)time(NULL));
  char* body = NULL;
  sqlite3_int64 row = 0;
  if (sqlite3_step(find) == SQLITE_ROW) {
    row = sqlite3_column_int64(find, 0);
    body = strdup((const char*)sqlite3_column_text(find, 1));
  }
  sqlite3_finalize(find);
  if (body == NULL) {
    exec_or_die(spool, "ROLLBACK");
    return NULL;
  }
  char sql[512];
  snprintf(sql, sizeof sql,
           "DELETE FROM messages WHERE id = %lld; DELETE FROM arrivals WHERE message_id = %lld; "
           "DELETE FROM claims WHERE message_id = %lld; DELETE FROM message_refs WHERE row_id = "
           "%lld; DELETE FROM rings WHERE id = %lld; COMMIT",
           (long long)row, (long long)row, (long long)row, (long long)row, (long long)wait_id);
  exec_or_die(spool, sql);
  char marker[PATH_LIMIT];
  join(marker, perch, ".has-messages");
  if (waiting_rows(spool) == 0 && unlink(marker) == 0 && waiting_rows(spool) > 0) {
    const int fd = open(marker, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd >= 0) close(fd);
  }
  return body;
}

int main(int argc, char** argv) {
  if (argc != 8 || strcmp(argv[1], "ring") != 0 || strcmp(argv[2], "--from") != 0 ||
      strcmp(argv[4], "--timeout") != 0) {
    fprintf(stderr, "usage: ring_reference ring --from FROM --timeout SECONDS TARGET BODY\n");
    return 2;
  }
  const char* from = argv[3];
  const double timeout = atof(argv[5]);
  const char* target = argv[6];
  const char* home = getenv("QOR_HOME");
  if (home == NULL || !exists(home)) die("no home:", home ? home : "QOR_HOME unset");
  char kivery[PATH_LIMIT], perch[PATH_LIMIT], ringer[PATH_LIMIT], ready[PATH_LIMIT];
  if (!exists(join(kivery, home, "kivery"))) die("no kivery in", home);
  join(perch, kivery, target);
  join(ringer, kivery, from);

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
  const char* body = trimmed_body(argv[7], &length);
  if (length == 0) {
    printf("The message is empty; nothing sent.\n");
    return 0;
  }
  if (!live) die("the ring floor rings only a live perch, not", target);

  /* The ringer's spool, held to the finish, and its watch before the wait is recorded: every
   * change of its marker from then on is seen. */
  sqlite3* spool = open_spool_db(ringer);
  if (spool == NULL) die("cannot open the spool of", from);
  sqlite3_busy_handler(spool, retry_soon, NULL);
  exec_or_die(spool, kCreateReceivingTables);
  const int watch = inotify_init1(IN_CLOEXEC);
  const int watched =
      watch < 0 ? -1 : inotify_add_watch(watch, ringer, IN_CLOSE_WRITE | IN_MOVED_TO | IN_ATTRIB);
  if (watched < 0) {
    die("cannot watch", ringer);
  }
  char question_id[33], identity[128];
  new_message_id(question_id);
  this_identity(identity, sizeof identity);
  exec_or_die(spool, "BEGIN IMMEDIATE");
  sqlite3_stmt* begin = NULL;
  sqlite3_prepare_v2(spool,
                     "INSERT INTO rings (pid, identity, from_id, after_id, question_id) "
                     "VALUES (?1, ?2, ?3, (SELECT COALESCE(MAX(seq), 0) FROM sqlite_sequence "
                     "WHERE name = 'messages'), ?4) RETURNING id, after_id",
                     -1, &begin, NULL);
  sqlite3_bind_int64(begin, 1, getpid());
  sqlite3_bind_text(begin, 2, identity, -1, SQLITE_STATIC);
  sqlite3_bind_text(begin, 3, target, -1, SQLITE_STATIC);
  sqlite3_bind_text(begin, 4, question_id, -1, SQLITE_STATIC);
  if (sqlite3_step(begin) != SQLITE_ROW) die("cannot record the wait:", sqlite3_errmsg(spool));
  const sqlite3_int64 wait_id = sqlite3_column_int64(begin, 0);
  const sqlite3_int64 after_id = sqlite3_column_int64(begin, 1);
  sqlite3_finalize(begin);
  exec_or_die(spool, "COMMIT");

  /* The question, as a frame or else a spool row. */
  if (!frame_to_receiver(kivery, perch, record, question_id, from, body, length)) {
    row_in_spool(perch, from, question_id, body, length);
  }
  free(record);

  const double deadline = monotonic_seconds() + timeout;
  while (marker_written(watch, deadline)) {
    char* answer = take_answer(spool, ringer, wait_id, after_id, target, question_id);
    if (answer != NULL) {
      /* Closing an instance whose watch the kernel still holds waits out a grace period (up to
       * 24 ms); a watch removed now is let go in the background while the spool closes. */
      inotify_rm_watch(watch, watched);
      printf("%s answered: %s\n", target, answer);
      free(answer);
      sqlite3_close(spool);
      return 0;
    }
  }
  char sql[64];
  snprintf(sql, sizeof sql, "DELETE FROM rings WHERE id = %lld", (long long)wait_id);
  exec_or_die(spool, sql);
  sqlite3_close(spool);
  printf("No answer from %s.\n", target);
  return 1;
}
