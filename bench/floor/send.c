/* Floor of `merl send TARGET BODY --from FROM`: the online test, the perch test, then the
 * registry open and lookup, and either one frame over TCP or the spool open with its
 * pragmas, CREATE and upgrades, the INSERT and the has-messages marker. */
#include "floor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

/* The registry's address for `id`, into out; 0 when there is none. */
static int lookup_address(const char* merlery, const char* id, char* out, size_t n) {
  char file[PATH_MAX];
  /* The registry is the SQLite file .registry directly under the merlery directory; if it cannot
     be opened, the target counts as having no address. */
  snprintf(file, sizeof file, "%s/.registry", merlery);
  sqlite3* db = open_wal(file, kCreateAgents);
  if (!db) return 0;
  sqlite3_stmt* st = NULL;
  int found = 0;
  if (sqlite3_prepare_v2(db, "SELECT address FROM agents WHERE id = ?1", -1, &st, NULL) ==
      SQLITE_OK) {
    sqlite3_bind_text(st, 1, id, -1, SQLITE_TRANSIENT);
    /* Only a TEXT column counts: a NULL or non-text address leaves out untouched and returns 0.
       snprintf cuts an address longer than n-1 bytes. */
    if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_type(st, 0) == SQLITE_TEXT) {
      snprintf(out, n, "%s", (const char*)sqlite3_column_text(st, 0));
      found = 1;
    }
  }
  sqlite3_finalize(st);
  sqlite3_close_v2(db);
  return found;
}

/* One frame to an IPv4 address "a.b.c.d:port" within the 2-second connect time-out. */
static int send_frame(const char* address, const char* from, const char* body) {
  char host[64];
  const char* colon = strrchr(address, ':');
  if (!colon || (size_t)(colon - address) >= sizeof host) return 0;
  memcpy(host, address, (size_t)(colon - address));
  host[colon - address] = 0;
  struct sockaddr_in sa = {.sin_family = AF_INET, .sin_port = htons((uint16_t)atoi(colon + 1))};
  if (inet_pton(AF_INET, host, &sa.sin_addr) != 1) return 0;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return 0;
  /* The connect is non-blocking. Immediate success skips the wait; EINPROGRESS waits up to 2000 ms
     for writability, and SO_ERROR then says whether the connection was actually made. */
  if (connect(fd, (struct sockaddr*)&sa, sizeof sa) != 0) {
    struct pollfd p = {fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    if (errno != EINPROGRESS || poll(&p, 1, 2000) != 1 ||
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      close(fd);
      return 0;
    }
  }
  /* Blocking mode is restored so the single send below waits for buffer space, and ok is true only
     when every byte of the frame was accepted. */
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  size_t from_len = strlen(from), body_len = strlen(body);
  /* The frame is a 4-byte big-endian length, then an optional "__REPLY_TO__:FROM\n" line, then the
     body and a newline. For from "ab" and body "hi": text_len = 13+2+1 + 2+1 = 19, so 23 bytes are
     sent. An empty from leaves out the reply line. */
  size_t text_len = (from_len ? 13 + from_len + 1 : 0) + body_len + 1;
  char* frame = malloc(4 + text_len);
  uint32_t be = htonl((uint32_t)text_len);
  memcpy(frame, &be, 4);
  char* p = frame + 4;
  if (from_len) {
    memcpy(p, "__REPLY_TO__:", 13);
    memcpy(p + 13, from, from_len);
    p[13 + from_len] = '\n';
    p += 13 + from_len + 1;
  }
  memcpy(p, body, body_len);
  p[body_len] = '\n';
  /* MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; the failure shows up as a short count
     instead. */
  int ok = send(fd, frame, 4 + text_len, MSG_NOSIGNAL) == (ssize_t)(4 + text_len);
  free(frame);
  close(fd);
  return ok;
}

static void enqueue(const char* merlery, const char* id, const char* from, const char* body) {
  sqlite3* db = open_spool(merlery, id);
  if (!db) return;
  sqlite3_stmt* st = NULL;
  int done = 0;
  if (sqlite3_prepare_v2(db,
                         "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
                         "VALUES (?1, ?2, ?3, ?4, 0)",
                         -1, &st, NULL) == SQLITE_OK) {
    sqlite3_bind_text(st, 1, from, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, body, -1, SQLITE_TRANSIENT);
    /* created_at is the current Unix time in seconds, and ttl_seconds is bound as 0. */
    sqlite3_bind_int64(st, 3, (sqlite3_int64)time(NULL));
    sqlite3_bind_int64(st, 4, 0);
    done = sqlite3_step(st) == SQLITE_DONE;
  }
  sqlite3_finalize(st);
  sqlite3_close_v2(db);
  if (!done) return;
  char marker[PATH_MAX], perch_merlery[PATH_MAX];
  home_sub(perch_merlery, sizeof perch_merlery, "merlery");
  /* The marker's path comes from a fresh home_sub lookup, not from the merlery argument. It is
     created empty or truncated, and is written only after the INSERT reached SQLITE_DONE. */
  snprintf(marker, sizeof marker, "%s/%s/.has-messages", perch_merlery, id);
  int fd = open(marker, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd >= 0) close(fd);
}

int main(int argc, char** argv) {
  /* Exactly three arguments, TARGET BODY FROM, are taken; anything else prints usage and exits
     with 2. */
  if (argc != 4) {
    fprintf(stderr, "usage: send TARGET BODY FROM\n");
    return 2;
  }
  const char *target = argv[1], *body = argv[2], *from = argv[3];
  char merlery[PATH_MAX], perch[PATH_MAX];
  home_sub(merlery, sizeof merlery, "merlery");
  snprintf(perch, sizeof perch, "%s/%s", merlery, target);
  Buf out = {0};
  buf_str(&out, "{\"target\":");
  buf_json(&out, target);
  int online = perch_online(perch);
  /* A perch that is neither online nor on disk ends as no_perch, with no lookup and no queueing. */
  if (!online && !exists(perch)) {
    buf_str(&out, ",\"status\":\"no_perch\",\"queued\":false}");
  } else {
    /* Delivery resolves merlery afresh. */
    home_sub(merlery, sizeof merlery, "merlery");
    char address[256];
    /* If the lookup or the send fails, the message goes to the spool. The reported status depends
       only on the online test: "queued" for an offline perch, even when the frame went out. */
    if (!lookup_address(merlery, target, address, sizeof address) ||
        !send_frame(address, from, body)) {
      enqueue(merlery, target, from, body);
    }
    buf_str(&out, online ? ",\"status\":\"sent\",\"queued\":false}"
                         : ",\"status\":\"queued\",\"queued\":true}");
  }
  /* The JSON line is printed, and the exit code is 0 for every outcome after the argument check. */
  buf_print(&out);
  return 0;
}
