#include <cctype>
#include <cstdint>
#include <cstdlib>

#include "sys/elevation.h"

namespace corvane::sys {

std::string QuoteArg(std::string_view arg) {
  if (arg.empty()) return "\"\"";
  bool space = arg.find_first_of(" \t") != std::string_view::npos;
  bool escape = arg.find_first_of("\"\\") != std::string_view::npos;
  if (!space && !escape) return std::string(arg);
  std::string out;
  if (space) out += '"';
  size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      slashes++;
    } else if (c == '"') {
      out.append(slashes + 1, '\\');  // double the run before the quote, then escape it
      slashes = 0;
    } else {
      slashes = 0;
    }
    out += c;
  }
  if (space) {
    out.append(slashes, '\\');  // a trailing run would otherwise escape the closing quote
    out += '"';
  }
  return out;
}

std::string JoinArgs(std::span<const std::string> args) {
  std::string out;
  for (size_t i = 0; i < args.size(); i++) {
    if (i > 0) out += ' ';
    out += QuoteArg(args[i]);
  }
  return out;
}

bool HasNetAdmin(std::string_view status) {
  constexpr int kNetAdmin = 12;  // CAP_NET_ADMIN
  constexpr std::string_view kField = "\nCapEff:";
  std::string text = "\n" + std::string(status);
  auto at = text.find(kField);
  if (at == std::string::npos) return false;
  size_t i = at + kField.size();
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) i++;
  size_t end = i;
  while (end < text.size() && std::isxdigit(static_cast<unsigned char>(text[end]))) end++;
  if (end == i || end - i > 16) return false;
  uint64_t caps = std::strtoull(text.substr(i, end - i).c_str(), nullptr, 16);
  return (caps >> kNetAdmin) & 1;
}

}  // namespace corvane::sys
