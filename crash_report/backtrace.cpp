// Call-stack capture with GCC's libbacktrace (DWARF, so inlined calls show up as their own
// entries) and its rendering for the crash report.
#include <backtrace.h>
#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crash_report/report.hpp"

namespace crash_report {
namespace {

void ignore_error(void*, const char*, int) {}

backtrace_state* state() {
  // threaded = 1: several threads may fail at once and resolve symbols concurrently.
  static backtrace_state* const instance =
      backtrace_create_state(nullptr, 1, ignore_error, nullptr);
  return instance;
}

int collect_pc(void* data, std::uintptr_t pc) {
  // The unwinder ends with a frame at address 0, which libbacktrace hands over as 0 - 1.
  if (pc == 0 || pc == static_cast<std::uintptr_t>(-1)) return 0;
  static_cast<std::vector<std::uintptr_t>*>(data)->push_back(pc);
  return 0;
}

struct RawSymbol {
  std::optional<std::string> function;
  std::string file;
  int line;
};

// backtrace_pcinfo reports the inlined callees first, then the function that contains the pc.
// It may report a frame it knows nothing about with all fields empty.
int collect_symbol(void* data, std::uintptr_t, const char* file, int line, const char* function) {
  if (function != nullptr || file != nullptr) {
    auto& symbols = *static_cast<std::vector<RawSymbol>*>(data);
    symbols.push_back({function != nullptr ? std::optional<std::string>(function) : std::nullopt,
                       file != nullptr ? file : "", line});
  }
  return 0;
}

void collect_symbol_name(void* data, std::uintptr_t, const char* name, std::uintptr_t,
                         std::uintptr_t) {
  if (name != nullptr) *static_cast<std::string*>(data) = name;
}

// The symbol table name for code without debug information (libc, libstdc++).
std::string symbol_table_name(std::uintptr_t pc) {
  std::string name;
  backtrace_syminfo(state(), pc, collect_symbol_name, ignore_error, &name);
  return name;
}

std::string demangle(const std::string& name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> plain(
      abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), &std::free);
  return status == 0 && plain ? std::string(plain.get()) : name;
}

}  // namespace

std::vector<BacktraceEntry> capture_backtrace() {
  std::vector<BacktraceEntry> entries;
  backtrace_state* const bt = state();
  if (bt == nullptr) return entries;
  std::vector<std::uintptr_t> pcs;
  backtrace_simple(bt, 0, collect_pc, ignore_error, &pcs);
  for (const std::uintptr_t pc : pcs) {
    std::vector<RawSymbol> symbols;
    backtrace_pcinfo(bt, pc, collect_symbol, ignore_error, &symbols);
    if (symbols.empty()) {
      const std::string name = symbol_table_name(pc);
      entries.push_back({pc, name.empty() ? "<unresolved>" : demangle(name), {}, 0});
      continue;
    }
    for (const auto& symbol : symbols) {
      const std::string name = symbol.function ? *symbol.function : symbol_table_name(pc);
      entries.push_back(
          {pc, name.empty() ? "<unknown>" : demangle(name), symbol.file, symbol.line});
    }
  }
  return entries;
}

bool is_fatal_entry_point(std::string_view name) {
  constexpr std::string_view prefix = "crash_report::fatal";
  if (!name.starts_with(prefix)) return false;
  name.remove_prefix(prefix.size());
  return name.empty() || name.front() == '(' || name.front() == '_';
}

std::string format_backtrace(const std::vector<BacktraceEntry>& entries) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (is_fatal_entry_point(entries[i].name)) {
      start = i;
      break;
    }
  }
  std::string out;
  char head[64];
  for (std::size_t i = start; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    char address[24];
    std::snprintf(address, sizeof address, "0x%jx", static_cast<std::uintmax_t>(entry.address));
    std::snprintf(head, sizeof head, "%4zu: %18s - ", i - start, address);
    out += head;
    out += entry.name;
    out += '\n';
    if (!entry.file.empty() && entry.line > 0) {
      out += "                        at ";
      out += entry.file;
      out += ':';
      out += std::to_string(entry.line);
      out += '\n';
    }
  }
  return out;
}

std::string render_backtrace() { return format_backtrace(capture_backtrace()); }

}  // namespace crash_report
