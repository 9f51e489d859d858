// getPid over plain HTTP with poll(2) deadlines.
#include "tools/doctor/rpc.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "tools/doctor/fd.hpp"

namespace doctor {
namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until the deadline, at least 0.
int left(Clock::time_point deadline) {
  // The cast truncates towards zero, so 1.9 ms left counts as 1. A deadline already past gives a
  // negative count, which must become 0 because poll treats a negative timeout as waiting forever.
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return ms > 0 ? static_cast<int>(ms) : 0;
}

// Returns true once poll reports anything, including an error or hang-up that was not asked for,
// so callers learn the real outcome from their next socket call. A signal restarts the wait with
// the time recomputed from the deadline, so interruptions cannot extend it.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int n = ::poll(&p, 1, left(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

std::string escape(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '<') {
      out += "&lt;";
    } else if (c == '&') {
      out += "&amp;";
    } else {
      out += c;
    }
  }
  return out;
}

// The text between the first `open` and the next `close` from `from`, moving `from` past it.
std::optional<std::string> between(const std::string& text, const std::string& open,
                                   const std::string& close, std::string::size_type& from) {
  // All three searches leave `from` untouched on failure. In the text "[a][b]" with brackets as
  // delimiters, the first call returns "a" and sets `from` to 3, and the second returns "b".
  const auto start = text.find(open, from);
  if (start == std::string::npos) return std::nullopt;
  const auto end = text.find(close, start + open.size());
  if (end == std::string::npos) return std::nullopt;
  from = end + close.size();
  return text.substr(start + open.size(), end - start - open.size());
}

// XML-RPC has two spellings for its integer tag, and both are tried. Empty, non-numeric or
// out-of-range text makes stoi throw, which ends as an empty result.
std::optional<int> int_value(const std::string& value) {
  for (const char* tag : {"i4", "int"}) {
    std::string::size_type at = 0;
    const std::string open = std::string("<") + tag + ">";
    const std::string close = std::string("</") + tag + ">";
    if (value.find(open) == std::string::npos) continue;
    if (auto text = between(value, open, close, at)) {
      try {
        std::size_t used = 0;
        const int number = std::stoi(*text, &used);
        // stoi stops at the first character it cannot use, so "12abc" would pass as 12 without
        // comparing the consumed length.
        if (used == text->size()) return number;
      } catch (const std::exception&) {
      }
    }
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

dalvane::Expected<HttpUri, std::string> parse_http_uri(const std::string& uri) {
  const std::string scheme = "http://";
  if (uri.compare(0, scheme.size(), scheme) != 0) {
    return dalvane::unexpected("not an http:// URI: '" + uri + "'");
  }
  const auto rest = uri.substr(scheme.size());
  const auto slash = rest.find('/');
  const auto authority = rest.substr(0, slash);
  const auto colon = authority.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == authority.size()) {
    return dalvane::unexpected("no host and port in '" + uri + "'");
  }
  HttpUri out{authority.substr(0, colon), authority.substr(colon + 1),
              slash == std::string::npos ? "/" : rest.substr(slash)};
  // The port stays text because getaddrinfo takes it that way, but it must be all digits or the
  // lookup would treat it as a service name.
  if (out.port.find_first_not_of("0123456789") != std::string::npos) {
    return dalvane::unexpected("no port number in '" + uri + "'");
  }
  return out;
}

dalvane::Expected<PidAnswer, std::string> parse_get_pid_response(const std::string& response) {
  const auto body_at = response.find("\r\n\r\n");
  if (response.compare(0, 5, "HTTP/") != 0 || body_at == std::string::npos) {
    return dalvane::unexpected(std::string("not an HTTP response"));
  }
  const auto status_end = response.find("\r\n");
  const auto status_line = response.substr(0, status_end);
  if (status_line.find(" 200") == std::string::npos) {
    return dalvane::unexpected("HTTP status '" + status_line + "'");
  }
  // Skips the four characters of the blank line that ends the head.
  const auto body = response.substr(body_at + 4);
  if (body.find("<fault>") != std::string::npos) {
    return dalvane::unexpected(std::string("an XML-RPC fault"));
  }
  std::string::size_type at = 0;
  const auto data = between(body, "<data>", "</data>", at);
  if (!data) return dalvane::unexpected(std::string("no array in the XML-RPC answer"));
  std::vector<std::string> values;
  // Offsets into data start afresh, since `at` last pointed into body.
  at = 0;
  while (auto value = between(*data, "<value>", "</value>", at)) values.push_back(*value);
  // The three entries are read by position below; extra ones are ignored.
  if (values.size() < 3) return dalvane::unexpected(std::string("a short XML-RPC answer"));
  const auto code = int_value(values[0]);
  if (!code) return dalvane::unexpected(std::string("no status code in the XML-RPC answer"));
  PidAnswer answer;
  answer.code = *code;
  std::string::size_type s = 0;
  // A value without a type tag is a string in XML-RPC, so the raw content serves as the status
  // when no string element is found.
  answer.status = between(values[1], "<string>", "</string>", s).value_or(values[1]);
  // A third entry that is no integer leaves pid empty without failing the parse, so code and
  // status still reach the caller.
  answer.pid = int_value(values[2]);
  return answer;
}

dalvane::Expected<PidAnswer, std::string> call_get_pid(const std::string& uri,
                                                       const std::string& caller,
                                                       std::chrono::milliseconds limit) {
  const auto parsed = parse_http_uri(uri);
  if (!parsed) return dalvane::unexpected(parsed.error());
  // Fixed before the lookup and shared by connecting, sending and receiving, so time spent in one
  // step shortens what remains for the next.
  const auto deadline = Clock::now() + limit;
  const std::string limit_text = "no answer within " + std::to_string(limit.count()) + " ms";

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int error = ::getaddrinfo(parsed->host.c_str(), parsed->port.c_str(), &hints, &found)) {
    return dalvane::unexpected("cannot resolve " + parsed->host + ": " + gai_strerror(error));
  }
  // Keeps the reason of the latest failed attempt, which is returned only if no address connects.
  std::string why = "no address for " + parsed->host;
  std::optional<int> connected;
  std::vector<std::unique_ptr<Fd>> sockets;
  for (addrinfo* a = found; a != nullptr && !connected; a = a->ai_next) {
    sockets.push_back(std::make_unique<Fd>(
        ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol)));
    const int fd = sockets.back()->get();
    if (fd < 0) {
      why = std::strerror(errno);
      continue;
    }
    // On a non-blocking socket, EINPROGRESS means the connection is under way; the wait below then
    // bounds it.
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
      why = std::strerror(errno);
      continue;
    }
    if (!wait_for(fd, POLLOUT, deadline)) {
      why = limit_text;
      continue;
    }
    // A refused connection also wakes poll, so writability alone proves nothing; SO_ERROR holds
    // the result of the connect.
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
      why = std::strerror(error != 0 ? error : errno);
      continue;
    }
    connected = fd;
  }
  ::freeaddrinfo(found);
  if (!connected) return dalvane::unexpected(why);

  const std::string body =
      "<?xml version=\"1.0\"?><methodCall><methodName>getPid</methodName><params><param><value>"
      "<string>" +
      escape(caller) + "</string></value></param></params></methodCall>";
  // Content-Length is taken from the finished body, after escaping has lengthened the caller's
  // name.
  const std::string request =
      "POST " + parsed->path + " HTTP/1.0\r\nHost: " + parsed->host +
      "\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
      body;
  std::string::size_type sent = 0;
  while (sent < request.size()) {
    if (!wait_for(*connected, POLLOUT, deadline)) return dalvane::unexpected(limit_text);
    // May accept only part of the request, so the loop resumes at `sent`. MSG_NOSIGNAL turns a
    // closed peer into an error return instead of a SIGPIPE that would end the process.
    const auto n = ::send(*connected, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      return dalvane::unexpected(std::string(std::strerror(errno)));
    }
    if (n > 0) sent += static_cast<std::string::size_type>(n);
  }
  // HTTP/1.0: the answer ends where the peer closes.
  std::string response;
  char buffer[4096];
  for (;;) {
    // Running out of time discards whatever has arrived, since without the peer's close the answer
    // cannot be known to be complete.
    if (!wait_for(*connected, POLLIN, deadline)) return dalvane::unexpected(limit_text);
    const auto n = ::recv(*connected, buffer, sizeof buffer, 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return dalvane::unexpected(std::string(std::strerror(errno)));
    }
    response.append(buffer, static_cast<std::size_t>(n));
    // Caps the answer at 1 MiB (1048576 bytes), so a peer that keeps sending cannot grow memory
    // until the deadline.
    if (response.size() > (1u << 20)) return dalvane::unexpected(std::string("an endless answer"));
  }
  return parse_get_pid_response(response);
}

}  // namespace doctor
