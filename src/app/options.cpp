#include "app/options.h"

#include <algorithm>
#include <optional>
#include <string_view>

namespace corvane::app {
namespace {

struct Declared {
  std::string_view name;
  std::string_view help;
  bool Options::*flag;        // a switch
  std::string Options::*text;  // a text option
};

const Declared kOptions[] = {
    {"self-test", "Run local binary self-test", &Options::SelfTest, nullptr},
    {"version", "Show version", &Options::Version, nullptr},
    {"allow-http", "Allow insecure HTTP for isolated development networks", &Options::AllowHTTP, nullptr},
    {"headless", "Run without GUI, using saved DPAPI profile", &Options::Headless, nullptr},
    {"network", "Network UUID for headless mode", nullptr, &Options::Network},
    {"updated", "Internal update marker", &Options::Updated, nullptr},
};

const Declared* find(std::string_view name) {
  for (const auto& d : kOptions)
    if (d.name == name) return &d;
  return nullptr;
}

std::optional<bool> parseBool(std::string_view v) {
  for (auto t : {"1", "t", "T", "TRUE", "true", "True"})
    if (v == t) return true;
  for (auto f : {"0", "f", "F", "FALSE", "false", "False"})
    if (v == f) return false;
  return std::nullopt;
}

ParsedOptions invalid(std::string problem) {
  ParsedOptions p;
  p.outcome = ParsedOptions::Invalid;
  p.problem = std::move(problem);
  return p;
}

}  // namespace

ParsedOptions ParseOptions(std::span<const std::string> args) {
  ParsedOptions out;
  for (size_t i = 0; i < args.size(); i++) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // "-" and plain words end the options
    if (arg == "--") break;
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return invalid("Неверная запись параметра: " + std::string(arg));
    std::optional<std::string_view> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    std::string shown = "--" + std::string(name);
    const Declared* d = find(name);
    if (!d) {
      if (name == "h" || name == "help") {
        out.outcome = ParsedOptions::Help;
        return out;
      }
      return invalid("Неизвестный параметр: " + shown);
    }
    if (d->flag) {
      bool on = true;
      if (value) {
        auto b = parseBool(*value);
        if (!b) return invalid("Неверное значение \"" + std::string(*value) + "\" параметра " + shown + ": нужно true или false");
        on = *b;
      }
      out.options.*(d->flag) = on;
    } else {
      if (!value) {
        if (i + 1 >= args.size()) return invalid("Параметру " + shown + " нужно значение");
        value = args[++i];
      }
      out.options.*(d->text) = std::string(*value);
    }
  }
  return out;
}

std::string Usage() {
  std::string s = "Параметры:\n";
  for (const auto& d : kOptions) {
    std::string head = "  --" + std::string(d.name) + (d.text ? " UUID" : "");
    head.resize(std::max<size_t>(head.size() + 2, 20), ' ');
    s += head + std::string(d.help) + "\n";
  }
  return s;
}

}  // namespace corvane::app
