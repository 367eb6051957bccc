/* The work `kiv send --from FROM TARGET BODY` must do for a target with no registry row: the
 * home and kivery looked at, the ready marker tested (and the recorded process when it exists),
 * the perch directory tested, the registry opened with its whole open sequence and the target's
 * address looked up, the spool opened with its whole open sequence, one INSERT, the
 * ".has-messages" marker written, the spool closed, one line printed.
 *
 *   QOR_HOME=... send_reference FROM TARGET BODY
 */
#include <time.h>

#include "reference.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: send_reference FROM TARGET BODY\n");
    return 2;
  }
  const char* from = argv[1];
  const char* target = argv[2];
  const char* home = getenv("QOR_HOME");
  if (home == NULL || !exists(home)) die("no home:", home ? home : "QOR_HOME unset");
  char kivery[PATH_LIMIT], perch[PATH_LIMIT], ready[PATH_LIMIT], file[PATH_LIMIT];
  if (!exists(join(kivery, home, "kivery"))) die("no kivery in", home);
  join(perch, kivery, target);
  join(ready, perch, "ready");

  const int live = exists(ready) && exists(ready) && recorded_process_alive(perch) != 0;
  if (!live && !exists(perch)) {
    printf("No perch named %s; nothing sent.\n", target);
    return 0;
  }
  size_t length;
  const char* body = trimmed_body(argv[3], &length);
  if (length == 0) {
    printf("The message is empty; nothing sent.\n");
    return 0;
  }

  sqlite3* registry = open_wal_db(join(file, kivery, ".registry"));
  if (registry != NULL) {
    exec_or_die(registry, kCreateAgents);
    sqlite3_stmt* lookup = NULL;
    sqlite3_prepare_v2(registry, "SELECT address FROM agents WHERE id = ?1", -1, &lookup, NULL);
    sqlite3_bind_text(lookup, 1, target, -1, SQLITE_TRANSIENT);
    if (sqlite3_step(lookup) == SQLITE_ROW)
      die("the reference sends to no registered target:", target);
    sqlite3_finalize(lookup);
    sqlite3_close(registry);
  }

  sqlite3* spool = open_spool_db(perch);
  if (spool == NULL) die("cannot open the spool of", target);
  sqlite3_stmt* insert = NULL;
  sqlite3_prepare_v2(spool,
                     "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
                     "VALUES (?1, ?2, ?3, ?4, 0)",
                     -1, &insert, NULL);
  sqlite3_bind_text(insert, 1, from, -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(insert, 2, body, (int)length, SQLITE_TRANSIENT);
  sqlite3_bind_int64(insert, 3, (sqlite3_int64)time(NULL));
  sqlite3_bind_int64(insert, 4, 0);
  if (sqlite3_step(insert) != SQLITE_DONE) die("insert failed:", sqlite3_errmsg(spool));
  sqlite3_finalize(insert);
  const int marker = open(join(file, perch, ".has-messages"), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (marker >= 0) close(marker);
  sqlite3_close(spool);

  if (live) {
    printf("Sent to %s.\n", target);
  } else {
    printf("Queued for %s (not live right now).\n", target);
  }
  return 0;
}
