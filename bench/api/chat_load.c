// Chat load for the API benchmark: N TLS connections, each POSTing one chat request and reading
// its endless answer; one thread, epoll, non-blocking OpenSSL.
//
//   chat_load -p PORT -c CONNS -path PATH -model MODEL [-t TOKEN] [-w WARMUP_S] [-d SECONDS]
//             [-hold]
//   chat_load -close -p PORT -c CONNS -path PATH [-t TOKEN] [-w WARMUP_S] [-d SECONDS]
//
// -close measures new TLS connections per second instead: each of the CONNS loops connects,
// makes a full handshake (no session is resumed), GETs PATH with "Connection: close" and reads to
// the end; completed 200 answers per second are printed as conns_per_s.
//
// A chunk is counted wherever "tok<digits>" appears in the decrypted bytes: the engine puts one in
// each line's content, and both an NDJSON line (proxy) and an SSE delta frame (node) carry it
// once, so chunked framing needs no parsing. The digits are the engine's CLOCK_MONOTONIC send
// time, which gives the delay from engine write to receipt here.
//
// Prints one line of key=value figures: chunks/s over the measured window, first-chunk times
// (from the start of the TCP connect), delay percentiles, streams that never got a chunk, and the
// total over the whole run (warm-up included: the count that the server's CPU time covers).
// -hold opens the streams, prints "ready" once each got its first chunk, and keeps them open
// until the process is ended.

#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum State { kConnecting, kHandshake, kSending, kReading, kDead };

struct Conn {
  int fd;
  SSL* ssl;
  enum State state;
  uint64_t started;
  uint64_t first;  // ns of the first chunk; 0 until then
  size_t sent;
  int match;       // how much of "\"tok" is matched; 4 = reading digits
  uint64_t value;
  int ok;          // -close: the answer began with a 200 status line
};

static uint64_t nowNs(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

static int cmpU64(const void* a, const void* b) {
  uint64_t x = *(const uint64_t*)a, y = *(const uint64_t*)b;
  return x < y ? -1 : x > y;
}

static uint64_t pct(uint64_t* v, size_t n, double p) {
  if (n == 0) return 0;
  size_t i = (size_t)(p * (double)(n - 1) + 0.5);
  return v[i];
}

// Delay samples: bounded, the rest are dropped (counted only).
enum { kMaxSamples = 4 << 20 };
static uint64_t* delays;
static size_t ndelays;

static long long measured;  // chunks inside the window
static long long total;     // chunks or connections over the whole run, warm-up included
static int measuring;

static void scan(struct Conn* c, const char* p, size_t n, uint64_t now) {
  static const char kPat[] = "\"tok";
  for (size_t i = 0; i < n; ++i) {
    char ch = p[i];
    if (c->match < 4) {
      c->match = ch == kPat[c->match] ? c->match + 1 : (ch == '"' ? 1 : 0);
      if (c->match == 4) c->value = 0;
      continue;
    }
    if (ch >= '0' && ch <= '9') {
      c->value = c->value * 10 + (uint64_t)(ch - '0');
      continue;
    }
    c->match = ch == '"' ? 1 : 0;
    if (c->first == 0) c->first = now;
    ++total;
    if (measuring) {
      ++measured;
      if (ndelays < kMaxSamples && c->value <= now) delays[ndelays++] = now - c->value;
    }
  }
}

static struct Conn* conns_;
static struct sockaddr_in addr;
static SSL_CTX* ctx;
static int ep;
static int closing, alive;
static long long completed, failed;

// Opens connection i afresh: a new socket and a new SSL object (so no session is resumed).
static int startConn(struct Conn* conns, int i) {
  struct Conn* c = &conns[i];
  if (c->ssl) SSL_free(c->ssl);
  if (c->fd > 0) close(c->fd);
  memset(c, 0, sizeof *c);
  c->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (c->fd < 0) {
    perror("chat_load: socket");
    return -1;
  }
  int one = 1;
  setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  c->started = nowNs();
  if (connect(c->fd, (struct sockaddr*)&addr, sizeof addr) != 0 && errno != EINPROGRESS) {
    perror("chat_load: connect");
    return -1;
  }
  c->state = kConnecting;
  c->ssl = SSL_new(ctx);
  SSL_set_fd(c->ssl, c->fd);
  SSL_set_connect_state(c->ssl);
  struct epoll_event ev = {.events = EPOLLIN | EPOLLOUT, .data.u32 = (uint32_t)i};
  epoll_ctl(ep, EPOLL_CTL_ADD, c->fd, &ev);
  return 0;
}

static void watch(int i, uint32_t what) {
  struct epoll_event ev = {.events = what, .data.u32 = (uint32_t)i};
  epoll_ctl(ep, EPOLL_CTL_MOD, conns_[i].fd, &ev);
}

// A connection that failed: with -close it is counted and replaced, else it is dead.
static int lost(int i) {
  if (closing) {
    if (measuring) ++failed;
    return startConn(conns_, i);
  }
  conns_[i].state = kDead;
  --alive;
  return 0;
}

static void usage(void) {
  fprintf(stderr,
          "usage: chat_load -p PORT -c CONNS -path PATH -model MODEL [-t TOKEN] [-w S] [-d S] [-hold]\n");
  exit(2);
}

int main(int argc, char** argv) {
  int port = 0, nconns = 0, hold = 0;
  double warmup = 1, duration = 5;
  const char *path = NULL, *model = NULL, *token = "";
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "-hold")) {
      hold = 1;
      continue;
    }
    if (!strcmp(argv[i], "-close")) {
      closing = 1;
      continue;
    }
    if (i + 1 >= argc) usage();
    const char* v = argv[++i];
    if (!strcmp(argv[i - 1], "-p")) port = atoi(v);
    else if (!strcmp(argv[i - 1], "-c")) nconns = atoi(v);
    else if (!strcmp(argv[i - 1], "-path")) path = v;
    else if (!strcmp(argv[i - 1], "-model")) model = v;
    else if (!strcmp(argv[i - 1], "-t")) token = v;
    else if (!strcmp(argv[i - 1], "-w")) warmup = atof(v);
    else if (!strcmp(argv[i - 1], "-d")) duration = atof(v);
    else usage();
  }
  if (port <= 0 || nconns <= 0 || !path || (!model && !closing)) usage();

  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  delays = malloc(sizeof(uint64_t) * kMaxSamples);

  char body[256];
  int blen = snprintf(body, sizeof body, "{\"model\":\"%s\",\"messages\":[{\"role\":\"user\",\"content\":\"hi\"}]}",
                      model);
  char req[1024];
  int rlen = closing ? snprintf(req, sizeof req,
                                "GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nAuthorization: Bearer %s\r\n"
                                "Connection: close\r\n\r\n",
                                path, port, token)
                     : snprintf(req, sizeof req,
                                "POST %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nAuthorization: Bearer %s\r\n"
                                "Content-Type: application/json\r\nContent-Length: %d\r\n\r\n%s",
                                path, port, token, blen, body);

  ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, NULL);  // a self-signed loopback server
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);

  ep = epoll_create1(0);
  struct Conn* conns = conns_ = calloc((size_t)nconns, sizeof *conns);
  addr.sin_family = AF_INET;
  addr.sin_port = htons((uint16_t)port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const uint64_t t0 = nowNs();
  for (int i = 0; i < nconns; ++i) {
    if (startConn(conns, i) != 0) return 1;
  }

  const uint64_t warm_end = t0 + (uint64_t)(warmup * 1e9);
  const uint64_t end = warm_end + (uint64_t)(duration * 1e9);
  uint64_t window_start = 0, window_end = 0;
  int firsts = 0, ready_said = 0;
  alive = nconns;
  static char buf[65536];
  struct epoll_event events[512];
  for (;;) {
    uint64_t now = nowNs();
    if (!hold) {
      if (!measuring && !window_end && now >= warm_end) {
        measuring = 1;
        window_start = now;
      }
      if (measuring && now >= end) {
        measuring = 0;
        window_end = now;
        break;
      }
    } else if (!ready_said && firsts == nconns) {
      ready_said = 1;
      printf("ready\n");
      fflush(stdout);
    }
    if (hold && ready_said) {
      // Hold the streams until this process is ended; their chunks are still read.
      int n = epoll_wait(ep, events, 512, 1000);
      for (int i = 0; i < n; ++i) {
        struct Conn* c = &conns[events[i].data.u32];
        int r;
        while ((r = SSL_read(c->ssl, buf, sizeof buf)) > 0) scan(c, buf, (size_t)r, nowNs());
        if (r <= 0 && SSL_get_error(c->ssl, r) != SSL_ERROR_WANT_READ) {
          epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, NULL);
          fprintf(stderr, "chat_load: a held stream ended\n");
        }
      }
      continue;
    }
    if (hold && now - t0 > 60000000000ull) {
      fprintf(stderr, "chat_load: only %d of %d streams started within 60 s\n", firsts, nconns);
      return 1;
    }
    int n = epoll_wait(ep, events, 512, 20);
    now = nowNs();
    for (int i = 0; i < n; ++i) {
      struct Conn* c = &conns[events[i].data.u32];
      if (c->state == kDead) continue;
      if (c->state == kConnecting) {
        int err = 0;
        socklen_t el = sizeof err;
        getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &el);
        if (err) {
          if (lost((int)events[i].data.u32) != 0) return 1;
          continue;
        }
        c->state = kHandshake;
        watch((int)events[i].data.u32, EPOLLIN);
      }
      if (c->state == kHandshake) {
        int r = SSL_do_handshake(c->ssl);
        if (r != 1) {
          int e = SSL_get_error(c->ssl, r);
          if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            watch((int)events[i].data.u32, EPOLLIN | (e == SSL_ERROR_WANT_WRITE ? EPOLLOUT : 0));
            continue;
          }
          if (lost((int)events[i].data.u32) != 0) return 1;
          continue;
        }
        c->state = kSending;
      }
      if (c->state == kSending) {
        int r = SSL_write(c->ssl, req + c->sent, rlen - (int)c->sent);
        if (r <= 0) {
          int e = SSL_get_error(c->ssl, r);
          if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            watch((int)events[i].data.u32, EPOLLIN | EPOLLOUT);
            continue;
          }
          if (lost((int)events[i].data.u32) != 0) return 1;
          continue;
        }
        c->sent += (size_t)r;
        if ((int)c->sent < rlen) continue;
        c->state = kReading;
        watch((int)events[i].data.u32, EPOLLIN);
      }
      for (;;) {
        int r = SSL_read(c->ssl, buf, sizeof buf);
        if (r > 0) {
          if (closing) {
            if (c->first == 0) c->ok = r >= 12 && memcmp(buf, "HTTP/1.1 200", 12) == 0;
            c->first = now;
            continue;
          }
          const int had = c->first != 0;
          scan(c, buf, (size_t)r, now);
          if (!had && c->first) ++firsts;
          continue;
        }
        int e = SSL_get_error(c->ssl, r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) break;
        if (closing) {
          // The server closed after its answer: count it and go again on a new connection.
          if (c->ok) ++total;
          if (measuring) {
            if (c->ok) ++completed;
            else ++failed;
          }
          if (startConn(conns, (int)events[i].data.u32) != 0) return 1;
          break;
        }
        c->state = kDead;
        --alive;
        break;
      }
    }
    if (alive == 0) break;
  }
  if (window_end == 0) window_end = nowNs();

  // First-chunk times of every stream; a stream that never got one counts as missing.
  uint64_t* firstv = malloc(sizeof(uint64_t) * (size_t)nconns);
  size_t nfirst = 0;
  int missing = 0, dead = 0;
  for (int i = 0; i < nconns; ++i) {
    if (conns[i].first) firstv[nfirst++] = conns[i].first - conns[i].started;
    else ++missing;
    if (conns[i].state == kDead) ++dead;
  }
  qsort(firstv, nfirst, sizeof *firstv, cmpU64);
  qsort(delays, ndelays, sizeof *delays, cmpU64);
  const double window = window_start ? (double)(window_end - window_start) / 1e9 : 0;
  if (closing) {
    printf("conns_per_s=%.0f completed=%lld failed=%lld window_s=%.2f total=%lld\n",
           window > 0 ? (double)completed / window : 0, completed, failed, window, total);
    return 0;
  }
  printf("chunks_per_s=%.0f chunks=%lld window_s=%.2f first_p50_ms=%.2f first_max_ms=%.2f missing=%d dead=%d "
         "delay_p50_us=%.1f delay_p90_us=%.1f delay_p99_us=%.1f total=%lld\n",
         window > 0 ? (double)measured / window : 0, measured, window, pct(firstv, nfirst, 0.5) / 1e6,
         nfirst ? firstv[nfirst - 1] / 1e6 : 0, missing, dead, pct(delays, ndelays, 0.5) / 1e3,
         pct(delays, ndelays, 0.9) / 1e3, pct(delays, ndelays, 0.99) / 1e3, total);
  fflush(stdout);
  for (int i = 0; i < nconns; ++i) close(conns[i].fd);  // no close_notify: the servers see a reset or EOF
  return 0;
}
