/* A frame counter for the TCP road of the benchmark: listens on 127.0.0.1 (port 0 picks a
 * free one, printed on the first line of standard output), reads one length-prefixed frame
 * per connection and prints its first line (the reply-to header) on standard output. It
 * ends by itself after IDLE seconds without a connection. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static int read_all(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t got = read(fd, p, n);
    if (got <= 0) return 0;
    p += got;
    n -= (size_t)got;
  }
  return 1;
}

int main(int argc, char** argv) {
  int idle = argc > 1 ? atoi(argv[1]) : 600;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in sa = {.sin_family = AF_INET, .sin_port = 0};
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (bind(fd, (struct sockaddr*)&sa, sizeof sa) != 0 || listen(fd, 64) != 0 ||
      getsockname(fd, (struct sockaddr*)&sa, &len) != 0) {
    perror("listener");
    return 1;
  }
  setvbuf(stdout, NULL, _IOLBF, 0);
  printf("%u\n", ntohs(sa.sin_port));
  for (;;) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, idle * 1000) != 1) return 0;
    int c = accept4(fd, NULL, NULL, SOCK_CLOEXEC);
    if (c < 0) continue;
    unsigned char head[4];
    if (read_all(c, (char*)head, 4)) {
      uint32_t n =
          (uint32_t)head[0] << 24 | (uint32_t)head[1] << 16 | (uint32_t)head[2] << 8 | head[3];
      char* text = n < (1u << 20) ? malloc(n + 1) : NULL;
      if (text && read_all(c, text, n)) {
        text[n] = 0;
        char* eol = strchr(text, '\n');
        if (eol) *eol = 0;
        printf("%s\n", text);
      }
      free(text);
    }
    close(c);
  }
}
