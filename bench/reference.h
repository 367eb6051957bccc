/* Shared by the C reference programs of the whole-process benchmark: the least code that does
 * the work the send and list rules demand of kiv, against the system SQLite, with no checks
 * beyond what that work needs. A reference, not a second implementation: inputs are the
 * benchmark's own well-formed homes. */
#pragma once

#include <arpa/inet.h>
#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#define PATH_LIMIT 4096

static const char kCreateMessages[] =
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            from_id TEXT NOT NULL,\n"
    "            body TEXT NOT NULL,\n"
    "            created_at INTEGER NOT NULL,\n"
    "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
    "            delivered INTEGER NOT NULL DEFAULT 0,\n"
    "            deferred INTEGER NOT NULL DEFAULT 0\n"
    "        )";

static const char kCreateAgents[] =
    "CREATE TABLE IF NOT EXISTS agents (\n"
    "            id TEXT PRIMARY KEY,\n"
    "            address TEXT NOT NULL,\n"
    "            pid INTEGER NOT NULL,\n"
    "            started TEXT NOT NULL\n"
    "        )";

/* The reading side's tables, as kiv makes them on its first take or receipt. */
static const char kCreateReceivingTables[] =
    "CREATE TABLE IF NOT EXISTS arrivals (message_id INTEGER PRIMARY KEY, "
    "received_at TEXT NOT NULL, via TEXT NOT NULL); "
    "CREATE TABLE IF NOT EXISTS claims (message_id INTEGER PRIMARY KEY, "
    "pid INTEGER NOT NULL, identity TEXT NOT NULL); "
    "CREATE TABLE IF NOT EXISTS rings (id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "pid INTEGER NOT NULL, identity TEXT NOT NULL, from_id TEXT NOT NULL, "
    "after_id INTEGER NOT NULL, question_id TEXT NOT NULL DEFAULT ''); "
    "CREATE TABLE IF NOT EXISTS message_refs (row_id INTEGER PRIMARY KEY, "
    "message_id TEXT NOT NULL, in_reply_to TEXT NOT NULL DEFAULT '')";

static inline void die(const char* what, const char* detail) {
  fprintf(stderr, "%s %s\n", what, detail);
  exit(1);
}

static inline char* join(char* out, const char* dir, const char* name) {
  if (snprintf(out, PATH_LIMIT, "%s/%s", dir, name) >= PATH_LIMIT) die("path too long:", name);
  return out;
}

static inline int exists(const char* path) {
  struct stat st;
  return stat(path, &st) == 0;
}

static inline void exec_or_die(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, NULL, NULL, NULL) != SQLITE_OK) die(sqlite3_errmsg(db), sql);
}

/* A connection as every store opens it: read-write with create, URI names, no library mutex;
 * extended result codes and the busy timeout at once; the WAL journal; the busy timeout again
 * by pragma. NULL when a step fails. */
static inline sqlite3* open_wal_db(const char* file) {
  sqlite3* db = NULL;
  const int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(file, &db, flags, NULL) != SQLITE_OK) {
    sqlite3_close(db);
    return NULL;
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, 5000);
  if (sqlite3_exec(db, "PRAGMA journal_mode = WAL", NULL, NULL, NULL) != SQLITE_OK ||
      sqlite3_exec(db, "PRAGMA busy_timeout = 5000", NULL, NULL, NULL) != SQLITE_OK) {
    sqlite3_close(db);
    return NULL;
  }
  return db;
}

/* The spool's open sequence: the perch directory (made when missing), the connection above,
 * the table, and the two column migrations, whose failure on a current table is expected. */
static inline sqlite3* open_spool_db(const char* perch) {
  char file[PATH_LIMIT];
  if (!exists(perch) && mkdir(perch, 0777) != 0) return NULL;
  sqlite3* db = open_wal_db(join(file, perch, "spool.db"));
  if (db == NULL) return NULL;
  if (sqlite3_exec(db, kCreateMessages, NULL, NULL, NULL) != SQLITE_OK) {
    sqlite3_close(db);
    return NULL;
  }
  sqlite3_exec(db, "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0", NULL,
               NULL, NULL);
  sqlite3_exec(db, "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0", NULL,
               NULL, NULL);
  return db;
}

/* The whole of a file of the perch, NUL-terminated, or NULL; the caller frees it. */
static inline char* read_record_named(const char* perch, const char* name) {
  char path[PATH_LIMIT];
  const int fd = open(join(path, perch, name), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return NULL;
  struct stat st;
  char* text = NULL;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    text = malloc((size_t)st.st_size + 1);
    const ssize_t got = read(fd, text, (size_t)st.st_size);
    if (got < 0) {
      free(text);
      text = NULL;
    } else {
      text[got] = '\0';
    }
  }
  close(fd);
  return text;
}

/* The whole of a perch's info.json, NUL-terminated, or NULL; the caller frees it. */
static inline char* read_record(const char* perch) {
  return read_record_named(perch, "info.json");
}

/* Where the value of "key" starts in a record (kiv writes it indented, with a blank after the
 * colon, and other files compact), or NULL. */
static inline const char* record_value(const char* record, const char* key) {
  char quoted[64];
  snprintf(quoted, sizeof quoted, "\"%s\"", key);
  const char* at = record ? strstr(record, quoted) : NULL;
  if (at == NULL) return NULL;
  at += strlen(quoted);
  while (*at == ' ') ++at;
  if (*at++ != ':') return NULL;
  while (*at == ' ') ++at;
  return at;
}

/* The unsigned number after "key": in a record, or -1. */
static inline long long record_number(const char* record, const char* key) {
  const char* at = record_value(record, key);
  if (at == NULL || *at < '0' || *at > '9') return -1;
  return strtoll(at, NULL, 10);
}

/* Whether "key" is true in a record. */
static inline int record_true(const char* record, const char* key) {
  const char* at = record_value(record, key);
  return at != NULL && strncmp(at, "true", 4) == 0;
}

static inline int pid_alive(long long pid) {
  return pid > 0 && pid <= 0x7fffffff && kill((pid_t)pid, 0) == 0;
}

/* Whether a live pid read from the perch's record started more than 2 s after the record was
 * last written, so that it cannot be the process the record names (the pid was given again):
 * its start from field 22 of /proc/PID/stat, against the record's modification time. */
static inline int started_after_record(long long pid, const char* perch) {
  char path[PATH_LIMIT], stat_text[4096];
  snprintf(path, sizeof path, "/proc/%lld/stat", pid);
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  const ssize_t got = read(fd, stat_text, sizeof stat_text - 1);
  close(fd);
  if (got <= 0) return 0;
  stat_text[got] = '\0';
  const char* field = strrchr(stat_text, ')');
  if (field == NULL) return 0;
  for (int number = 2; number < 22 && field != NULL; ++number) field = strchr(field + 1, ' ');
  if (field == NULL) return 0;
  const double ticks = strtod(field + 1, NULL);
  struct timespec wall, since_boot;
  clock_gettime(CLOCK_BOOTTIME, &since_boot);
  clock_gettime(CLOCK_REALTIME, &wall);
  const double started = (double)wall.tv_sec + wall.tv_nsec / 1e9 -
                         ((double)since_boot.tv_sec + since_boot.tv_nsec / 1e9) +
                         ticks / (double)sysconf(_SC_CLK_TCK);
  struct stat st;
  if (stat(join(path, perch, "info.json"), &st) != 0) return 0;
  return started - ((double)st.st_mtim.tv_sec + st.st_mtim.tv_nsec / 1e9) > 2.0;
}

static inline int recorded_pid_alive(long long pid, const char* perch) {
  return pid_alive(pid) && !started_after_record(pid, perch);
}

/* Whether the process a perch's record names runs: 1 or 0, or -1 when the record gives no
 * numeric pid. A fresh read of the record for the pid, and one more for the parent pid when the
 * pid is gone. */
static inline int recorded_process_alive(const char* perch) {
  char* record = read_record(perch);
  const long long pid = record_number(record, "pid");
  free(record);
  if (pid < 0) return -1;
  if (recorded_pid_alive(pid, perch)) return 1;
  record = read_record(perch);
  const long long parent = record_number(record, "parent_pid");
  free(record);
  return recorded_pid_alive(parent, perch);
}

/* Takes every waiting message of the perch in one transaction: the spool opened with its whole
 * open sequence, the waiting rows read oldest first with their ids and arrivals and each written
 * to `out` as it is read (the text `kiv inbox` prints), then, once written, deleted with their
 * arrivals, claims and ids; the commit, and the ".has-messages" marker removed. The number of
 * messages taken. Its memory does not grow with the backlog. The benchmarks' spools hold
 * waiting rows only, so it deletes every row. */
/* A busy handler that tries again after 1 ms, for 5 s: SQLite's own busy timeout sleeps up to
 * 25 ms at once, which a take that opens the spool while its sender closes it would meet. */
static inline int retry_soon(void* unused, int tries) {
  (void)unused;
  if (tries >= 5000) return 0;
  const struct timespec pause = {0, 1000000};
  nanosleep(&pause, NULL);
  return 1;
}

static inline long take_waiting(const char* perch, FILE* out) {
  char file[PATH_LIMIT];
  sqlite3* spool = open_spool_db(perch);
  if (spool == NULL) die("cannot open the spool of", perch);
  sqlite3_busy_handler(spool, retry_soon, NULL);
  /* The reading side's tables, as kiv makes them on its first take. */
  exec_or_die(spool, kCreateReceivingTables);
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
  long taken = 0;
  int rc;
  while ((rc = sqlite3_step(rows)) == SQLITE_ROW) {
    const char* at = (const char*)sqlite3_column_text(rows, 3);
    char seconds[32];
    if (at == NULL) {
      snprintf(seconds, sizeof seconds, "%lld", (long long)sqlite3_column_int64(rows, 2));
      at = seconds;
    }
    const char* id = (const char*)sqlite3_column_text(rows, 4);
    fprintf(out, "From %s (message %s) at %s (%s):\n%s\n", sqlite3_column_text(rows, 0),
            id ? id : "-", at, sqlite3_column_type(rows, 3) == SQLITE_NULL ? "spool" : "tcp",
            sqlite3_column_text(rows, 1));
    ++taken;
  }
  if (rc != SQLITE_DONE) die("cannot read the spool:", sqlite3_errmsg(spool));
  sqlite3_finalize(rows);
  if (fflush(out) != 0) die("cannot write", "the messages");
  if (taken > 0) {
    exec_or_die(spool,
                "DELETE FROM arrivals WHERE message_id IN (SELECT id FROM messages); "
                "DELETE FROM claims WHERE message_id IN (SELECT id FROM messages); "
                "DELETE FROM message_refs WHERE row_id IN (SELECT id FROM messages); "
                "DELETE FROM messages");
  }
  exec_or_die(spool, "COMMIT");
  if (taken > 0) unlink(join(file, perch, ".has-messages"));
  sqlite3_close(spool);
  return taken;
}

/* A new message id: 32 lowercase hex digits from 16 random bytes. */
/* The body without the white space around it: its start, and its length in *length. */
static inline const char* trimmed_body(const char* body, size_t* length) {
  *length = strlen(body);
  while (*length > 0 && isspace((unsigned char)body[*length - 1])) --*length;
  while (*length > 0 && isspace((unsigned char)*body)) ++body, --*length;
  return body;
}

static inline double monotonic_seconds(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (double)now.tv_sec + now.tv_nsec / 1e9;
}

/* Sleeps on `watch`, an inotify watch of a perch directory, until the spool's ".has-messages" is
 * written (1) or the monotonic `deadline` passes (0). */
static inline int marker_written(int watch, double deadline) {
  for (;;) {
    const double left = deadline - monotonic_seconds();
    if (left <= 0) return 0;
    struct pollfd ready = {.fd = watch, .events = POLLIN};
    if (poll(&ready, 1, (int)(left * 1000) + 1) <= 0) continue;
    char events[4096] __attribute__((aligned(__alignof__(struct inotify_event))));
    const ssize_t got = read(watch, events, sizeof events);
    for (char* at = events; got > 0 && at < events + got;) {
      const struct inotify_event* event = (const struct inotify_event*)at;
      if (event->len > 0 && strcmp(event->name, ".has-messages") == 0) return 1;
      at += sizeof *event + event->len;
    }
  }
}

static inline void new_message_id(char out[33]) {
  unsigned char bytes[16];
  if (getrandom(bytes, sizeof bytes, 0) != (ssize_t)sizeof bytes) die("no random bytes", "");
  for (int i = 0; i < 16; ++i) snprintf(out + 2 * i, 3, "%02x", bytes[i]);
}

/* Now as UTC ISO 8601 with milliseconds, as an arrival is kept. */
static inline void utc_now_millis(char out[32]) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm parts;
  gmtime_r(&now.tv_sec, &parts);
  const size_t n = strftime(out, 32, "%Y-%m-%dT%H:%M:%S", &parts);
  snprintf(out + n, 32 - n, ".%03ldZ", now.tv_nsec / 1000000);
}

/* What the kernel's socket diagnostics tell of the one IPv4 TCP socket with these two ends:
 * 1 with its state, owner and inode, 0 when there is none, -1 when the system does not tell. */
struct diag_socket {
  unsigned state, uid, inode;
};
static inline int diag_lookup(const struct sockaddr_in* local, const struct sockaddr_in* remote,
                              struct diag_socket* found) {
  struct {
    struct nlmsghdr header;
    struct inet_diag_req_v2 body;
  } request;
  memset(&request, 0, sizeof request);
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.body.sdiag_family = AF_INET;
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0u;
  request.body.id.idiag_sport = local->sin_port;
  request.body.id.idiag_dport = remote->sin_port;
  request.body.id.idiag_cookie[0] = request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  memcpy(request.body.id.idiag_src, &local->sin_addr, 4);
  memcpy(request.body.id.idiag_dst, &remote->sin_addr, 4);
  const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return -1;
  struct sockaddr_nl kernel = {.nl_family = AF_NETLINK};
  union {
    struct nlmsghdr header;
    char bytes[8192];
  } answer;
  ssize_t n = sendto(fd, &request, sizeof request, 0, (struct sockaddr*)&kernel, sizeof kernel);
  if (n == (ssize_t)sizeof request) n = recv(fd, answer.bytes, sizeof answer.bytes, MSG_DONTWAIT);
  close(fd);
  if (n <= 0 || !NLMSG_OK(&answer.header, (unsigned)n)) return -1;
  if (answer.header.nlmsg_type == NLMSG_ERROR) {
    return ((const struct nlmsgerr*)NLMSG_DATA(&answer.header))->error == -ENOENT ? 0 : -1;
  }
  if (answer.header.nlmsg_type != SOCK_DIAG_BY_FAMILY) return -1;
  const struct inet_diag_msg* msg = NLMSG_DATA(&answer.header);
  found->state = msg->idiag_state;
  found->uid = msg->idiag_uid;
  found->inode = msg->idiag_inode;
  return 1;
}

/* Whether the process holds the socket of that inode among its descriptors. */
static inline int holds_socket(long long pid, unsigned inode) {
  char path[64], wanted[64], target[64];
  snprintf(path, sizeof path, "/proc/%lld/fd", pid);
  snprintf(wanted, sizeof wanted, "socket:[%u]", inode);
  DIR* listing = opendir(path);
  if (listing == NULL) return 0;
  int held = 0;
  for (struct dirent* entry; !held && (entry = readdir(listing)) != NULL;) {
    const ssize_t n = readlinkat(dirfd(listing), entry->d_name, target, sizeof target - 1);
    held = n > 0 && (size_t)n == strlen(wanted) && memcmp(target, wanted, (size_t)n) == 0;
  }
  closedir(listing);
  return held;
}

/* A message as a frame to the target's receiver, as a send gives it: the registry's row for the
 * target, a connection to its address, the receiver checked (the registered process holds the
 * socket listening there and runs as this user, and is the join that ".join" names), the frame
 * written (with the message id, and no answered id, for a receiver whose record says it reads
 * ids; the sender's line when there is a sender, or when the body would read as one), the
 * sending side shut and the receiver's orderly close awaited. 1 once it confirmed the frame,
 * 0 when there is none to be had or it did not confirm. */
static inline int frame_to_receiver(const char* kivery, const char* perch, const char* record,
                                    const char* message_id, const char* from, const char* body,
                                    size_t length) {
  char file[PATH_LIMIT], address[128] = "";
  long long pid = -1;
  sqlite3* registry = open_wal_db(join(file, kivery, ".registry"));
  if (registry == NULL) return 0;
  exec_or_die(registry, kCreateAgents);
  sqlite3_stmt* lookup = NULL;
  sqlite3_prepare_v2(registry, "SELECT address, pid FROM agents WHERE id = ?1", -1, &lookup, NULL);
  const char* target = strrchr(perch, '/') + 1;
  sqlite3_bind_text(lookup, 1, target, -1, SQLITE_STATIC);
  if (sqlite3_step(lookup) == SQLITE_ROW) {
    snprintf(address, sizeof address, "%s", (const char*)sqlite3_column_text(lookup, 0));
    pid = sqlite3_column_int64(lookup, 1);
  }
  sqlite3_finalize(lookup);
  sqlite3_close(registry);
  char* colon = strrchr(address, ':');
  if (colon == NULL || pid <= 0) return 0;
  *colon = '\0';
  struct sockaddr_in to = {.sin_family = AF_INET, .sin_port = htons((uint16_t)atoi(colon + 1))};
  if (inet_pton(AF_INET, address, &to.sin_addr) != 1) return 0;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, (struct sockaddr*)&to, sizeof to) != 0) {
    if (fd >= 0) close(fd);
    return 0;
  }
  /* The receiver: the registered process holds the socket listening there and runs as this
   * user, and is the join that ".join" names. */
  const struct sockaddr_in any = {.sin_family = AF_INET};
  struct diag_socket listener;
  char* join_record = read_record_named(perch, ".join");
  const long long join_pid = record_number(join_record, "pid");
  free(join_record);
  int confirmed = diag_lookup(&to, &any, &listener) == 1 && listener.state == 10 &&
                  listener.uid == geteuid() && holds_socket(pid, listener.inode) &&
                  (join_pid < 0 || join_pid == pid);
  /* Ids lead the text only for a receiver that reads them. */
  const int with_ids = record_true(record, "reads_message_ids");
  if (confirmed) {
    static const char kMarker[] = "__REPLY_TO__:";
    const int marked = *from != '\0' || strncmp(body, kMarker, strlen(kMarker)) == 0;
    char frame[8192];
    const int n = snprintf(frame + 4, sizeof frame - 4, "%s%s%s%s%s%.*s\n",
                           with_ids ? message_id : "", with_ids ? "\n\n" : "",
                           marked ? kMarker : "", from, marked ? "\n" : "", (int)length, body);
    if (n < 0 || (size_t)n >= sizeof frame - 4) die("the message is too long to frame", "");
    const uint32_t prefix = (uint32_t)n | (with_ids ? 0x80000000u : 0);
    for (int i = 0; i < 4; ++i) frame[i] = (char)(prefix >> (24 - 8 * i));
    confirmed = write(fd, frame, (size_t)n + 4) == n + 4 && shutdown(fd, SHUT_WR) == 0;
    char drop[256];
    ssize_t got;
    while (confirmed && (got = read(fd, drop, sizeof drop)) != 0) confirmed = got > 0;
  }
  close(fd);
  return confirmed;
}
