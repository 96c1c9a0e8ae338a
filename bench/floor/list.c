/* Floor of `merl list`: the merlery listing, every directory's record, its state filter and
 * online test, and for each listed perch its spool opened and counted. */
#include "floor.h"

/* qsort passes pointers to the char* entries; names sort by strcmp byte order. */
static int by_name(const void* a, const void* b) {
  return strcmp(*(char* const*)a, *(char* const*)b);
}

/* Each of the two arrays keeps its own first flag to decide on the leading comma; is_glim follows
   only from the state text. */
static void add_perch(Buf* out, int* first, const char* id, long long pending, const char* state,
                      int online) {
  buf_str(out, *first ? "{\"id\":" : ",{\"id\":");
  *first = 0;
  buf_json(out, id);
  buf_fmt(out, ",\"pending\":%lld,\"state\":", pending);
  buf_json(out, state);
  buf_str(out, online ? ",\"online\":true" : ",\"online\":false");
  buf_str(out, strcmp(state, "glim") == 0 ? ",\"is_glim\":true}" : ",\"is_glim\":false}");
}

/* Counts undelivered messages that have not expired, where a ttl_seconds of 0 or less never
   expires. With created_at 1000 and ttl 60, a message counts at time 1060 but not at 1061. A
   failed open or query gives 0. */
static long long pending(const char* merlery, const char* id) {
  sqlite3* db = open_spool(merlery, id);
  if (!db) return 0;
  long long count = 0;
  if (!query_int(db,
                 "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND "
                 "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)",
                 (long long)time(NULL), &count))
    count = 0;
  sqlite3_close_v2(db);
  return count;
}

int main(int argc, char** argv) {
  int online_only = argc > 1 && strcmp(argv[1], "--online-only") == 0;
  char merlery[PATH_MAX], path[PATH_MAX];
  home_sub(merlery, sizeof merlery, "merlery");
  size_t n = 0, cap = 64;
  char** names = malloc(cap * sizeof *names);
  DIR* dir = opendir(merlery);
  if (dir) {
    struct dirent* e;
    while ((e = readdir(dir))) {
      if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
      snprintf(path, sizeof path, "%s/%s", merlery, e->d_name);
      if (!is_dir(path)) continue;
      if (n == cap) names = realloc(names, (cap *= 2) * sizeof *names);
      names[n++] = strdup(e->d_name);
    }
    closedir(dir);
  }
  qsort(names, n, sizeof *names, by_name);

  Buf online = {0}, offline = {0};
  int first_on = 1, first_off = 1;
  buf_str(&online, "{\"online\":[");
  /* The offline buffer begins with the text that closes the online array, so appending it at the
     end joins both into one object. */
  buf_str(&offline, "],\"offline\":[");
  for (size_t i = 0; i < n; ++i) {
    snprintf(path, sizeof path, "%s/%s", merlery, names[i]);
    Record r;
    /* A perch with an unreadable record can still be online, under state "unknown", because
       perch_online accepts it once ready exists. It is never listed offline. */
    int has = read_record(path, &r);
    if (has && (!strcmp(r.state, "tarsen") || !strcmp(r.state, "fennic") ||
                !strcmp(r.state, "working") || !strcmp(r.state, "veyra")))
      continue;
    if (perch_online(path)) {
      add_perch(&online, &first_on, names[i], pending(merlery, names[i]), has ? r.state : "unknown",
                1);
    } else if (has && !online_only) {
      add_perch(&offline, &first_off, names[i], pending(merlery, names[i]), r.state, 0);
    }
  }
  buf_add(&online, offline.data, offline.size);
  buf_str(&online, "]}");
  buf_print(&online);
  return 0;
}
