/* What every floor program shares: the least code that does the work one merl command
 * must do on Linux, written in plain C against the same SQLite library. Each floor does
 * the same file checks, record readings, process probes and SQL statements as the command
 * it stands beside, and prints the same outcome; it leaves out everything else (argument
 * parsing beyond positions, error texts, other platforms).
 *
 * The floors assume the homes that bench/fixture.sh builds: ids and texts need no JSON
 * escapes beyond '"' and '\\', and ZUND_HOME is set. */
#ifndef MERL_BENCH_FLOOR_H
#define MERL_BENCH_FLOOR_H

#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#define FLOOR_OPEN_FLAGS \
  (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX)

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

/* ---- Output: one growing buffer, written once ---------------------------------------- */

typedef struct {
  char* data;
  size_t size, cap;
} Buf;

static inline void buf_add(Buf* b, const char* s, size_t n) {
  if (b->size + n + 1 > b->cap) {
    b->cap = (b->size + n + 1) * 2;
    b->data = realloc(b->data, b->cap);
    if (!b->data) abort();
  }
  memcpy(b->data + b->size, s, n);
  b->size += n;
  b->data[b->size] = 0;
}
static inline void buf_str(Buf* b, const char* s) {
  buf_add(b, s, strlen(s));
}
static inline void buf_fmt(Buf* b, const char* f, long long v) {
  char tmp[32];
  int n = snprintf(tmp, sizeof tmp, f, v);
  buf_add(b, tmp, (size_t)n);
}
/* A JSON string; the fixture's texts need only '"' and '\\' escaped. */
static inline void buf_json(Buf* b, const char* s) {
  buf_add(b, "\"", 1);
  for (; *s; ++s) {
    if (*s == '"' || *s == '\\') buf_add(b, "\\", 1);
    buf_add(b, s, 1);
  }
  buf_add(b, "\"", 1);
}
static inline void buf_print(Buf* b) {
  buf_add(b, "\n", 1);
  fwrite(b->data, 1, b->size, stdout);
}

/* ---- Home and file system ------------------------------------------------------------ */

static inline int exists(const char* path) {
  struct stat st;
  return stat(path, &st) == 0;
}
static inline int is_dir(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

/* The home and one directory under it, each created when missing, as every command
 * resolves them afresh. */
static inline const char* home(void) {
  const char* h = getenv("ZUND_HOME");
  if (!h || !*h) {
    fprintf(stderr, "floor: ZUND_HOME must be set\n");
    exit(1);
  }
  if (!exists(h)) mkdir(h, 0777);
  return h;
}
static inline void home_sub(char* out, size_t n, const char* sub) {
  snprintf(out, n, "%s/%s", home(), sub);
  if (!exists(out)) mkdir(out, 0777);
}

static inline int valid_utf8(const unsigned char* s, size_t n) {
  size_t i = 0;
  while (i < n) {
    unsigned c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0)
      len = 2, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0)
      len = 3, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0)
      len = 4, cp = c & 0x07;
    else
      return 0;
    if (i + len > n) return 0;
    for (size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return 0;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return 0;
    i += len;
  }
  return 1;
}

/* The whole file, NUL-terminated; NULL when it cannot be read. */
static inline char* read_file(const char* path, size_t* size) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return NULL;
  size_t cap = 4096, n = 0;
  char* data = malloc(cap);
  for (;;) {
    if (n + 1 >= cap) data = realloc(data, cap *= 2);
    ssize_t got = read(fd, data + n, cap - n - 1);
    if (got < 0) {
      if (errno == EINTR) continue;
      free(data);
      close(fd);
      return NULL;
    }
    if (got == 0) break;
    n += (size_t)got;
  }
  close(fd);
  data[n] = 0;
  *size = n;
  return data;
}

/* ---- Processes ----------------------------------------------------------------------- */

/* The fields of /proc/<pid>/stat after the command name, from the state letter on, in
 * buf; NULL when it cannot be read. */
static inline const char* stat_fields(uint32_t pid, char* buf, size_t n) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%u/stat", pid);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return NULL;
  ssize_t got = read(fd, buf, n - 1);
  close(fd);
  if (got <= 0) return NULL;
  buf[got] = 0;
  char* close_paren = strrchr(buf, ')');
  if (!close_paren || !close_paren[1] || !close_paren[2]) return NULL;
  return close_paren + 2;
}

static inline int pid_running(uint32_t pid) {
  if (pid == 0 || pid > INT_MAX) return 0;
  if (kill((pid_t)pid, 0) != 0 && errno != EPERM) return 0;
  /* An ended process that is not yet reaped does not count. */
  char buf[1024];
  const char* fields = stat_fields(pid, buf, sizeof buf);
  return !fields || fields[0] != 'Z';
}

/* When the process started, in seconds since the epoch; 0 when unknown. */
static inline double process_start(uint32_t pid) {
  char buf[1024];
  const char* f = stat_fields(pid, buf, sizeof buf);
  if (!f) return 0;
  for (int field = 3; field < 22; ++field) {
    f = strchr(f, ' ');
    if (!f) return 0;
    ++f;
  }
  double ticks = strtod(f, NULL);
  size_t n;
  char* stat = read_file("/proc/stat", &n);
  if (!stat) return 0;
  char* btime = strstr(stat, "\nbtime ");
  double booted = btime ? strtod(btime + 7, NULL) : 0;
  free(stat);
  long hz = sysconf(_SC_CLK_TCK);
  return booted > 0 && hz > 0 ? booted + ticks / (double)hz : 0;
}

/* pid_running, except that a process that started more than 60 seconds after the record
 * was written is not the one it names. */
static inline int recorded_pid_running(uint32_t pid, double written) {
  if (!pid_running(pid)) return 0;
  if (written <= 0) return 1;
  double started = process_start(pid);
  return started <= 0 || started <= written + 60;
}

static inline double written_at(const char* perch) {
  char path[PATH_MAX];
  struct stat st;
  snprintf(path, sizeof path, "%s/info.json", perch);
  if (stat(path, &st) != 0) return 0;
  return (double)st.st_mtim.tv_sec + (double)st.st_mtim.tv_nsec / 1e9;
}

/* ---- info.json ----------------------------------------------------------------------- */

typedef struct {
  int has_pid; /* pid in the number form */
  uint32_t pid;
  int has_parent; /* parent_pid present and not null */
  uint32_t parent;
  char state[16];
} Record;

typedef struct {
  const char *p, *end;
} Cur;

static inline void ws(Cur* c) {
  while (c->p < c->end && (*c->p == ' ' || *c->p == '\t' || *c->p == '\n' || *c->p == '\r')) ++c->p;
}
static inline int hexdigit(char ch) {
  return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
}
/* A JSON string; *s and *n give its raw (still escaped) text. */
static inline int jstr(Cur* c, const char** s, size_t* n) {
  if (c->p >= c->end || *c->p != '"') return 0;
  *s = ++c->p;
  while (c->p < c->end && *c->p != '"') {
    if ((unsigned char)*c->p < 0x20) return 0;
    if (*c->p == '\\') {
      if (++c->p >= c->end) return 0;
      if (*c->p == 'u') {
        if (c->end - c->p < 5) return 0;
        for (int k = 1; k <= 4; ++k)
          if (!hexdigit(c->p[k])) return 0;
        c->p += 4;
      } else if (!strchr("\"\\/bfnrt", *c->p)) {
        return 0;
      }
    }
    ++c->p;
  }
  if (c->p >= c->end) return 0;
  *n = (size_t)(c->p - *s);
  ++c->p;
  return 1;
}
/* A JSON number; *uint_value is set when it is a non-negative integer below 2^64. */
static inline int jnum(Cur* c, int* is_uint, uint64_t* uint_value) {
  const char* start = c->p;
  int neg = 0, frac = 0, overflow = 0;
  uint64_t v = 0;
  if (c->p < c->end && *c->p == '-') neg = 1, ++c->p;
  if (c->p >= c->end || *c->p < '0' || *c->p > '9') return 0;
  if (*c->p == '0') {
    ++c->p;
  } else {
    while (c->p < c->end && *c->p >= '0' && *c->p <= '9') {
      unsigned d = (unsigned)(*c->p++ - '0');
      if (v > (UINT64_MAX - d) / 10) overflow = 1;
      v = v * 10 + d;
    }
  }
  if (c->p < c->end && *c->p == '.') {
    frac = 1;
    ++c->p;
    if (c->p >= c->end || *c->p < '0' || *c->p > '9') return 0;
    while (c->p < c->end && *c->p >= '0' && *c->p <= '9') ++c->p;
  }
  if (c->p < c->end && (*c->p == 'e' || *c->p == 'E')) {
    frac = 1;
    ++c->p;
    if (c->p < c->end && (*c->p == '+' || *c->p == '-')) ++c->p;
    if (c->p >= c->end || *c->p < '0' || *c->p > '9') return 0;
    while (c->p < c->end && *c->p >= '0' && *c->p <= '9') ++c->p;
  }
  *is_uint = !frac && !overflow && (!neg || v == 0);
  *uint_value = neg ? 0 : v;
  return c->p > start;
}
static inline int jlit(Cur* c, const char* word) {
  size_t n = strlen(word);
  if ((size_t)(c->end - c->p) < n || memcmp(c->p, word, n) != 0) return 0;
  c->p += n;
  return 1;
}
static inline int jskip(Cur* c, int depth) {
  const char* s;
  size_t n;
  int u;
  uint64_t v;
  if (depth > 64) return 0;
  ws(c);
  if (c->p >= c->end) return 0;
  switch (*c->p) {
    case '"':
      return jstr(c, &s, &n);
    case 't':
      return jlit(c, "true");
    case 'f':
      return jlit(c, "false");
    case 'n':
      return jlit(c, "null");
    case '{':
    case '[': {
      char close = *c->p == '{' ? '}' : ']';
      int object = close == '}';
      ++c->p;
      ws(c);
      if (c->p < c->end && *c->p == close) return ++c->p, 1;
      for (;;) {
        ws(c);
        if (object) {
          if (!jstr(c, &s, &n)) return 0;
          ws(c);
          if (c->p >= c->end || *c->p++ != ':') return 0;
        }
        if (!jskip(c, depth + 1)) return 0;
        ws(c);
        if (c->p >= c->end) return 0;
        if (*c->p == ',') {
          ++c->p;
          continue;
        }
        if (*c->p++ != close) return 0;
        return 1;
      }
    }
    default:
      return jnum(c, &u, &v);
  }
}

static const char* const kStates[] = {"listener", "corvel", "glim",   "veyra",
                                      "tarsen",   "fennic", "working"};
static const char* const kMembers[] = {"merl_id",    "started", "mode",           "pid",
                                       "session_id", "state",   "parent_pid",     "parent_id",
                                       "agent_id",   "cwd",     "project_history"};

/* Reads the record of a perch directory: all members checked for their forms, duplicates
 * and required members, as a full reading must. */
static inline int read_record(const char* perch, Record* r) {
  char path[PATH_MAX];
  snprintf(path, sizeof path, "%s/info.json", perch);
  size_t size;
  char* text = read_file(path, &size);
  if (!text) return 0;
  int ok = 0;
  unsigned seen = 0;
  memset(r, 0, sizeof *r);
  Cur c = {text, text + size};
  if (!valid_utf8((const unsigned char*)text, size) ||
      (size >= 3 && memcmp(text, "\xEF\xBB\xBF", 3) == 0))
    goto done;
  ws(&c);
  if (c.p >= c.end || *c.p++ != '{') goto done;
  ws(&c);
  if (c.p < c.end && *c.p == '}') {
    ++c.p;
  } else {
    for (;;) {
      const char* key;
      size_t klen;
      ws(&c);
      if (!jstr(&c, &key, &klen)) goto done;
      ws(&c);
      if (c.p >= c.end || *c.p++ != ':') goto done;
      ws(&c);
      int m = -1;
      for (int k = 0; k < 11; ++k)
        if (strlen(kMembers[k]) == klen && memcmp(kMembers[k], key, klen) == 0) m = k;
      if (m >= 0) {
        if (seen & (1u << m)) goto done;
        seen |= 1u << m;
      }
      const char* s;
      size_t n;
      int u;
      uint64_t v;
      switch (m) {
        case 0:
        case 1:
        case 2:
        case 4: /* required texts */
          if (!jstr(&c, &s, &n)) goto done;
          break;
        case 3: /* pid: number form or text form */
          if (c.p < c.end && *c.p == '"') {
            if (!jstr(&c, &s, &n)) goto done;
          } else {
            if (!jnum(&c, &u, &v) || !u || v > UINT32_MAX) goto done;
            r->has_pid = 1;
            r->pid = (uint32_t)v;
          }
          break;
        case 5: { /* state */
          if (!jstr(&c, &s, &n)) goto done;
          int found = 0;
          for (int k = 0; k < 7; ++k)
            if (strlen(kStates[k]) == n && memcmp(kStates[k], s, n) == 0) {
              strcpy(r->state, kStates[k]);
              found = 1;
            }
          if (!found) goto done;
          break;
        }
        case 6: /* parent_pid */
          if (jlit(&c, "null")) break;
          if (!jnum(&c, &u, &v) || !u || v > UINT32_MAX) goto done;
          r->has_parent = 1;
          r->parent = (uint32_t)v;
          break;
        case 7:
        case 8:
        case 9: /* optional texts */
          if (!jlit(&c, "null") && !jstr(&c, &s, &n)) goto done;
          break;
        case 10: /* project_history: array of texts */
          if (c.p >= c.end || *c.p++ != '[') goto done;
          ws(&c);
          if (c.p < c.end && *c.p == ']') {
            ++c.p;
            break;
          }
          for (;;) {
            ws(&c);
            if (!jstr(&c, &s, &n)) goto done;
            ws(&c);
            if (c.p < c.end && *c.p == ',') {
              ++c.p;
              continue;
            }
            if (c.p >= c.end || *c.p++ != ']') goto done;
            break;
          }
          break;
        default:
          if (!jskip(&c, 1)) goto done;
      }
      ws(&c);
      if (c.p < c.end && *c.p == ',') {
        ++c.p;
        continue;
      }
      if (c.p >= c.end || *c.p++ != '}') goto done;
      break;
    }
  }
  ws(&c);
  ok = c.p == c.end && (seen & 0x3F) == 0x3F;
done:
  free(text);
  return ok;
}

/* The online rule: ready exists, and the record (read once) gives no numeric pid, or the
 * pid runs, or the parent pid runs, each as the process that the record names. */
static inline int perch_online(const char* perch) {
  char ready[PATH_MAX];
  snprintf(ready, sizeof ready, "%s/ready", perch);
  if (!exists(ready)) return 0;
  Record r;
  if (!read_record(perch, &r)) return 1;
  double written = written_at(perch);
  if (!r.has_pid) return 1;
  if (recorded_pid_running(r.pid, written)) return 1;
  return r.has_parent && recorded_pid_running(r.parent, written);
}

/* Neither the pid nor the parent pid of the record (read once) runs. */
static inline int perch_stale(const char* perch) {
  Record r;
  if (!read_record(perch, &r)) return 1;
  double written = written_at(perch);
  int pid_alive = r.has_pid && recorded_pid_running(r.pid, written);
  int parent_alive = r.has_parent && recorded_pid_running(r.parent, written);
  return !pid_alive && !parent_alive;
}

/* ---- SQLite -------------------------------------------------------------------------- */

/* Prepares, steps once and finalizes one statement; SQLITE_OK, or the failing code. */
static inline int exec1(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = NULL;
  int rc = sqlite3_prepare_v2(db, sql, -1, &st, NULL);
  if (rc == SQLITE_OK && st) {
    rc = sqlite3_step(st);
    if (rc == SQLITE_ROW || rc == SQLITE_DONE) rc = SQLITE_OK;
  }
  sqlite3_finalize(st);
  return rc;
}

static inline sqlite3* open_plain(const char* file) {
  sqlite3* db = NULL;
  if (sqlite3_open_v2(file, &db, FLOOR_OPEN_FLAGS, NULL) != SQLITE_OK) {
    sqlite3_close_v2(db);
    return NULL;
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, 5000);
  return db;
}

/* A connection in WAL mode with the busy time-out, and `create` run on it. */
static inline sqlite3* open_wal(const char* file, const char* create) {
  sqlite3* db = open_plain(file);
  if (!db) return NULL;
  if (exec1(db, "PRAGMA journal_mode=WAL") != SQLITE_OK ||
      exec1(db, "PRAGMA busy_timeout=5000") != SQLITE_OK || exec1(db, create) != SQLITE_OK) {
    sqlite3_close_v2(db);
    return NULL;
  }
  return db;
}

/* The spool of a perch: its directory created when missing, the table and its two
 * upgrades. */
static inline sqlite3* open_spool(const char* merlery, const char* id) {
  char dir[PATH_MAX], file[PATH_MAX];
  snprintf(dir, sizeof dir, "%s/%s", merlery, id);
  if (!exists(dir)) mkdir(dir, 0777);
  snprintf(file, sizeof file, "%s/spool.db", dir);
  sqlite3* db = open_wal(file, kCreateMessages);
  if (!db) return NULL;
  exec1(db, "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0");
  exec1(db, "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0");
  return db;
}

/* One integer from the single row of `sql`, with ?1 bound when bind is non-negative. */
static inline int query_int(sqlite3* db, const char* sql, long long bind, long long* out) {
  sqlite3_stmt* st = NULL;
  int ok = 0;
  if (sqlite3_prepare_v2(db, sql, -1, &st, NULL) == SQLITE_OK) {
    if (bind >= 0) sqlite3_bind_int64(st, 1, bind);
    if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_type(st, 0) == SQLITE_INTEGER) {
      *out = sqlite3_column_int64(st, 0);
      ok = 1;
    }
  }
  sqlite3_finalize(st);
  return ok;
}

#endif
