// Operator messages: the bilingual catalogue, language selection, placeholder filling and
// coloured console lines.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "src/console/formatting.hpp"

namespace dalvane {

// Reads LANG, sets the current locale, prints the green language line, returns the language text.
std::string select_language();

// Pure part of the selection: "zh-CN" or "en-US" for a language text.
std::string_view locale_tag_for(std::string_view language_text);

void set_current_locale(std::string_view tag);
std::string current_locale();

std::string translate(std::string_view key);
std::string translate_in(std::string_view locale, std::string_view key);  // same fallback rules

using Placeholder = std::pair<std::string_view, std::string_view>;
std::string fill_placeholders(std::string_view text, std::initializer_list<Placeholder> pairs);

// translate + fill_placeholders.
std::string message(std::string_view key, std::initializer_list<Placeholder> pairs = {});

enum class Colour { green, yellow, red };
enum class Stream { out, err };

// Colouring decision, made once per process from the environment.
bool colour_enabled();
// The decision as a pure function (for tests): env reader returns nullptr when unset.
bool colour_decision(const char* clicolor_force, const char* no_color, const char* clicolor,
                     bool stdout_is_terminal);

// The text wrapped in the colour sequences when colouring is on.
std::string coloured(std::string_view text, Colour colour);
// Writes the (coloured) text and a line break with one write, so lines never interleave.
void print_line(std::string_view text, Colour colour, Stream stream);
// Writes the text and a line break, uncoloured, with one write.
void print_plain_line(std::string_view text, Stream stream);
// Writes a whole line (with its line break) to standard output or standard error now, holding the
// stream's lock so that lines never interleave. The console writer's own output.
void write_console_line(int fd, std::string_view line);

}  // namespace dalvane
