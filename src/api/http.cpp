/*
 * Server-side HTTP/1 helpers: a header list matched without regard to ASCII case, request calls
 * handed to the connection, status texts, path cleaning and escaping, request-target parsing, a
 * response encoder and a connection deadline. The encoder is used per response: Reset, then any
 * number of Append and Flush, then Finish. The first Flush or Finish writes the head once and
 * fixes the framing. Finish with nothing flushed sends Content-Length; an earlier Flush means
 * chunks on HTTP/1.1, or closing the connection on HTTP/1.0. Deadline keeps its timer state in a
 * shared object, so a timer wait that completes after the connection is gone finds nothing left to
 * call.
 */
#include "api/http.h"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <span>
#include <vector>

#include "api/http_internal.h"
#include "common/text.h"

namespace vesk::api {

using namespace std::string_view_literals;

namespace asio = boost::asio;

namespace {

// Only A to Z are folded; every other byte, non-ASCII included, passes through unchanged.
char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The length test comes first, so "Content-Length" and "content-length" are compared byte by byte
// only when their sizes match.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

// Returns -1 for a byte that is not a hex digit; callers test for a negative value.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes and copies every other byte, '+' included. A '%' without two hex digits
// after it fails. For example "a%2Fb" becomes "a/b", so an escaped slash turns into a separator.
bool percentDecode(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    if (i + 2 >= in.size()) return false;
    const int hi = hexValue(in[i + 1]);
    const int lo = hexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

// "Mon, 02 Jan 2006 15:04:05 GMT" for now, formatted once per second.
std::string_view httpDate() {
  // The cache is per thread, so no lock is needed; the string is formatted again only when the
  // second changes, and it is cut to 32 bytes.
  thread_local std::chrono::sys_seconds cached_second{};
  thread_local std::array<char, 32> text{};
  thread_local std::size_t length = 0;
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  if (now != cached_second) {
    const std::string formatted = FormatHTTPDate(now);
    length = std::min(formatted.size(), text.size());
    std::copy_n(formatted.data(), length, text.data());
    cached_second = now;
  }
  return {text.data(), length};
}

// 2 * sizeof(size_t) digits hold any size_t, and the do-while writes "0" for zero; 4096 gives
// "1000", in lowercase.
void appendHex(std::string& out, std::size_t n) {
  char buf[2 * sizeof(std::size_t)];
  int i = static_cast<int>(sizeof buf);
  do {
    buf[--i] = "0123456789abcdef"[n & 0xf];
    n >>= 4;
  } while (n != 0);
  out.append(buf + i, sizeof buf - static_cast<std::size_t>(i));
}

// 1xx, 204 and 304 responses never carry a body.
bool bodyAllowedForStatus(int status) {
  return !((status >= 100 && status <= 199) || status == 204 || status == 304);
}

}  // namespace

// ---- Headers

const std::string* Headers::Find(std::string_view name) const {
  // A linear scan: the first field added under the name wins, and nullptr means the name is
  // absent.
  for (const auto& [k, v] : fields_) {
    if (equalFold(k, name)) return &v;
  }
  return nullptr;
}

// An absent field and a field with an empty value both give an empty view.
std::string_view Headers::Get(std::string_view name) const {
  const std::string* v = Find(name);
  return v ? std::string_view(*v) : std::string_view();
}

// Removes every field of that name, in any case, then appends the new one at the end.
void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  fields_.emplace_back(std::string(name), std::string(value));
}

// Keeps earlier fields of the same name, so repeated fields all go out.
void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return equalFold(f.first, name); });
}

// ---- Request

asio::awaitable<Body> Request::ReadBody(std::size_t limit) {
  Body body;
  // Without a connection the default Body is returned.
  if (conn_ != nullptr) body = co_await conn_->ReadBody(limit);
  co_return body;
}

asio::awaitable<void> Request::WaitClientGone() {
  if (conn_ != nullptr) {
    co_await conn_->WaitGone();
    co_return;
  }
  // No connection behind the request (a test): it never goes away.
  asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
}

// ---- texts and paths

std::string_view StatusText(int status) {
  // An unknown code gives an empty text, and commit then writes "status code N" in its place.
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 411:
      return "Length Required";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

namespace {

// Whether CleanPath leaves `p` as it is: true for nearly every request, so the router can check it
// without taking the path apart.
bool isClean(std::string_view p) {
  // "/a/b" and "/a/" are clean; "/a//b", "/a/./b", "/a/../b" and any path not starting with '/'
  // are not. An empty segment is allowed only at the very end.
  if (p.empty() || p.front() != '/') return false;
  for (std::size_t i = 1; i <= p.size();) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view seg = p.substr(i, j - i);
    if (seg == "." || seg == ".." || (seg.empty() && j != p.size())) return false;
    i = j + 1;
  }
  return true;
}

}  // namespace

// For example, "/a/../b/./c//" keeps segments b and c and becomes "/b/c/". ".." at the root is
// dropped, and "a/b" gains a leading slash.
std::string CleanPath(std::string_view p) {
  if (isClean(p)) return std::string(p);
  if (p.empty()) return "/";
  std::vector<std::string_view> segments;
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
      // dropped
    } else if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
    } else {
      segments.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  // One extra byte covers the leading slash added to a relative input.
  out.reserve(p.size() + 1);
  for (const auto seg : segments) out.append("/"sv).append(seg);
  if (out.empty()) out = "/";
  // p is not empty here, since the empty case returned above.
  if (p.back() == '/' && out != "/") out.push_back('/');
  return out;
}

// Works byte by byte, so a multi-byte UTF-8 character becomes several escapes. A space becomes
// "%20" and '%' itself becomes "%25", in uppercase hex.
std::string EscapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("-_.~$&+,/:;=@").find(ch) != std::string_view::npos;
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back("0123456789ABCDEF"[c >> 4]);
      out.push_back("0123456789ABCDEF"[c & 0xf]);
    }
  }
  return out;
}

namespace detail {

bool ParseTarget(std::string_view target, std::string& path, std::string& raw_query) {
  std::string_view rest = target;
  if (rest.empty()) return false;
  if (rest.front() != '/') {
    // Absolute form: scheme "://" authority, then the path.
    const std::size_t scheme_end = rest.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return false;
    rest.remove_prefix(scheme_end + 3);
    const std::size_t path_start = rest.find_first_of("/?");
    rest = path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
  }
  const std::size_t q = rest.find('?');
  raw_query = q == std::string_view::npos ? std::string() : std::string(rest.substr(q + 1));
  return percentDecode(rest.substr(0, q), path);
}

// Prepares the encoder for the next response on the same connection; a connection not kept alive
// is set to close from the start.
void ResponseEncoder::Reset(bool head, int version, bool keep_alive) {
  header_.Clear();
  pending_.clear();
  head_length_ = 0;
  status_ = 0;
  version_ = version;
  head_ = head;
  keep_alive_ = keep_alive;
  committed_ = false;
  chunked_ = false;
  close_after_ = !keep_alive;
}

Result<void> ResponseEncoder::Append(std::string_view data) {
  // A first write without a status counts as a 200.
  if (status_ == 0) status_ = 200;
  if (!bodyAllowedForStatus(status_)) {
    return Error("http: request method or response status code does not allow body");
  }
  // For HEAD only the length is counted, so the Content-Length matches what a GET would send while
  // no body bytes go out.
  if (head_) {
    head_length_ += data.size();
  } else {
    pending_.append(data);
  }
  return {};
}

// A final commit with a body allowed gets Content-Length. Otherwise a non-HEAD response gets
// chunks on HTTP/1.1 or closes on 1.0. A HEAD response that is flushed early gets neither.
void ResponseEncoder::commit(bool final, std::string& out) {
  committed_ = true;
  if (status_ == 0) status_ = 200;
  const bool body_allowed = bodyAllowedForStatus(status_);
  bool content_length = false;
  if (body_allowed && final) {
    content_length = true;  // the whole body is known
  } else if (body_allowed && !head_) {
    if (version_ >= 11) {
      chunked_ = true;
    } else {
      close_after_ = true;  // an HTTP/1.0 client reads to the end of the connection
    }
  }

  out.append("HTTP/1.1 "sv);
  out.append(std::to_string(status_));
  out.push_back(' ');
  const std::string_view text = StatusText(status_);
  if (text.empty()) {
    out.append("status code "sv).append(std::to_string(status_));
  } else {
    out.append(text);
  }
  out.append("\r\n"sv);

  // The handler's fields in name order, then the framing fields, as clients of such servers see.
  // A response carries a handful of fields: they are ordered on the stack when they fit.
  std::array<const Headers::Field*, 16> few;
  std::vector<const Headers::Field*> many;
  // The span starts on the stack array and is switched to the vector when the header has more than
  // 16 fields.
  std::span<const Headers::Field*> fields(few.data(), header_.size());
  if (header_.size() > few.size()) {
    many.resize(header_.size());
    fields = many;
  }
  std::size_t n = 0;
  for (const auto& f : header_) {
    // Insertion keeps fields of one name in the order they were added, and allocates nothing.
    std::size_t at = n++;
    for (; at > 0 && f.first < fields[at - 1]->first; --at) fields[at] = fields[at - 1];
    fields[at] = &f;
  }
  for (const Headers::Field* f : fields) {
    // Framing fields set by the handler are dropped, so they cannot contradict the framing chosen
    // above.
    if (equalFold(f->first, "Content-Length") || equalFold(f->first, "Transfer-Encoding") ||
        equalFold(f->first, "Connection")) {
      continue;  // framing is ours
    }
    out.append(f->first).append(": "sv).append(f->second).append("\r\n"sv);
  }
  if (close_after_) {
    out.append("Connection: close\r\n"sv);
  } else if (version_ < 11) {
    out.append("Connection: keep-alive\r\n"sv);
  }
  if (chunked_) out.append("Transfer-Encoding: chunked\r\n"sv);
  // The current date is added only when the handler has set none.
  if (!header_.Has("Date")) out.append("Date: "sv).append(httpDate()).append("\r\n"sv);
  if (content_length) {
    out.append("Content-Length: "sv)
        .append(std::to_string(head_ ? head_length_ : pending_.size()))
        .append("\r\n"sv);
  }
  out.append("\r\n"sv);
}

// An empty buffer writes nothing, since a zero-size chunk would end a chunked body; 10 bytes go
// out as "a\r\n", the data, then "\r\n".
void ResponseEncoder::encodePending(std::string& out) {
  if (pending_.empty()) return;
  if (chunked_) {
    appendHex(out, pending_.size());
    out.append("\r\n"sv).append(pending_).append("\r\n"sv);
  } else {
    out.append(pending_);
  }
  pending_.clear();
}

void ResponseEncoder::Flush(std::string& out) {
  // Committing here is not final, so the body length is still unknown and the framing becomes
  // chunked or close.
  if (!committed_) commit(false, out);
  encodePending(out);
}

void ResponseEncoder::Finish(std::string& out) {
  // Nothing has gone out yet, so the whole body is known: it follows the Content-Length head as it
  // is, and for HEAD the buffer is already empty.
  if (!committed_) {
    commit(true, out);
    out.append(pending_);
    pending_.clear();
    return;
  }
  encodePending(out);
  // The zero-size chunk and blank line end a chunked body.
  if (chunked_) out.append("0\r\n\r\n"sv);
}

// There is no Content-Length: Connection: close tells the client to read the body to the end of
// the connection. (413, "") gives the body "413 Request Entity Too Large".
std::string PlainErrorResponse(int status, std::string_view detail) {
  std::string body = std::to_string(status) + " " + std::string(StatusText(status));
  if (!detail.empty()) body.append(": "sv).append(detail);
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(StatusText(status)) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

// ---- Deadline

// Shared with the timer's pending wait, so that a wait completing after the connection ended
// finds on_expire cleared instead of a freed connection. The timer itself stays in the Deadline.
struct Deadline::State {
  // Points at the Deadline's own timer, which outlives every wait it starts.
  asio::steady_timer* timer = nullptr;
  // The largest time point means no deadline is set.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  std::chrono::steady_clock::time_point armed_at{};
  // Each arm and the destructor raise this, so any earlier wait that completes sees a different
  // number and does nothing.
  std::uint64_t generation = 0;
  bool armed = false;
  std::function<void()> on_expire;

  static void arm(const std::shared_ptr<State>& s, std::chrono::steady_clock::time_point at) {
    ++s->generation;
    s->armed = true;
    s->armed_at = at;
    s->timer->expires_at(at);
    // The handler holds its own shared_ptr, so the state outlives the Deadline. The error code is
    // ignored because the generation and on_expire tell a stale wait apart.
    s->timer->async_wait([s, generation = s->generation](const boost::system::error_code&) {
      // A stale wait (re-armed or cancelled meanwhile) or a finished connection: nothing to do.
      if (generation != s->generation || !s->on_expire) return;
      s->armed = false;
      if (s->deadline == std::chrono::steady_clock::time_point::max()) return;
      // A deadline moved later while the timer waited: for example, armed for t+5s, then pushed to
      // t+10s; the wait ends at t+5s and arms again for t+10s.
      if (std::chrono::steady_clock::now() < s->deadline) {
        arm(s, s->deadline);
        return;
      }
      // Reset before the callback so one deadline fires once; the callback may set a new one.
      s->deadline = std::chrono::steady_clock::time_point::max();
      s->on_expire();
    });
  }
};

Deadline::Deadline(const asio::any_io_executor& ex, std::function<void()> on_expire)
    : timer_(ex), s_(std::make_shared<State>()) {
  s_->timer = &timer_;
  s_->on_expire = std::move(on_expire);
}

// on_expire is cleared and the generation raised before cancel, so the cancelled wait's handler
// returns at its first test.
Deadline::~Deadline() {
  s_->on_expire = nullptr;
  ++s_->generation;
  timer_.cancel();
}

void Deadline::ExpiresAfter(std::chrono::steady_clock::duration d) {
  s_->deadline = std::chrono::steady_clock::now() + d;
  // The timer is armed again only for an earlier deadline; a later one is left to the wait above,
  // which arms again when it ends.
  if (!s_->armed || s_->armed_at > s_->deadline) State::arm(s_, s_->deadline);
}

// The timer is left running; its wait ends, finds no deadline and stops.
void Deadline::Clear() { s_->deadline = std::chrono::steady_clock::time_point::max(); }

}  // namespace detail
}  // namespace vesk::api
