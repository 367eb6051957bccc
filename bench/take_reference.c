/* The least a take of every waiting message of a perch must do, in one transaction: the spool
 * opened with its whole open sequence, the waiting rows read oldest first with their ids and
 * arrivals and each written out as it is read (the text `kiv inbox` prints), then deleted with
 * their arrivals, claims and ids, the commit, and the ".has-messages" marker removed. Its memory
 * does not grow with the backlog. The benchmark's spools hold waiting rows only, so it deletes
 * every row.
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
  char kivery[PATH_LIMIT], perch[PATH_LIMIT], file[PATH_LIMIT];
  join(perch, join(kivery, home, "kivery"), argv[1]);
  if (!exists(perch)) die("no perch", perch);
  sqlite3* spool = open_spool_db(perch);
  if (spool == NULL) die("cannot open the spool of", perch);
  exec_or_die(spool, "BEGIN IMMEDIATE");
  sqlite3_stmt* rows = NULL;
  if (sqlite3_prepare_v2(spool,
                         "SELECT m.from_id, m.body, m.created_at, a.received_at, r.message_id "
                         "FROM messages m LEFT JOIN arrivals a ON a.message_id = m.id "
                         "LEFT JOIN message_refs r ON r.row_id = m.id "
                         "WHERE m.delivered = 0 AND (m.ttl_seconds <= 0 OR "
                         "m.created_at + m.ttl_seconds >= ?1) ORDER BY m.id",
                         -1, &rows, NULL) != SQLITE_OK) {
    die("cannot read the spool:", sqlite3_errmsg(spool));
  }
  sqlite3_bind_int64(rows, 1, (sqlite3_int64)time(NULL));
  int rc;
  while ((rc = sqlite3_step(rows)) == SQLITE_ROW) {
    const char* at = (const char*)sqlite3_column_text(rows, 3);
    char seconds[32];
    if (at == NULL) {
      snprintf(seconds, sizeof seconds, "%lld", (long long)sqlite3_column_int64(rows, 2));
      at = seconds;
    }
    const char* id = (const char*)sqlite3_column_text(rows, 4);
    printf("From %s (message %s) at %s (%s):\n%s\n", sqlite3_column_text(rows, 0),
           id ? id : "-", at, sqlite3_column_type(rows, 3) == SQLITE_NULL ? "spool" : "tcp",
           sqlite3_column_text(rows, 1));
  }
  if (rc != SQLITE_DONE) die("cannot read the spool:", sqlite3_errmsg(spool));
  sqlite3_finalize(rows);
  /* Removed only once written out. */
  if (fflush(stdout) != 0) die("cannot write", "the messages");
  exec_or_die(spool,
              "DELETE FROM arrivals WHERE message_id IN (SELECT id FROM messages); "
              "DELETE FROM claims WHERE message_id IN (SELECT id FROM messages); "
              "DELETE FROM message_refs WHERE row_id IN (SELECT id FROM messages); "
              "DELETE FROM messages");
  exec_or_die(spool, "COMMIT");
  unlink(join(file, perch, ".has-messages"));
  sqlite3_close(spool);
  return 0;
}
