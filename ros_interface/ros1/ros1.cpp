// Node initialisation, parameter reading and logging on roscpp.
#include "ros_interface/ros1/ros1.hpp"

#include <pthread.h>
#include <ros/console.h>
#include <ros/exception.h>
#include <ros/init.h>
#include <ros/master.h>
#include <ros/names.h>
#include <ros/network.h>
#include <ros/this_node.h>
#include <xmlrpcpp/XmlRpcException.h>
#include <xmlrpcpp/XmlRpcValue.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <locale>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace ros1 {
namespace {

// How long a master call keeps retrying a master that stopped answering before it gives up.
// Without a bound roscpp retries for ever.
constexpr double kMasterRetrySeconds = 10.0;
// How long start-up waits for the master's first answer.
constexpr std::chrono::seconds kMasterAnswerLimit{15};

// The process's own argument vector, so that roslaunch's __name:=, __ns:=, __master:= and __log:=
// remappings reach ros::init although the node takes no options itself.
std::vector<std::string> command_line() {
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::string::size_type start = 0;
  while (start < raw.size()) {
    auto end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.emplace_back(raw, start, end - start);
    start = end + 1;
  }
  if (args.empty()) args.emplace_back("dalvane");
  return args;
}

// The master URI ros::init will use. roscpp aborts the process on a URI it cannot split, so it is
// checked before ros::init sees it.
std::string master_uri_for(const std::vector<std::string>& args) {
  const std::string prefix = "__master:=";
  for (auto it = args.rbegin(); it != args.rend(); ++it) {
    if (it->compare(0, prefix.size(), prefix) == 0) return it->substr(prefix.size());
  }
  if (const char* env = std::getenv("ROS_MASTER_URI")) return env;
  return ros::getDefaultMasterURI();
}

std::string unreachable_master() {
  return "Unable to reach the ROS master at " + ros::master::getURI();
}

// roscpp's XML-RPC client waits for an answer without any time limit, so a port that accepts
// connections but never answers would hold start-up for ever. The check runs on a thread of its
// own; if it does not come back in time, start-up fails and the process ends with it stuck.
std::optional<std::string> check_master() {
  auto answered = std::make_shared<std::promise<bool>>();
  auto answer = answered->get_future();
  std::thread([answered] { answered->set_value(ros::master::check()); }).detach();
  if (answer.wait_for(kMasterAnswerLimit) != std::future_status::ready) {
    return "The ROS master at " + ros::master::getURI() + " did not answer within " +
           std::to_string(kMasterAnswerLimit.count()) + " s";
  }
  if (!answer.get()) return unreachable_master();
  return std::nullopt;
}

// Fetches one parameter through the master's getParam call. The master's own status text
// ("Parameter [...] is not set") is the error when it refuses.
std::optional<std::string> get_param(const std::string& name, XmlRpc::XmlRpcValue& value) {
  XmlRpc::XmlRpcValue request, response;
  request[0] = ros::this_node::getName();
  request[1] = name;
  if (ros::master::execute("getParam", request, response, value, true)) return std::nullopt;
  if (response.getType() == XmlRpc::XmlRpcValue::TypeArray && response.size() >= 2 &&
      response[1].getType() == XmlRpc::XmlRpcValue::TypeString) {
    return static_cast<std::string&>(response[1]);
  }
  return unreachable_master();
}

// A value as an operator would write it.
std::string shown(XmlRpc::XmlRpcValue& value) {
  switch (value.getType()) {
    case XmlRpc::XmlRpcValue::TypeBoolean:
      return static_cast<bool&>(value) ? "true" : "false";
    case XmlRpc::XmlRpcValue::TypeInt:
      return std::to_string(static_cast<int&>(value));
    case XmlRpc::XmlRpcValue::TypeDouble: {
      std::ostringstream out;
      out.imbue(std::locale::classic());
      out << static_cast<double&>(value);
      return out.str();
    }
    case XmlRpc::XmlRpcValue::TypeString:
      return "\"" + static_cast<std::string&>(value) + "\"";
    case XmlRpc::XmlRpcValue::TypeArray: {
      std::string out = "[";
      for (int i = 0; i < value.size(); ++i) out += (i > 0 ? ", " : "") + shown(value[i]);
      return out + "]";
    }
    case XmlRpc::XmlRpcValue::TypeStruct:
      return "a dictionary";
    default:
      return "a value that is not a number";
  }
}

struct StoreValue {
  const std::string& name;
  XmlRpc::XmlRpcValue& value;

  std::optional<std::string> operator()(NumberParam& out) const {
    if (value.getType() == XmlRpc::XmlRpcValue::TypeDouble) {
      out.number = static_cast<double&>(value);
    } else if (value.getType() == XmlRpc::XmlRpcValue::TypeInt) {
      out.number = static_cast<int&>(value);
    } else {
      out.shown = shown(value);
    }
    return std::nullopt;
  }

  std::optional<std::string> operator()(bool& out) const {
    if (value.getType() != XmlRpc::XmlRpcValue::TypeBoolean) {
      return "Parameter [" + name + "] is not a boolean";
    }
    out = static_cast<bool&>(value);
    return std::nullopt;
  }
  std::optional<std::string> operator()(std::string& out) const {
    if (value.getType() != XmlRpc::XmlRpcValue::TypeString) {
      return "Parameter [" + name + "] is not a string";
    }
    out = static_cast<std::string&>(value);
    return std::nullopt;
  }
  std::optional<std::string> operator()(std::vector<double>& out) const {
    const std::string wrong = "Parameter [" + name + "] is not a list of numbers";
    if (value.getType() != XmlRpc::XmlRpcValue::TypeArray) return wrong;
    out.clear();
    for (int i = 0; i < value.size(); ++i) {
      auto& item = value[i];
      if (item.getType() == XmlRpc::XmlRpcValue::TypeDouble) {
        out.push_back(static_cast<double&>(item));
      } else if (item.getType() == XmlRpc::XmlRpcValue::TypeInt) {
        out.push_back(static_cast<int&>(item));
      } else {
        return wrong;
      }
    }
    return std::nullopt;
  }
};

// An optional parameter: `value` stays empty when the master does not hold it.
template <class T>
std::optional<std::string> read_optional(const std::string& node_name, const std::string& key,
                                         std::optional<T>& value) {
  const std::string name = "/" + node_name + "/" + key;
  try {
    XmlRpc::XmlRpcValue request, response, present;
    request[0] = ros::this_node::getName();
    request[1] = name;
    if (!ros::master::execute("hasParam", request, response, present, true)) {
      return unreachable_master();
    }
    if (present.getType() != XmlRpc::XmlRpcValue::TypeBoolean || !static_cast<bool&>(present)) {
      return std::nullopt;
    }
    XmlRpc::XmlRpcValue fetched;
    if (auto error = get_param(name, fetched)) return error;
    T read{};
    if (auto error = StoreValue{name, fetched}(read)) return error;
    value = std::move(read);
  } catch (const XmlRpc::XmlRpcException& error) {
    return "Parameter [" + name + "]: " + error.getMessage();
  }
  return std::nullopt;
}

ros::console::Level to_ros_level(LogLevel level) {
  switch (level) {
    case LogLevel::debug:
      return ros::console::levels::Debug;
    case LogLevel::info:
      return ros::console::levels::Info;
    case LogLevel::warn:
      return ros::console::levels::Warn;
    case LogLevel::error:
      return ros::console::levels::Error;
    case LogLevel::fatal:
      return ros::console::levels::Fatal;
  }
  return ros::console::levels::Error;
}

// roscpp takes a master URI it cannot split and fails later with less to go on.
std::optional<std::string> unparsable_master_uri(const std::vector<std::string>& args) {
  const std::string uri = master_uri_for(args);
  std::string host;
  std::uint32_t port = 0;
  if (ros::network::splitURI(uri, host, port)) return std::nullopt;
  return "Couldn't parse the master URI [" + uri + "] into a host:port pair.";
}

}  // namespace

std::optional<std::string> init(const std::string& node_name) {
  if (ros::isStarted()) return std::string("The ROS node is already initialized");

  std::vector<std::string> args = command_line();
  if (auto error = unparsable_master_uri(args)) return error;

  try {
    // ros::init consumes the remapping arguments it recognises from argv.
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(args.size());
    ros::init(argc, argv.data(), node_name, ros::init_options::NoSigintHandler);

    ros::master::setRetryTimeout(ros::WallDuration(kMasterRetrySeconds));
    // ros::start talks to the master and would keep retrying an absent one; ask once first.
    if (auto error = check_master()) return error;

    // roscpp's threads inherit the name of the thread that starts them: top -H and the
    // benchmark's per-thread figures tell them apart from the node's own.
    char own_name[16] = {};
    pthread_getname_np(pthread_self(), own_name, sizeof own_name);
    pthread_setname_np(pthread_self(), "roscpp");
    ros::start();
    pthread_setname_np(pthread_self(), own_name);
  } catch (const std::exception& error) {  // ros::InvalidNameException and friends
    return std::string(error.what());
  }
  return std::nullopt;
}

std::optional<std::string> init_client(const std::string& name) {
  if (ros::isInitialized()) return std::string("The ROS client is already initialized");
  const std::vector<std::string> args{name};
  if (auto error = unparsable_master_uri(args)) return error;
  try {
    int argc = 1;
    std::string arg0 = name;
    char* argv[] = {arg0.data(), nullptr};
    ros::init(argc, argv, name,
              ros::init_options::NoSigintHandler | ros::init_options::AnonymousName |
                  ros::init_options::NoRosout);
    ros::master::setRetryTimeout(ros::WallDuration(2.0));
  } catch (const std::exception& error) {
    return std::string(error.what());
  }
  return std::nullopt;
}

std::string master_uri() { return ros::master::getURI(); }

std::optional<std::string> check_master_answers() { return check_master(); }

NodeLookup lookup_node(const std::string& node_name) {
  NodeLookup result;
  XmlRpc::XmlRpcValue request, response, payload;
  request[0] = ros::this_node::getName();
  request[1] = node_name;
  try {
    if (ros::master::execute("lookupNode", request, response, payload, false)) {
      result.registered = true;
      if (payload.getType() == XmlRpc::XmlRpcValue::TypeString) {
        result.uri = static_cast<std::string&>(payload);
      }
    } else if (response.getType() != XmlRpc::XmlRpcValue::TypeArray || response.size() < 2) {
      // No answer at all, rather than the master's "unknown node".
      result.error = unreachable_master();
    }
  } catch (const XmlRpc::XmlRpcException& error) {
    result.error = error.getMessage();
  }
  return result;
}

std::optional<std::string> read_parameters(const std::string& node_name, ParamTable& table) {
  for (auto& [key, entry] : table) {
    // Absolute on purpose: namespaces and node-name remapping do not move the parameters.
    const std::string name = "/" + node_name + "/" + key;
    std::string invalid;
    if (!ros::names::validate(name, invalid)) return std::string("Missing param");

    XmlRpc::XmlRpcValue value;
    try {
      if (auto error = get_param(name, value)) return error;
      if (auto error = std::visit(StoreValue{name, value}, entry)) return error;
    } catch (const XmlRpc::XmlRpcException& error) {
      return "Parameter [" + name + "]: " + error.getMessage();
    }
  }
  return std::nullopt;
}

std::optional<std::string> read_optional_parameter(const std::string& node_name,
                                                   const std::string& key,
                                                   std::optional<std::string>& value) {
  return read_optional(node_name, key, value);
}

std::optional<std::string> read_optional_parameter(const std::string& node_name,
                                                   const std::string& key,
                                                   std::optional<bool>& value) {
  return read_optional(node_name, key, value);
}

std::optional<std::string> read_optional_parameter(const std::string& node_name,
                                                   const std::string& key,
                                                   std::optional<std::vector<double>>& value) {
  return read_optional(node_name, key, value);
}

std::optional<std::string> read_optional_parameter(const std::string& node_name,
                                                   const std::string& key,
                                                   std::optional<NumberParam>& value) {
  return read_optional(node_name, key, value);
}

void log(LogLevel level, const std::string& text, const char* file, int line,
         const char* function) {
  // One location per level under the node's logger, as the ROS_* macros would create.
  static std::array<ros::console::LogLocation, 5> locations{};
  static std::once_flag initialised;
  std::call_once(initialised, [] {
    ros::console::initialize();
    for (LogLevel each :
         {LogLevel::debug, LogLevel::info, LogLevel::warn, LogLevel::error, LogLevel::fatal}) {
      ros::console::initializeLogLocation(&locations[static_cast<std::size_t>(each)], "ros.dalvane",
                                          to_ros_level(each));
    }
  });
  auto& location = locations[static_cast<std::size_t>(level)];
  if (!location.logger_enabled_) return;
  ros::console::print(nullptr, location.logger_, location.level_, file, line, function, "%s",
                      text.c_str());
}

}  // namespace ros1
