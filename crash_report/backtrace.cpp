// Call-stack capture with GCC's libbacktrace (DWARF, so inlined calls show up as their own
// entries) and its rendering for the crash report.
#include <backtrace.h>
#include <cxxabi.h>
#include <elf.h>
#include <link.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "crash_report/report.hpp"

namespace crash_report {
namespace {

void ignore_error(void*, const char*, int) {}

std::string build_id_of_main_program(const dl_phdr_info& info) {
  static constexpr char hex_digits[] = "0123456789abcdef";
  for (int i = 0; i < info.dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info.dlpi_phdr[i];
    if (segment.p_type != PT_NOTE) continue;
    // Notes are padded to the segment's alignment: 4, or 8 for the GNU property notes.
    const std::size_t align = segment.p_align == 8 ? 8 : 4;
    const auto pad = [align](std::size_t n) { return (n + align - 1) / align * align; };
    const auto* p = reinterpret_cast<const unsigned char*>(info.dlpi_addr + segment.p_vaddr);
    const unsigned char* const end = p + segment.p_memsz;
    while (end - p >= static_cast<std::ptrdiff_t>(sizeof(ElfW(Nhdr)))) {
      ElfW(Nhdr) note;
      std::memcpy(&note, p, sizeof note);
      const unsigned char* name = p + sizeof note;
      const unsigned char* desc = name + pad(note.n_namesz);
      if (desc > end || end - desc < static_cast<std::ptrdiff_t>(note.n_descsz)) break;
      if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 &&
          std::memcmp(name, "GNU", 4) == 0) {
        std::string id;
        for (std::size_t k = 0; k < note.n_descsz; ++k) {
          id += hex_digits[desc[k] >> 4];
          id += hex_digits[desc[k] & 0xf];
        }
        return id;
      }
      p = desc + pad(note.n_descsz);
    }
  }
  return {};
}

// The separate debug file of the executable where Debian's debug-symbol packages put it, by build
// id. GCC 12's libbacktrace looks under /usr/lib/debug/.debug/.build-id/ and misses it, so it is
// given that file in place of the executable: the same ELF type and addresses, without the code.
const char* installed_debug_file() {
  static const std::string path = [] {
    const std::string id = executable_build_id();
    if (id.size() < 4) return std::string();
    std::string file =
        "/usr/lib/debug/.build-id/" + id.substr(0, 2) + "/" + id.substr(2) + ".debug";
    return ::access(file.c_str(), R_OK) == 0 ? file : std::string();
  }();
  return path.empty() ? nullptr : path.c_str();
}

backtrace_state* state() {
  // threaded = 1: several threads may fail at once and resolve symbols concurrently.
  // A null file name is the running executable.
  static backtrace_state* const instance =
      backtrace_create_state(installed_debug_file(), 1, ignore_error, nullptr);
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

std::string executable_build_id() {
  std::string id;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        // The first object is the executable (an empty name).
        if (info->dlpi_name == nullptr || info->dlpi_name[0] == '\0') {
          *static_cast<std::string*>(data) = build_id_of_main_program(*info);
        }
        return 1;
      },
      &id);
  return id;
}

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
  if (!dalvane::starts_with(name, prefix)) return false;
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
