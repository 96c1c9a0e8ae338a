/* Floor of `merl doctor`: the seven checks in their order, each with the file checks,
 * record readings, process probes, SQL and the one `git --version` that it must make.
 * The tracked repository is taken as not initialized (the fixture has no seed). */
#include "floor.h"

#include <arpa/inet.h>
#include <math.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

extern char** environ;

/* Collects the JSON text of the checks in order, along with a tally per status; a status is an
   index, where 0 is pass, 1 is warn and 2 is fail. */
typedef struct {
  Buf json;
  int count[3]; /* pass, warn, fail */
} Report;

/* Appends one check object to the array. The status must be 0, 1 or 2 because it indexes both
   kText and count unchecked. The sum of the counts equals the number of objects already written,
   so every object after the first gets a leading comma. */
static void check(Report* r, const char* name, int status, const char* detail) {
  static const char* const kText[] = {"pass", "warn", "fail"};
  buf_str(&r->json, r->count[0] + r->count[1] + r->count[2] ? ",{\"name\":" : "{\"name\":");
  buf_json(&r->json, name);
  buf_str(&r->json, ",\"status\":\"");
  buf_str(&r->json, kText[status]);
  buf_str(&r->json, "\",\"detail\":");
  buf_json(&r->json, detail);
  buf_str(&r->json, "}");
  ++r->count[status];
}

/* Runs before any check that calls home_sub, because home_sub creates merlery and status when they
   are missing and would hide their absence here. */
static void check_layout(Report* r) {
  static const char* const kLayout[] = {"merlery", "veyras/tracked", "pulses", "status",
                                        "logs_latest"};
  const char* h = home();
  char path[PATH_MAX], missing[256] = "", detail[PATH_MAX + 64];
  /* The bound 5 is the number of entries in kLayout; any missing entries are joined as "merlery,
     pulses" and the whole check fails. */
  for (int i = 0; i < 5; ++i) {
    snprintf(path, sizeof path, "%s/%s", h, kLayout[i]);
    if (exists(path)) continue;
    if (*missing) strcat(missing, ", ");
    strcat(missing, kLayout[i]);
  }
  if (!*missing) {
    snprintf(detail, sizeof detail, "all subdirectories present at %s", h);
    check(r, "zund layout", 0, detail);
  } else {
    snprintf(detail, sizeof detail, "missing: %s", missing);
    check(r, "zund layout", 2, detail);
  }
}

/* Missing variables only warn. With just GLIM set the detail names "$MERL"; with neither set it
   names "$MERL, $GLIM", the separator appearing only when both are absent. */
static void check_env(Report* r) {
  int merl = getenv("MERL") != NULL, glim = getenv("GLIM") != NULL;
  if (merl && glim) return check(r, "env vars", 0, "$MERL and $GLIM both set");
  char detail[160];
  snprintf(detail, sizeof detail,
           "missing: %s%s%s (restart Claude Code to re-run the SessionStart hook)",
           merl ? "" : "$MERL", !merl && !glim ? ", " : "", glim ? "" : "$GLIM");
  check(r, "env vars", 1, detail);
}

/* Only directories holding a ready file are judged. Each stale perch gets its own warn entry, and
   the pass summary appears only when none is stale. */
static void check_stale(Report* r) {
  char merlery[PATH_MAX], perch[PATH_MAX], ready[PATH_MAX], name[PATH_MAX];
  home_sub(merlery, sizeof merlery, "merlery");
  DIR* dir = opendir(merlery);
  if (!dir) return check(r, "stale perches", 1, "could not read merlery directory");
  unsigned active = 0, stale = 0;
  struct dirent* e;
  while ((e = readdir(dir))) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    snprintf(perch, sizeof perch, "%s/%s", merlery, e->d_name);
    snprintf(ready, sizeof ready, "%s/ready", perch);
    if (!is_dir(perch) || !exists(ready)) continue;
    /* perch_stale also counts a perch whose info.json cannot be read as stale. */
    if (!perch_stale(perch)) {
      ++active;
      continue;
    }
    ++stale;
    snprintf(name, sizeof name, "perch:%s", e->d_name);
    check(r, name, 1, "stale (pid + parent_pid dead)");
  }
  closedir(dir);
  if (stale == 0) {
    snprintf(name, sizeof name, "%u active, 0 stale", active);
    check(r, "stale perches", 0, name);
  }
}

static int reachable(const char* address) {
  struct sockaddr_in sa = {.sin_family = AF_INET};
  char host[64];
  const char* colon = strrchr(address, ':');
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  /* The host part must be shorter than 64 bytes so that it and its NUL fit in host. */
  if (colon && (size_t)(colon - address) < sizeof host) {
    memcpy(host, address, (size_t)(colon - address));
    host[colon - address] = 0;
    struct in_addr ip;
    if (inet_pton(AF_INET, host, &ip) == 1) {
      sa.sin_addr = ip;
      sa.sin_port = htons((uint16_t)atoi(colon + 1));
    }
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int ok = connect(fd, (struct sockaddr*)&sa, sizeof sa) == 0;
  /* A non-blocking connect normally reports EINPROGRESS. Writability within 200 ms and a zero
     SO_ERROR then mean the connection was made. */
  if (!ok && errno == EINPROGRESS) {
    struct pollfd p = {fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    ok = poll(&p, 1, 200) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  }
  close(fd);
  return ok;
}

/* A missing file or a missing agents table passes. A row is healthy only when its pid runs and its
   address answers. Any unhealthy row turns the check into a warn with both counts. */
static void check_registry(Report* r) {
  char merlery[PATH_MAX], file[PATH_MAX], detail[128];
  home_sub(merlery, sizeof merlery, "merlery");
  snprintf(file, sizeof file, "%s/.registry", merlery);
  /* Checked before open_plain, whose flags include SQLITE_OPEN_CREATE and would otherwise make an
     empty file. */
  if (!exists(file))
    return check(r, "registry", 0, "no registry database (normal if never used TCP)");
  sqlite3* db = open_plain(file);
  if (!db) return check(r, "registry", 2, "cannot open registry");
  sqlite3_stmt* st = NULL;
  if (sqlite3_prepare_v2(db, "SELECT id, address, pid FROM agents", -1, &st, NULL) != SQLITE_OK) {
    sqlite3_close_v2(db);
    return check(r, "registry", 0, "empty registry (no agents table)");
  }
  unsigned healthy = 0, stale = 0, rows = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    ++rows;
    /* pid_running treats 0 and values above INT_MAX as not running. */
    int running = pid_running((uint32_t)sqlite3_column_int64(st, 2));
    int answers = reachable((const char*)sqlite3_column_text(st, 1));
    if (running && answers)
      ++healthy;
    else
      ++stale;
  }
  sqlite3_finalize(st);
  sqlite3_close_v2(db);
  if (rows == 0) return check(r, "registry", 0, "no entries");
  if (stale > 0) {
    snprintf(detail, sizeof detail, "%u alive, %u stale", healthy, stale);
    return check(r, "registry", 1, detail);
  }
  snprintf(detail, sizeof detail, "%u entries, all healthy", healthy);
  check(r, "registry", 0, detail);
}

/* Reads each wrapper pid file under status. Unreadable or malformed files are skipped without an
   entry. Each dead pid warns, and the pass summary appears only when none is dead. */
static void check_pid_files(Report* r) {
  char status[PATH_MAX], file[PATH_MAX], name[PATH_MAX + 8], detail[64];
  home_sub(status, sizeof status, "status");
  DIR* dir = opendir(status);
  if (!dir) return;
  unsigned running = 0, dead = 0;
  struct dirent* e;
  while ((e = readdir(dir))) {
    size_t len = strlen(e->d_name);
    /* The 15-byte prefix plus the 4-byte ".pid" suffix give the minimum length of 19, so
       ".veyra-wrapper-.pid" itself qualifies. */
    if (strncmp(e->d_name, ".veyra-wrapper-", 15) != 0 || len < 19 ||
        strcmp(e->d_name + len - 4, ".pid") != 0)
      continue;
    snprintf(file, sizeof file, "%s/%s", status, e->d_name);
    size_t n;
    char* text = read_file(file, &n);
    if (!text) continue;
    /* Digits with an optional '+', white space around them, at most 4294967295. */
    const char* p = text;
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
    if (*p == '+') ++p;
    unsigned long long pid = 0;
    int digits = 0;
    /* The loop stops once pid exceeds UINT32_MAX. For "5000000000" it stops after ten digits, and
       the test below rejects the value; " 1234\n" gives pid 1234 with 4 digits, which is valid. */
    for (; *p >= '0' && *p <= '9' && pid <= UINT32_MAX; ++p, ++digits)
      pid = pid * 10 + (unsigned)(*p - '0');
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
    int valid = digits > 0 && *p == 0 && pid <= UINT32_MAX;
    free(text);
    if (!valid) continue;
    /* A process that started well after the file was written took the id over. */
    struct stat st;
    /* If stat fails, written becomes 0, and recorded_pid_running then skips its start-time
       comparison. */
    double written =
        stat(file, &st) == 0 ? (double)st.st_mtim.tv_sec + (double)st.st_mtim.tv_nsec / 1e9 : 0;
    /* The pid counts as dead when the process started more than 60 seconds after the file's mtime. */
    if (recorded_pid_running((uint32_t)pid, written)) {
      ++running;
      continue;
    }
    ++dead;
    snprintf(name, sizeof name, "pid:%s", e->d_name);
    snprintf(detail, sizeof detail, "dead pid %llu", pid);
    check(r, name, 1, detail);
  }
  closedir(dir);
  if (dead == 0) {
    snprintf(detail, sizeof detail, "%u wrapper pid files, all alive", running);
    check(r, "pid files", 0, detail);
  }
}

/* Flags each perch whose spool holds more than 100 messages or more than 512000 bytes of bodies.
   open_spool creates a missing spool with its table, so a perch without one counts as empty.
   Perches whose queries fail are skipped. */
static void check_spools(Report* r) {
  char merlery[PATH_MAX], perch[PATH_MAX], name[PATH_MAX + 8], detail[96];
  home_sub(merlery, sizeof merlery, "merlery");
  DIR* dir = opendir(merlery);
  if (!dir) return;
  int flagged = 0;
  struct dirent* e;
  while ((e = readdir(dir))) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    snprintf(perch, sizeof perch, "%s/%s", merlery, e->d_name);
    if (!is_dir(perch)) continue;
    sqlite3* db = open_spool(merlery, e->d_name);
    if (!db) continue;
    long long count = 0, length = 0;
    int ok = query_int(db, "SELECT COUNT(*) FROM messages", -1, &count) &&
             query_int(db, "SELECT COALESCE(SUM(LENGTH(body)), 0) FROM messages", -1, &length);
    sqlite3_close_v2(db);
    if (!ok || (count <= 100 && length <= 512000)) continue;
    flagged = 1;
    snprintf(name, sizeof name, "spool:%s", e->d_name);
    snprintf(detail, sizeof detail, "%lld messages, %.0fKB -- consider draining", count,
             nearbyint((double)length / 1024.0));
    check(r, name, 1, detail);
  }
  closedir(dir);
  if (!flagged) check(r, "spool capacity", 0, "all spools within limits");
}

/* `git --version` with its output piped and read to the end within 500 ms. */
static int git_starts(void) {
  int out[2];
  /* With O_CLOEXEC the parent's pipe ends do not reach the child; dup2 gives the child its own
     copies on descriptors 1 and 2, without the flag. */
  if (pipe2(out, O_CLOEXEC) != 0) return 0;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  pid_t pid;
  char* argv[] = {"git", "--version", NULL};
  int rc = posix_spawnp(&pid, "git", &fa, NULL, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  /* The parent must drop its write end, or read never sees end of file and the loop below ends
     only through the poll time-out. */
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return 0;
  }
  char buf[256];
  struct pollfd p = {out[0], POLLIN, 0};
  /* Drains output until end of file, a read error, or 500 ms without data; each poll restarts that
     wait. */
  while (poll(&p, 1, 500) == 1 && read(out[0], buf, sizeof buf) > 0) {
  }
  close(out[0]);
  int st;
  /* Reaps the child. Success means only that the spawn succeeded; git's exit status is ignored. */
  waitpid(pid, &st, 0);
  return 1;
}

/* Fails when git cannot be spawned and passes when seed/HEAD is absent. Otherwise the program
   exits with status 1 before any JSON is printed. */
static void check_tracked(Report* r) {
  if (!git_starts())
    return check(r, "tracked", 2,
                 "git missing -- tracked-dir not versioned (commune/signoff still functional)");
  char tracked[PATH_MAX], head[PATH_MAX];
  home_sub(tracked, sizeof tracked, "veyras/tracked");
  snprintf(head, sizeof head, "%s/seed/HEAD", tracked);
  if (!exists(head))
    return check(r, "tracked", 0, "not yet initialized (will auto-init on first commune/signoff)");
  fprintf(stderr, "floor: the doctor floor does not scan an initialized seed\n");
  exit(1);
}

/* The order of the calls is the order of the checks in the output. The zeroed Buf makes the first
   append allocate. */
int main(void) {
  Report r = {{0}, {0, 0, 0}};
  buf_str(&r.json, "{\"checks\":[");
  check_layout(&r);
  check_env(&r);
  check_stale(&r);
  check_registry(&r);
  check_pid_files(&r);
  check_spools(&r);
  check_tracked(&r);
  buf_str(&r.json, "]");
  /* Each int count converts to the long long that buf_fmt expects. */
  buf_fmt(&r.json, ",\"pass_count\":%lld", r.count[0]);
  buf_fmt(&r.json, ",\"warn_count\":%lld", r.count[1]);
  buf_fmt(&r.json, ",\"fail_count\":%lld}", r.count[2]);
  buf_print(&r.json);
  return 0;
}
