// The command line of the program: six options, single- or double-dash syntax, the text
// option's value after "=" or as the next argument, parsing stopping at the first argument
// that is not an option ("--" ends the options and is consumed). Pure functions.
#pragma once

#include <span>
#include <string>

namespace corvane::app {

struct Options {
  bool SelfTest = false;
  bool Version = false;
  bool AllowHTTP = false;
  bool Headless = false;
  std::string Network;
  bool Updated = false;
};

struct ParsedOptions {
  enum Outcome { Run, Help, Invalid } outcome = Run;
  Options options;
  std::string problem;  // for Invalid: one Russian line naming the problem
};

// `args` without the program name.
ParsedOptions ParseOptions(std::span<const std::string> args);

// The option list with the help texts, for -h/--help and parse errors.
std::string Usage();

}  // namespace corvane::app
