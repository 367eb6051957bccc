/* The least a perch's receiver must do to take frames from many senders at once: listen on
 * 127.0.0.1, take only connections that this user's processes made (asked of the kernel's socket
 * diagnostics), read each frame (a 4-byte big-endian length whose high bit says that two id lines
 * lead the text, then the text: the reply marker's line with the sender, and the body), check that
 * the text is UTF-8, and store what has arrived with group commit: one thread stores every frame
 * that waits when it gets to them in one transaction (the row, its arrival, its ids; a frame
 * without ids is given one), sets the time of ".has-messages" (made when missing), and only then
 * closes those connections in order, which tells their senders the message is durable. A frame
 * that cannot be taken is refused with a reset. Shows nothing: what is measured is storing.
 *
 *   join_reference PERCH_DIR     prints "127.0.0.1:PORT" once it listens, then runs until killed
 */
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/epoll.h>

#include "reference.h"

#define FRAME_LIMIT (16u * 1024 * 1024)

struct frame {
  int fd;
  unsigned char prefix[4];
  size_t prefix_read;
  uint32_t length;
  int carries_ids;
  char* text;
  size_t text_read;
  struct frame* next; /* in the storer's queue */
};

static pthread_mutex_t queue_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t queue_wake = PTHREAD_COND_INITIALIZER;
static struct frame* queue_head;
static struct frame** queue_tail = &queue_head;
static int events; /* the poll of the listener and of the connections being read */

/* An abortive close (the sockets linger with a time of 0 from their accept): the sender sees a
 * reset and spools its message. */
static void refuse(struct frame* f) {
  close(f->fd);
  free(f->text);
  free(f);
}

/* An orderly close, once the message is durable. */
static void confirm(struct frame* f) {
  const struct linger off = {0, 0};
  setsockopt(f->fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
  shutdown(f->fd, SHUT_RDWR);
  close(f->fd);
  free(f->text);
  free(f);
}

static int valid_utf8(const unsigned char* s, size_t n) {
  for (size_t i = 0; i < n;) {
    const unsigned char c = s[i];
    size_t more;
    unsigned least;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      more = 1, least = 0x80;
    } else if ((c & 0xf0) == 0xe0) {
      more = 2, least = 0x800;
    } else if ((c & 0xf8) == 0xf0) {
      more = 3, least = 0x10000;
    } else {
      return 0;
    }
    unsigned code = c & (0x3f >> more);
    for (size_t k = 1; k <= more; ++k) {
      if (i + k >= n || (s[i + k] & 0xc0) != 0x80) return 0;
      code = (code << 6) | (s[i + k] & 0x3f);
    }
    if (code < least || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
    i += more + 1;
  }
  return 1;
}

/* The parts of a whole frame's text, pointing into it: the ids (empty when it carries none), the
 * sender (empty when there is no marker) and the body without its last line feed. 0 when the
 * text is refused. */
struct parsed {
  const char *id, *reply_to, *sender, *body;
  int id_length, reply_to_length, sender_length, body_length;
};
static int parse_frame(struct frame* f, struct parsed* p) {
  char* at = f->text;
  char* end = f->text + f->length;
  memset(p, 0, sizeof *p);
  p->id = p->reply_to = p->sender = "";
  if (f->carries_ids) {
    char* line = memchr(at, '\n', (size_t)(end - at));
    if (line == NULL || line - at != 32) return 0;
    p->id = at, p->id_length = 32, at = line + 1;
    line = memchr(at, '\n', (size_t)(end - at));
    if (line == NULL || (line != at && line - at != 32)) return 0;
    p->reply_to = at, p->reply_to_length = (int)(line - at), at = line + 1;
  }
  if (at == end || !valid_utf8((const unsigned char*)at, (size_t)(end - at))) return 0;
  static const char marker[] = "__REPLY_TO__:";
  if ((size_t)(end - at) >= sizeof marker - 1 && memcmp(at, marker, sizeof marker - 1) == 0) {
    at += sizeof marker - 1;
    char* line = memchr(at, '\n', (size_t)(end - at));
    if (line == NULL) return 0;
    p->sender = at, p->sender_length = (int)(line - at), at = line + 1;
  }
  if (end > at && end[-1] == '\n') --end;
  p->body = at, p->body_length = (int)(end - at);
  return 1;
}

static void* store(void* perch_arg) {
  const char* perch = perch_arg;
  char marker[PATH_LIMIT];
  join(marker, perch, ".has-messages");
  sqlite3* spool = open_spool_db(perch);
  if (spool == NULL) die("cannot open the spool of", perch);
  exec_or_die(spool, kCreateReceivingTables);
  sqlite3_stmt *insert, *arrival, *refs;
  if (sqlite3_prepare_v2(spool,
                         "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
                         "VALUES (?1, ?2, ?3, 0, 0)",
                         -1, &insert, NULL) != SQLITE_OK ||
      sqlite3_prepare_v2(spool,
                         "INSERT INTO arrivals (message_id, received_at, via) VALUES (?1, ?2, "
                         "'tcp')",
                         -1, &arrival, NULL) != SQLITE_OK ||
      sqlite3_prepare_v2(spool,
                         "INSERT OR REPLACE INTO message_refs (row_id, message_id, in_reply_to) "
                         "VALUES (?1, ?2, ?3)",
                         -1, &refs, NULL) != SQLITE_OK) {
    die("cannot prepare:", sqlite3_errmsg(spool));
  }
  for (;;) {
    pthread_mutex_lock(&queue_lock);
    while (queue_head == NULL) pthread_cond_wait(&queue_wake, &queue_lock);
    struct frame* batch = queue_head;
    queue_head = NULL;
    queue_tail = &queue_head;
    pthread_mutex_unlock(&queue_lock);

    char received_at[32], id[33];
    utc_now_millis(received_at);
    int stored = sqlite3_exec(spool, "BEGIN IMMEDIATE", NULL, NULL, NULL) == SQLITE_OK;
    for (struct frame* f = batch; stored && f != NULL; f = f->next) {
      struct parsed p;
      parse_frame(f, &p); /* checked when it was queued */
      if (p.id_length == 0) {
        new_message_id(id);
        p.id = id, p.id_length = 32;
      }
      sqlite3_bind_text(insert, 1, p.sender, p.sender_length, SQLITE_STATIC);
      sqlite3_bind_text(insert, 2, p.body, p.body_length, SQLITE_STATIC);
      sqlite3_bind_int64(insert, 3, (sqlite3_int64)time(NULL));
      stored = sqlite3_step(insert) == SQLITE_DONE;
      sqlite3_reset(insert);
      const sqlite3_int64 row = sqlite3_last_insert_rowid(spool);
      sqlite3_bind_int64(arrival, 1, row);
      sqlite3_bind_text(arrival, 2, received_at, -1, SQLITE_STATIC);
      stored = stored && sqlite3_step(arrival) == SQLITE_DONE;
      sqlite3_reset(arrival);
      sqlite3_bind_int64(refs, 1, row);
      sqlite3_bind_text(refs, 2, p.id, p.id_length, SQLITE_STATIC);
      sqlite3_bind_text(refs, 3, p.reply_to, p.reply_to_length, SQLITE_STATIC);
      stored = stored && sqlite3_step(refs) == SQLITE_DONE;
      sqlite3_reset(refs);
    }
    if (stored) stored = sqlite3_exec(spool, "COMMIT", NULL, NULL, NULL) == SQLITE_OK;
    if (!stored) sqlite3_exec(spool, "ROLLBACK", NULL, NULL, NULL);
    if (stored && utimensat(AT_FDCWD, marker, NULL, 0) != 0) {
      const int made = open(marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
      if (made >= 0) close(made);
    }
    while (batch != NULL) {
      struct frame* next = batch->next;
      if (stored) {
        confirm(batch);
      } else {
        refuse(batch);
      }
      batch = next;
    }
  }
  return NULL;
}

/* Whether this user's process made the connection: its sending end, looked up by both ends. */
static int made_by_this_user(int fd) {
  struct sockaddr_in local, remote;
  socklen_t size = sizeof local;
  if (getsockname(fd, (struct sockaddr*)&local, &size) != 0) return 0;
  size = sizeof remote;
  if (getpeername(fd, (struct sockaddr*)&remote, &size) != 0) return 0;
  struct diag_socket found;
  return diag_lookup(&remote, &local, &found) == 1 && found.inode != 0 && found.uid == geteuid();
}

/* Reads what the connection has; 1 while the frame is not whole, 0 once it was handed to the
 * storer or refused. */
static int read_frame(struct frame* f) {
  for (;;) {
    ssize_t got;
    if (f->prefix_read < 4) {
      got = read(f->fd, f->prefix + f->prefix_read, 4 - f->prefix_read);
    } else {
      got = read(f->fd, f->text + f->text_read, f->length - f->text_read);
    }
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return 1;
    if (got <= 0) {
      refuse(f);
      return 0;
    }
    if (f->prefix_read < 4) {
      f->prefix_read += (size_t)got;
      if (f->prefix_read < 4) continue;
      const uint32_t n = (uint32_t)f->prefix[0] << 24 | (uint32_t)f->prefix[1] << 16 |
                         (uint32_t)f->prefix[2] << 8 | f->prefix[3];
      f->carries_ids = (n & 0x80000000u) != 0;
      f->length = n & 0x7fffffffu;
      if (f->length == 0 || f->length > FRAME_LIMIT || (f->text = malloc(f->length)) == NULL) {
        refuse(f);
        return 0;
      }
    } else {
      f->text_read += (size_t)got;
    }
    if (f->prefix_read == 4 && f->text_read == f->length) {
      struct parsed p;
      if (!parse_frame(f, &p)) {
        refuse(f);
        return 0;
      }
      /* Out of the poll before it is handed on: from here its descriptor is the storer's. */
      epoll_ctl(events, EPOLL_CTL_DEL, f->fd, NULL);
      pthread_mutex_lock(&queue_lock);
      f->next = NULL;
      *queue_tail = f;
      queue_tail = &f->next;
      pthread_cond_signal(&queue_wake);
      pthread_mutex_unlock(&queue_lock);
      return 0;
    }
  }
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: join_reference PERCH_DIR\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  struct sockaddr_in address = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  socklen_t size = sizeof address;
  if (listener < 0 || bind(listener, (struct sockaddr*)&address, sizeof address) != 0 ||
      listen(listener, SOMAXCONN) != 0 ||
      getsockname(listener, (struct sockaddr*)&address, &size) != 0) {
    die("cannot listen on", "127.0.0.1");
  }
  pthread_t storer;
  if (pthread_create(&storer, NULL, store, argv[1]) != 0) die("cannot start", "the storer");
  printf("127.0.0.1:%d\n", ntohs(address.sin_port));
  fflush(stdout);

  events = epoll_create1(EPOLL_CLOEXEC);
  struct epoll_event listening = {.events = EPOLLIN, .data.ptr = NULL};
  if (events < 0 || epoll_ctl(events, EPOLL_CTL_ADD, listener, &listening) != 0) {
    die("cannot poll", "the listener");
  }
  for (;;) {
    struct epoll_event ready[64];
    const int n = epoll_wait(events, ready, 64, -1);
    for (int i = 0; i < n; ++i) {
      struct frame* f = ready[i].data.ptr;
      if (f != NULL) {
        read_frame(f);
        continue;
      }
      for (;;) {
        const int fd = accept4(listener, NULL, NULL, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) break;
        const struct linger reset = {1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        f = calloc(1, sizeof *f);
        f->fd = fd;
        if (!made_by_this_user(fd)) {
          refuse(f);
          continue;
        }
        struct epoll_event readable = {.events = EPOLLIN, .data.ptr = f};
        if (epoll_ctl(events, EPOLL_CTL_ADD, fd, &readable) != 0) {
          refuse(f);
          continue;
        }
        read_frame(f);
      }
    }
  }
}
