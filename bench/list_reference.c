/* The work `kiv list` must do: the kivery's entries read and sorted by name; for each, its
 * info.json read, its ready marker tested and, when it exists, the record read again for the pid
 * (and once more for the parent pid when the pid is gone); for each perch that gives a row, its
 * spool opened with the whole open sequence and its waiting messages counted; one line printed
 * per row, online rows first.
 *
 *   QOR_HOME=... list_reference
 */
#include <dirent.h>
#include <time.h>

#include "reference.h"

struct Row {
  char* id;
  const char* state;
  long long pending;
};

static int by_name(const void* a, const void* b) {
  return strcmp(*(char* const*)a, *(char* const*)b);
}

/* The state name of a record, or NULL when there is none. */
static const char* record_state(const char* record) {
  static const char* const names[] = {"listener", "hobrane", "live",   "morvik",
                                      "dralt",    "zeult",   "working"};
  const char* at = record ? strstr(record, "\"state\":\"") : NULL;
  if (at == NULL) return NULL;
  at += strlen("\"state\":\"");
  for (size_t i = 0; i < sizeof names / sizeof *names; ++i) {
    const size_t n = strlen(names[i]);
    if (strncmp(at, names[i], n) == 0 && at[n] == '"') return names[i];
  }
  return NULL;
}

static long long pending_count(const char* perch) {
  sqlite3* db = open_spool_db(perch);
  if (db == NULL) return 0;
  sqlite3_stmt* count = NULL;
  long long pending = 0;
  if (sqlite3_prepare_v2(db,
                         "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND "
                         "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)",
                         -1, &count, NULL) == SQLITE_OK) {
    sqlite3_bind_int64(count, 1, (sqlite3_int64)time(NULL));
    if (sqlite3_step(count) == SQLITE_ROW) pending = sqlite3_column_int64(count, 0);
  }
  sqlite3_finalize(count);
  sqlite3_close(db);
  return pending;
}

int main(void) {
  const char* home = getenv("QOR_HOME");
  if (home == NULL || !exists(home)) die("no home:", home ? home : "QOR_HOME unset");
  char kivery[PATH_LIMIT];
  if (!exists(join(kivery, home, "kivery"))) die("no kivery in", home);

  DIR* dir = opendir(kivery);
  if (dir == NULL) return 0;
  size_t count = 0, capacity = 256;
  char** names = malloc(capacity * sizeof *names);
  for (struct dirent* entry; (entry = readdir(dir)) != NULL;) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    if (count == capacity) names = realloc(names, (capacity *= 2) * sizeof *names);
    names[count++] = strdup(entry->d_name);
  }
  closedir(dir);
  qsort(names, count, sizeof *names, by_name);

  struct Row* online = malloc((count + 1) * sizeof *online);
  struct Row* offline = malloc((count + 1) * sizeof *offline);
  size_t online_rows = 0, offline_rows = 0;
  for (size_t i = 0; i < count; ++i) {
    char perch[PATH_LIMIT], ready[PATH_LIMIT];
    join(perch, kivery, names[i]);
    join(ready, perch, "ready");
    char* record = read_record(perch);
    const char* state = record_state(record);
    free(record);
    if (state != NULL && (strcmp(state, "dralt") == 0 || strcmp(state, "zeult") == 0 ||
                          strcmp(state, "working") == 0 || strcmp(state, "morvik") == 0)) {
      continue;
    }
    int is_online = 0;
    if (exists(ready)) {
      const int alive = recorded_process_alive(perch);
      is_online = alive < 0 ? exists(ready) : alive;
    }
    if (!is_online && state == NULL) continue;
    const struct Row row = {names[i], state ? state : "unknown", pending_count(perch)};
    if (is_online) {
      online[online_rows++] = row;
    } else {
      offline[offline_rows++] = row;
    }
  }
  for (size_t i = 0; i < online_rows; ++i) {
    printf("online  %-30s %-9s %lld\n", online[i].id, online[i].state, online[i].pending);
  }
  for (size_t i = 0; i < offline_rows; ++i) {
    printf("offline %-30s %-9s %lld\n", offline[i].id, offline[i].state, offline[i].pending);
  }
  return 0;
}
