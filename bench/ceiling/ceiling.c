/* The ceiling server: the upper bound of what any HTTP/1.1 server can do on
 * this machine for the benchmark's requests. Every answer is built once at
 * start-up and sent from memory with one send per request; nothing is
 * looked up, rendered, opened or logged while serving.
 *
 * One thread per core of the process's affinity set, each with its own
 * SO_REUSEPORT listener and epoll instance, so no connection is ever handed
 * between threads. With --pin each thread is bound to one core of the set;
 * by default they are not, because on a machine shared with other work a
 * pinned thread waits behind whatever runs on its core while the others
 * idle. A request is parsed only as far as the answer
 * needs: the end of the head, the path, and whether the connection is to be
 * closed afterwards.
 *
 *   tessel_ceiling --port N [--host 127.0.0.1] [--threads N] [--pin] PATH=FILE...
 *
 * Each FILE holds one prebuilt answer without its Date and Connection fields:
 * the head, ending in an empty line, then the body. The Date is stamped once
 * at start-up; the answer to a request that asks for the connection to be
 * closed carries "Connection: close". Any other path gets a short 404. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

enum { MAX_ANSWERS = 32, HEAD_LIMIT = 8192, EVENTS = 256 };

struct answer {
  const char *path;
  size_t path_len;
  char *keep_alive; /* head and body, the connection stays open */
  size_t keep_alive_len;
  char *close; /* the same with "Connection: close" */
  size_t close_len;
};

struct connection {
  int fd;
  int close_after;      /* close once the pending answer is out */
  const char *out;      /* the answer being sent (static storage) */
  size_t out_len, out_sent;
  size_t in_len;
  char in[HEAD_LIMIT];  /* a head never outgrows this; a larger one closes */
};

static struct answer answers[MAX_ANSWERS];
static size_t answer_count;
static struct answer not_found;
static struct in_addr listen_host;
static int listen_port;

static void fail(const char *what) {
  perror(what);
  exit(1);
}

static char *read_file(const char *name, size_t *len) {
  int fd = open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(name);
  struct stat st;
  if (fstat(fd, &st) != 0) fail(name);
  char *data = malloc((size_t)st.st_size + 1);
  if (!data) fail("malloc");
  size_t got = 0;
  while (got < (size_t)st.st_size) {
    ssize_t n = read(fd, data + got, (size_t)st.st_size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail(name);
    got += (size_t)n;
  }
  if (close(fd) != 0) fail(name);
  *len = got;
  return data;
}

/* head (without its final empty line) + extra fields + "\r\n" + body */
static char *assemble(const char *head, size_t head_len, const char *extra, const char *body, size_t body_len,
                      size_t *len) {
  size_t extra_len = strlen(extra);
  *len = head_len + extra_len + 2 + body_len;
  char *out = malloc(*len);
  if (!out) fail("malloc");
  memcpy(out, head, head_len);
  memcpy(out + head_len, extra, extra_len);
  memcpy(out + head_len + extra_len, "\r\n", 2);
  memcpy(out + head_len + extra_len + 2, body, body_len);
  return out;
}

static void build_answer(struct answer *a, const char *path, const char *data, size_t len, const char *date) {
  const char *end = memmem(data, len, "\r\n\r\n", 4);
  if (!end) {
    fprintf(stderr, "ceiling: the answer for %s has no empty line after its head\n", path);
    exit(1);
  }
  size_t head_len = (size_t)(end - data) + 2; /* keeps the last field's line end */
  const char *body = end + 4;
  size_t body_len = len - (size_t)(body - data);
  char keep[96], closing[128];
  snprintf(keep, sizeof keep, "Date: %s\r\n", date);
  snprintf(closing, sizeof closing, "Connection: close\r\nDate: %s\r\n", date);
  a->path = path;
  a->path_len = strlen(path);
  a->keep_alive = assemble(data, head_len, keep, body, body_len, &a->keep_alive_len);
  a->close = assemble(data, head_len, closing, body, body_len, &a->close_len);
}

static const struct answer *answer_for(const char *path, size_t len) {
  for (size_t i = 0; i < answer_count; i++)
    if (answers[i].path_len == len && memcmp(answers[i].path, path, len) == 0) return &answers[i];
  return &not_found;
}

/* Whether the head asks for the connection to be closed: a Connection field
 * holding "close", or HTTP/1.0 without keep-alive. */
static int wants_close(const char *head, size_t len) {
  int http10 = 0;
  const char *line_end = memmem(head, len, "\r\n", 2);
  if (line_end && line_end - head >= 8 && memcmp(line_end - 8, "HTTP/1.0", 8) == 0) http10 = 1;
  const char *p = line_end ? line_end + 2 : head + len;
  const char *limit = head + len;
  while (p < limit) {
    const char *e = memmem(p, (size_t)(limit - p), "\r\n", 2);
    if (!e) e = limit;
    if ((size_t)(e - p) > 11 && strncasecmp(p, "connection:", 11) == 0) {
      const char *v = p + 11;
      while (v < e && (*v == ' ' || *v == '\t')) v++;
      size_t vlen = (size_t)(e - v);
      if (vlen >= 5 && strncasecmp(v, "close", 5) == 0) return 1;
      if (vlen >= 10 && strncasecmp(v, "keep-alive", 10) == 0) return 0;
    }
    p = e + 2;
  }
  return http10;
}

static void drop(int epoll_fd, struct connection *c) {
  (void)epoll_fd; /* closing the descriptor removes it from the epoll set */
  if (close(c->fd) != 0 && errno != EINTR) perror("ceiling: close");
  free(c);
}

static int watch(int epoll_fd, struct connection *c, uint32_t events) {
  struct epoll_event ev = {.events = events, .data.ptr = c};
  return epoll_ctl(epoll_fd, EPOLL_CTL_MOD, c->fd, &ev);
}

/* Sends what is left of the pending answer. 1: all of it is out; 0: the
 * socket is full; -1: the connection is gone. */
static int flush(struct connection *c) {
  while (c->out_sent < c->out_len) {
    ssize_t n = send(c->fd, c->out + c->out_sent, c->out_len - c->out_sent, MSG_NOSIGNAL);
    if (n > 0) {
      c->out_sent += (size_t)n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    return -1;
  }
  c->out = NULL;
  return 1;
}

/* Answers every complete head in the input, in order, until one answer does
 * not fit into the socket. -1 when the connection is to be dropped. */
static int serve_heads(int epoll_fd, struct connection *c) {
  while (c->out == NULL) {
    const char *end = memmem(c->in, c->in_len, "\r\n\r\n", 4);
    if (!end) return c->in_len == sizeof c->in ? -1 : 0;
    size_t head_len = (size_t)(end - c->in) + 4;
    const char *path = memchr(c->in, ' ', head_len);
    if (!path) return -1;
    path++;
    const char *path_end = path;
    while (path_end < end && *path_end != ' ' && *path_end != '?') path_end++;
    const struct answer *a = answer_for(path, (size_t)(path_end - path));
    c->close_after = wants_close(c->in, head_len);
    c->out = c->close_after ? a->close : a->keep_alive;
    c->out_len = c->close_after ? a->close_len : a->keep_alive_len;
    c->out_sent = 0;
    memmove(c->in, c->in + head_len, c->in_len - head_len);
    c->in_len -= head_len;
    int sent = flush(c);
    if (sent < 0) return -1;
    if (sent == 0) return watch(epoll_fd, c, EPOLLOUT) == 0 ? 0 : -1;
    if (c->close_after) return -1;
  }
  return 0;
}

static void on_readable(int epoll_fd, struct connection *c) {
  for (;;) {
    ssize_t n = recv(c->fd, c->in + c->in_len, sizeof c->in - c->in_len, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      drop(epoll_fd, c);
      return;
    }
    c->in_len += (size_t)n;
    break;
  }
  if (serve_heads(epoll_fd, c) < 0) drop(epoll_fd, c);
}

static void on_writable(int epoll_fd, struct connection *c) {
  int sent = flush(c);
  if (sent == 0) return;
  if (sent < 0 || c->close_after || watch(epoll_fd, c, EPOLLIN) != 0 || serve_heads(epoll_fd, c) < 0)
    drop(epoll_fd, c);
}

static void accept_all(int epoll_fd, int listener) {
  for (;;) {
    int fd = accept4(listener, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) perror("ceiling: accept4");
      return;
    }
    struct connection *c = malloc(sizeof *c);
    if (!c) {
      if (close(fd) != 0) perror("ceiling: close");
      return;
    }
    c->fd = fd;
    c->out = NULL;
    c->in_len = 0;
    c->close_after = 0;
    struct epoll_event ev = {.events = EPOLLIN, .data.ptr = c};
    if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
      perror("ceiling: epoll_ctl");
      drop(epoll_fd, c);
    }
  }
}

static int open_listener(void) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  int one = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) fail("SO_REUSEADDR");
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) fail("SO_REUSEPORT");
  struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons((uint16_t)listen_port), .sin_addr = listen_host};
  if (bind(fd, (struct sockaddr *)&addr, sizeof addr) != 0) fail("bind");
  if (listen(fd, 1024) != 0) fail("listen");
  return fd;
}

struct worker {
  pthread_t thread;
  int cpu; /* -1: not pinned */
  int listener;
};

static void *run_worker(void *arg) {
  struct worker *w = arg;
  if (w->cpu >= 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(w->cpu, &one);
    int e = pthread_setaffinity_np(pthread_self(), sizeof one, &one);
    if (e != 0) fprintf(stderr, "ceiling: pinning to cpu %d: %s\n", w->cpu, strerror(e));
  }
  int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd < 0) fail("epoll_create1");
  struct epoll_event ev = {.events = EPOLLIN, .data.ptr = NULL};
  if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, w->listener, &ev) != 0) fail("epoll_ctl");
  struct epoll_event events[EVENTS];
  for (;;) {
    int n = epoll_wait(epoll_fd, events, EVENTS, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("epoll_wait");
    }
    for (int i = 0; i < n; i++) {
      struct connection *c = events[i].data.ptr;
      if (c == NULL)
        accept_all(epoll_fd, w->listener);
      else if (c->out != NULL)
        on_writable(epoll_fd, c);
      else
        on_readable(epoll_fd, c);
    }
  }
  return NULL;
}

static void usage(void) {
  fprintf(stderr, "usage: tessel_ceiling --port N [--host ADDR] [--threads N] [--pin] PATH=FILE...\n");
  exit(2);
}

int main(int argc, char **argv) {
  const char *host = "127.0.0.1";
  int threads = 0;
  int pin = 0;
  time_t now = time(NULL);
  struct tm tm;
  char date[64];
  if (now == (time_t)-1 || !gmtime_r(&now, &tm) || !strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm))
    fail("time");
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--port") == 0 && i + 1 < argc)
      listen_port = atoi(argv[++i]);
    else if (strcmp(argv[i], "--host") == 0 && i + 1 < argc)
      host = argv[++i];
    else if (strcmp(argv[i], "--threads") == 0 && i + 1 < argc)
      threads = atoi(argv[++i]);
    else if (strcmp(argv[i], "--pin") == 0)
      pin = 1;
    else if (strchr(argv[i], '=') && argv[i][0] == '/') {
      if (answer_count == MAX_ANSWERS) usage();
      char *eq = strchr(argv[i], '=');
      *eq = '\0';
      size_t len;
      char *data = read_file(eq + 1, &len);
      build_answer(&answers[answer_count++], argv[i], data, len, date);
      free(data);
    } else
      usage();
  }
  if (listen_port <= 0 || listen_port > 65535 || inet_pton(AF_INET, host, &listen_host) != 1) usage();
  static const char missing[] = "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n\r\nnot found\n";
  build_answer(&not_found, "", missing, sizeof missing - 1, date);

  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) fail("sched_getaffinity");
  int cpus[CPU_SETSIZE], cpu_count = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
    if (CPU_ISSET(cpu, &allowed)) cpus[cpu_count++] = cpu;
  if (threads <= 0) threads = cpu_count;
  /* Pinned one to a core only when there is a core for each. */
  if (threads > cpu_count) pin = 0;

  struct worker *workers = calloc((size_t)threads, sizeof *workers);
  if (!workers) fail("calloc");
  /* Every listener is bound before any thread accepts, so a client that
   * connects as soon as the first one listens is never refused by a later
   * bind failing. */
  for (int i = 0; i < threads; i++) {
    workers[i].listener = open_listener();
    workers[i].cpu = pin ? cpus[i] : -1;
  }
  for (int i = 0; i < threads; i++) {
    int e = pthread_create(&workers[i].thread, NULL, run_worker, &workers[i]);
    if (e != 0) {
      fprintf(stderr, "ceiling: pthread_create: %s\n", strerror(e));
      return 1;
    }
  }
  printf("listening on http://%s:%d with %d threads\n", host, listen_port, threads);
  if (fflush(stdout) != 0) fail("stdout");
  for (int i = 0; i < threads; i++) pthread_join(workers[i].thread, NULL);
  return 0;
}
