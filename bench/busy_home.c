/* Fills a qor home for the whole-process benchmark: COUNT perches "perch-0" ... under the
 * kivery, each with a record in state live, a ready marker and a spool holding three messages.
 * The record of every tenth perch names a pid that no process has (a stale perch); the others
 * name PID, a process that outlives the benchmark.
 *
 *   busy_home HOME COUNT PID
 */
#include <errno.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "reference.h"

static void write_text(const char* path, const char* text) {
  FILE* f = fopen(path, "wb");
  if (f == NULL || fputs(text, f) < 0 || fclose(f) != 0) die("cannot write", path);
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: busy_home HOME COUNT PID\n");
    return 2;
  }
  const char* home = argv[1];
  const long count = strtol(argv[2], NULL, 10);
  const char* live_pid = argv[3];
  char kivery[PATH_LIMIT];
  join(kivery, home, "kivery");
  if (mkdir(home, 0755) != 0 && errno != EEXIST) die("cannot create", home);
  if (mkdir(kivery, 0755) != 0 && errno != EEXIST) die("cannot create", kivery);
  for (long i = 0; i < count; ++i) {
    char id[64], perch[PATH_LIMIT], path[PATH_LIMIT], record[512];
    snprintf(id, sizeof id, "perch-%ld", i);
    join(perch, kivery, id);
    if (mkdir(perch, 0755) != 0 && errno != EEXIST) die("cannot create", perch);
    snprintf(record, sizeof record,
             "{\"kiv_id\":\"%s\",\"started\":\"2026-01-01T00:00:00Z\",\"mode\":\"m\","
             "\"pid\":%s,\"session_id\":\"s\",\"state\":\"live\"}",
             id, i % 10 == 0 ? "2147483632" : live_pid);
    write_text(join(path, perch, "info.json"), record);
    write_text(join(path, perch, "ready"), "");
    sqlite3* db = open_spool_db(perch);
    if (db == NULL) die("cannot open the spool of", perch);
    exec_or_die(db,
                "INSERT INTO messages (from_id, body, created_at) VALUES "
                "('bench', 'message body 0', 0), ('bench', 'message body 1', 0), "
                "('bench', 'message body 2', 0)");
    sqlite3_close(db);
  }
  return 0;
}
