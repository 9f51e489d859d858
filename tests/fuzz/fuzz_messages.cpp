// Fuzzes fill_placeholders: any text with up to three (name, value) pairs. The result is checked
// against a plain reference scan of the same rules, so a wrong fill is caught, not only a crash.
// Input: byte 0 = number of pairs (mod 4), then the names and values as length-prefixed strings,
// then the text.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "src/console/operator_text.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

using dalvane::Placeholder;

// The placeholder rules written out once more, as simply as possible: "%{" opens, the next "}"
// closes, the first pair of that name wins, anything else is copied; an unclosed "%{" and the
// rest of the text stay as written.
std::string reference_fill(std::string_view text, const std::vector<Placeholder>& pairs) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == '{') {
      std::size_t close = i + 2;
      while (close < text.size() && text[close] != '}') ++close;
      if (close == text.size()) break;
      const std::string_view name = text.substr(i + 2, close - i - 2);
      const Placeholder* match = nullptr;
      for (const auto& pair : pairs) {
        if (pair.first == name) {
          match = &pair;
          break;
        }
      }
      if (match != nullptr) {
        out += match->second;
      } else {
        out += text.substr(i, close + 1 - i);
      }
      i = close + 1;
    } else {
      out += text[i];
      ++i;
    }
  }
  out += text.substr(i);
  return out;
}

std::string fill(std::string_view text, const std::vector<Placeholder>& p) {
  // The operation takes an initializer list, so each count is its own call.
  switch (p.size()) {
    case 0:
      return dalvane::fill_placeholders(text, {});
    case 1:
      return dalvane::fill_placeholders(text, {p[0]});
    case 2:
      return dalvane::fill_placeholders(text, {p[0], p[1]});
    default:
      return dalvane::fill_placeholders(text, {p[0], p[1], p[2]});
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::size_t count = in.ConsumeIntegral<std::uint8_t>() % 4;
  std::vector<std::string> strings;
  for (std::size_t i = 0; i < 2 * count; ++i) strings.push_back(in.ConsumeRandomLengthString(64));
  const std::string text = in.ConsumeRemainingBytesAsString();
  std::vector<Placeholder> pairs;
  for (std::size_t i = 0; i < count; ++i) pairs.emplace_back(strings[2 * i], strings[2 * i + 1]);

  const std::string filled = fill(text, pairs);
  const std::string expected = reference_fill(text, pairs);
  FUZZ_CHECK(filled == expected, "fill_placeholders differs from the rules:\n text: "
                                     << fuzz::quoted(text) << "\n got:  " << fuzz::quoted(filled)
                                     << "\n want: " << fuzz::quoted(expected));

  // Placeholders are cut at ASCII characters only, so valid UTF-8 in gives valid UTF-8 out.
  bool all_valid = fuzz::valid_utf8(text);
  for (const auto& pair : pairs) all_valid = all_valid && fuzz::valid_utf8(pair.second);
  FUZZ_CHECK(!all_valid || fuzz::valid_utf8(filled), "valid UTF-8 filled into invalid UTF-8");

  // Without pairs nothing changes.
  if (pairs.empty()) FUZZ_CHECK(filled == text, "text changed without any pair");
  return 0;
}
