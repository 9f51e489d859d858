// The doctor's own XML-RPC probe: getPid to the master or a node, one HTTP exchange with a time
// limit for all of it, on the calling thread. roscpp's client waits without a limit, and a thread
// to bound it could still be inside roscpp when the doctor ends.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "common/expected.hpp"

namespace doctor {

struct HttpUri {
  std::string host;
  std::string port;
  std::string path;
};
// "http://host:port/path" as ROS writes its URIs; the error says what is wrong.
dalvane::Expected<HttpUri, std::string> parse_http_uri(const std::string& uri);

// A getPid answer: [code, status message, pid].
struct PidAnswer {
  int code = 0;
  std::string status;
  std::optional<int> pid;
};
// The answer in an HTTP response as it came off the socket (head and body).
dalvane::Expected<PidAnswer, std::string> parse_get_pid_response(const std::string& response);

// Calls getPid(caller) at uri; the error text says why there is no answer (refused, time limit).
dalvane::Expected<PidAnswer, std::string> call_get_pid(const std::string& uri,
                                                       const std::string& caller,
                                                       std::chrono::milliseconds limit);

}  // namespace doctor
