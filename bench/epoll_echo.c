/* The plain peer of the service's benchmarks: an epoll echo server in C on 127.0.0.1.
 *
 *   epoll_echo PORT THREADS [BUFFER]
 *
 * Each of THREADS threads runs its own epoll loop on the one listening socket (EPOLLEXCLUSIVE)
 * and serves the connections it accepts: whatever a peer sends is written back as it arrives.
 * Every connection has a read buffer of its own (8,192 bytes unless BUFFER says otherwise), the
 * size the service keeps per connection. Prints "ready" once it listens. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

struct conn {
  int fd;
  char buf[];
};

static int listen_fd;
static size_t buffer_size = 8192;

static int write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) { /* the peer is slow: wait for room */
        struct epoll_event ev;
        int ep = epoll_create1(0);
        ev.events = EPOLLOUT;
        ev.data.ptr = NULL;
        epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
        epoll_wait(ep, &ev, 1, -1);
        close(ep);
        continue;
      }
      return -1;
    }
    p += w;
    n -= (size_t)w;
  }
  return 0;
}

static void* loop(void* arg) {
  (void)arg;
  int ep = epoll_create1(EPOLL_CLOEXEC);
  struct epoll_event ev = {.events = EPOLLIN | EPOLLEXCLUSIVE, .data.ptr = NULL};
  epoll_ctl(ep, EPOLL_CTL_ADD, listen_fd, &ev);
  struct epoll_event events[256];
  for (;;) {
    int n = epoll_wait(ep, events, 256, -1);
    for (int i = 0; i < n; ++i) {
      struct conn* c = events[i].data.ptr;
      if (!c) {
        int fd = accept4(listen_fd, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) continue;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        c = malloc(sizeof *c + buffer_size);
        c->fd = fd;
        struct epoll_event cev = {.events = EPOLLIN, .data.ptr = c};
        epoll_ctl(ep, EPOLL_CTL_ADD, fd, &cev);
        continue;
      }
      ssize_t r = recv(c->fd, c->buf, buffer_size, 0);
      if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (r <= 0 || write_all(c->fd, c->buf, (size_t)r) != 0) {
        close(c->fd);
        free(c);
      }
    }
  }
  return NULL;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: epoll_echo PORT THREADS [BUFFER]\n");
    return 2;
  }
  int port = atoi(argv[1]);
  int threads = atoi(argv[2]);
  if (argc > 3) buffer_size = (size_t)atol(argv[3]);
  struct rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons((unsigned short)port)};
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listen_fd, (struct sockaddr*)&addr, sizeof addr) != 0 || listen(listen_fd, SOMAXCONN) != 0) {
    perror("epoll_echo: listen");
    return 1;
  }
  printf("ready\n");
  fflush(stdout);
  pthread_t t;
  for (int i = 1; i < threads; ++i) pthread_create(&t, NULL, loop, NULL);
  loop(NULL);
  return 0;
}
