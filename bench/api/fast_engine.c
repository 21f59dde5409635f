// A fast stand-in for the model engine, for the API benchmark: one thread, epoll, non-blocking
// sockets, HTTP/1.1 keep-alive. It must never be the bottleneck of what it serves.
//
//   fast_engine PORT
//
// POST /api/chat answers with chunked NDJSON in the engine's chat form, one send() per line. The
// request's "model" chooses the pace (so the same engine serves both servers under test, which
// pass the body through):
//   "endless"      lines as fast as the peer reads them, never done
//   "paced-MS"     one line every MS milliseconds, never done
//   "finite-N"     N lines as fast as possible, then the done line
// Each line's content is "tok" followed by the CLOCK_MONOTONIC nanoseconds of its send(), so a
// client on the same machine can compute the delay from engine write to receipt.
// GET /api/version and GET /api/tags answer small fixed JSON.

#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

enum { kMaxConns = 65536, kReqMax = 1 << 20, kLinesPerTurn = 8 };

enum Mode { kIdle, kBody, kEndless, kPaced, kFinite };

struct Conn {
  int fd;
  enum Mode mode;
  char* in;
  size_t in_len, in_cap;
  size_t body_left;     // bytes of the request body still to read (Content-Length)
  int body_chunked;     // the body is chunked: read until "0\r\n\r\n"
  char model[64];
  long long left;       // finite: lines still to send
  uint64_t interval;    // paced: ns between lines
  uint64_t due;         // paced: next send
  int want_out;         // EPOLLOUT registered
};

static struct Conn* conns[kMaxConns];
static int ep;
static int tfd;
static uint64_t armed_at;
static int maxFd = 0;

static uint64_t nowNs(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

static void closeConn(struct Conn* c) {
  epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, NULL);
  close(c->fd);
  conns[c->fd] = NULL;
  free(c->in);
  free(c);
}

static void setOut(struct Conn* c, int on) {
  if (c->want_out == on) return;
  c->want_out = on;
  struct epoll_event ev = {.events = EPOLLIN | (on ? EPOLLOUT : 0), .data.fd = c->fd};
  epoll_ctl(ep, EPOLL_CTL_MOD, c->fd, &ev);
}

// Sends all or nothing of a small message; 0 when the socket is full, -1 when it failed. A
// partial send of a line would corrupt the stream, so a short write is finished blocking (lines
// are ~150 bytes and socket buffers are large: this does not happen under flow control).
static int sendAll(int fd, const char* p, size_t n) {
  ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
  if (w < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
  size_t done = (size_t)w;
  while (done < n) {
    w = send(fd, p + done, n - done, MSG_NOSIGNAL);
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      struct timespec pause = {0, 50000};
      nanosleep(&pause, NULL);
      continue;
    }
    if (w < 0) return -1;
    done += (size_t)w;
  }
  return 1;
}

// One chunked line: size, CRLF, the JSON line with its LF, CRLF.
static int sendLine(struct Conn* c, int done) {
  char line[512];
  int n;
  if (done) {
    n = snprintf(line, sizeof line,
                 "{\"model\":\"%s\",\"created_at\":\"2026-12-15T10:00:00Z\",\"message\":{\"role\":"
                 "\"assistant\",\"content\":\"\"},\"done\":true,\"done_reason\":\"stop\",\"total_"
                 "duration\":1000000,\"prompt_eval_count\":3,\"eval_count\":5,\"eval_duration\":500000}\n",
                 c->model);
  } else {
    n = snprintf(line, sizeof line,
                 "{\"model\":\"%s\",\"created_at\":\"2026-12-15T10:00:00Z\",\"message\":{\"role\":"
                 "\"assistant\",\"content\":\"tok%llu\"},\"done\":false}\n",
                 c->model, (unsigned long long)nowNs());
  }
  char frame[600];
  int m = snprintf(frame, sizeof frame, "%x\r\n%.*s\r\n%s", n, n, line, done ? "0\r\n\r\n" : "");
  return sendAll(c->fd, frame, (size_t)m);
}

static int respond(struct Conn* c, const char* status, const char* type, const char* body) {
  char out[1024];
  int n = snprintf(out, sizeof out, "HTTP/1.1 %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\n\r\n%s", status,
                   type, strlen(body), body);
  return sendAll(c->fd, out, (size_t)n) > 0 ? 0 : -1;
}

static void armTimer(void) {
  uint64_t next = UINT64_MAX;
  for (int fd = 0; fd <= maxFd; ++fd) {
    struct Conn* c = conns[fd];
    if (c && c->mode == kPaced && c->due < next) next = c->due;
  }
  if (next == armed_at) return;
  armed_at = next;
  struct itimerspec its = {0};
  if (next != UINT64_MAX) {
    its.it_value.tv_sec = (time_t)(next / 1000000000ull);
    its.it_value.tv_nsec = (long)(next % 1000000000ull);
  }
  timerfd_settime(tfd, TFD_TIMER_ABSTIME, &its, NULL);
}

static void startChat(struct Conn* c) {
  static const char kHead[] =
      "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nTransfer-Encoding: chunked\r\n\r\n";
  if (sendAll(c->fd, kHead, sizeof kHead - 1) <= 0) {
    closeConn(c);
    return;
  }
  if (strncmp(c->model, "paced-", 6) == 0) {
    c->mode = kPaced;
    c->interval = (uint64_t)strtoull(c->model + 6, NULL, 10) * 1000000ull;
    if (c->interval == 0) c->interval = 10000000ull;
    c->due = nowNs() + c->interval;
    armed_at = 0;  // force a re-arm
  } else if (strncmp(c->model, "finite-", 7) == 0) {
    c->mode = kFinite;
    c->left = strtoll(c->model + 7, NULL, 10);
    setOut(c, 1);
  } else {
    c->mode = kEndless;
    setOut(c, 1);
  }
}

static void findModel(struct Conn* c, const char* body, size_t n) {
  strcpy(c->model, "endless");
  const char* key = memmem(body, n, "\"model\"", 7);
  if (!key) return;
  const char* q = memchr(key + 7, '"', n - (size_t)(key + 7 - body));
  if (!q) return;
  const char* e = memchr(q + 1, '"', n - (size_t)(q + 1 - body));
  if (!e || e - q - 1 >= (long)sizeof c->model) return;
  memcpy(c->model, q + 1, (size_t)(e - q - 1));
  c->model[e - q - 1] = 0;
}

// Parses as many whole requests as the buffer holds; -1 closes the connection.
static int handleInput(struct Conn* c) {
  for (;;) {
    if (c->mode != kIdle) return 0;
    char* end = memmem(c->in, c->in_len, "\r\n\r\n", 4);
    if (!end) return c->in_len >= kReqMax ? -1 : 0;
    size_t head_len = (size_t)(end - c->in) + 4;
    size_t body_len = 0;
    int chunked = 0;
    for (char* p = c->in; p < end; ++p) {
      if (*p != '\n') continue;
      if (strncasecmp(p + 1, "content-length:", 15) == 0) body_len = strtoul(p + 16, NULL, 10);
      if (strncasecmp(p + 1, "transfer-encoding:", 18) == 0) chunked = 1;
    }
    size_t total = head_len + body_len;
    if (chunked) {
      char* fin = memmem(c->in + head_len, c->in_len - head_len, "0\r\n\r\n", 5);
      if (!fin) return c->in_len >= kReqMax ? -1 : 0;
      total = (size_t)(fin - c->in) + 5;
    } else if (c->in_len < total) {
      return total > kReqMax ? -1 : 0;
    }
    int rc = 0;
    if (strncmp(c->in, "POST /api/chat ", 15) == 0) {
      findModel(c, c->in + head_len, total - head_len);
      memmove(c->in, c->in + total, c->in_len - total);
      c->in_len -= total;
      startChat(c);
      return 1;  // the connection is the stream's now (it may be closed)
    } else if (strncmp(c->in, "GET /api/version ", 17) == 0) {
      rc = respond(c, "200 OK", "application/json; charset=utf-8", "{\"version\":\"0.0.0-bench\"}");
    } else if (strncmp(c->in, "GET /api/tags ", 14) == 0) {
      rc = respond(c, "200 OK", "application/json; charset=utf-8", "{\"models\":[]}");
    } else {
      rc = respond(c, "404 Not Found", "text/plain", "404 page not found");
    }
    memmove(c->in, c->in + total, c->in_len - total);
    c->in_len -= total;
    if (rc < 0) return -1;
  }
}

static void onReadable(struct Conn* c) {
  for (;;) {
    if (c->in_cap - c->in_len < 4096) {
      size_t cap = c->in_cap * 2;
      char* p = realloc(c->in, cap);
      if (!p) {
        closeConn(c);
        return;
      }
      c->in = p;
      c->in_cap = cap;
    }
    ssize_t r = recv(c->fd, c->in + c->in_len, c->in_cap - c->in_len, 0);
    if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
      closeConn(c);
      return;
    }
    if (r < 0) break;
    if (c->mode != kIdle) continue;  // a streaming peer sends nothing more; drop it
    c->in_len += (size_t)r;
    if (c->in_len > kReqMax) {
      closeConn(c);
      return;
    }
  }
  if (c->mode == kIdle && handleInput(c) < 0) closeConn(c);
}

static void onWritable(struct Conn* c) {
  for (int i = 0; i < kLinesPerTurn; ++i) {
    int done = c->mode == kFinite && c->left == 0;
    int rc = sendLine(c, done);
    if (rc < 0) {
      closeConn(c);
      return;
    }
    if (rc == 0) return;  // full: EPOLLOUT says when to go on
    if (done) {
      c->mode = kIdle;
      setOut(c, 0);
      return;
    }
    if (c->mode == kFinite) --c->left;
  }
}

static void onTimer(void) {
  uint64_t buf;
  (void)!read(tfd, &buf, sizeof buf);
  const uint64_t now = nowNs();
  for (int fd = 0; fd <= maxFd; ++fd) {
    struct Conn* c = conns[fd];
    if (!c || c->mode != kPaced || c->due > now) continue;
    if (sendLine(c, 0) < 0) {
      closeConn(c);
      continue;
    }
    c->due += c->interval;
    if (c->due <= now) c->due = now + c->interval;
  }
  armed_at = 0;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: fast_engine PORT\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons((uint16_t)atoi(argv[1]))};
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(lfd, (struct sockaddr*)&addr, sizeof addr) != 0 || listen(lfd, 4096) != 0) {
    perror("fast_engine: listen");
    return 1;
  }
  ep = epoll_create1(0);
  tfd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK);
  struct epoll_event ev = {.events = EPOLLIN, .data.fd = lfd};
  epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
  ev.data.fd = tfd;
  epoll_ctl(ep, EPOLL_CTL_ADD, tfd, &ev);
  struct epoll_event events[256];
  for (;;) {
    armTimer();
    int n = epoll_wait(ep, events, 256, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      perror("fast_engine: epoll_wait");
      return 1;
    }
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == lfd) {
        for (;;) {
          int cfd = accept4(lfd, NULL, NULL, SOCK_NONBLOCK);
          if (cfd < 0) break;
          if (cfd >= kMaxConns) {
            close(cfd);
            continue;
          }
          setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          struct Conn* c = calloc(1, sizeof *c);
          c->fd = cfd;
          c->in_cap = 8192;
          c->in = malloc(c->in_cap);
          conns[cfd] = c;
          if (cfd > maxFd) maxFd = cfd;
          struct epoll_event cev = {.events = EPOLLIN, .data.fd = cfd};
          epoll_ctl(ep, EPOLL_CTL_ADD, cfd, &cev);
        }
        continue;
      }
      if (fd == tfd) {
        onTimer();
        continue;
      }
      struct Conn* c = conns[fd];
      if (c && (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) onReadable(c);
      c = conns[fd];
      if (c && (events[i].events & EPOLLOUT) && (c->mode == kEndless || c->mode == kFinite)) onWritable(c);
    }
  }
}
