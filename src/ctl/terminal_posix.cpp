/*
 * Supplies the password and confirmation readers for the console tool. With --password-stdin,
 * secrets are read one line each from standard input; otherwise they come from the controlling
 * terminal with echo off. Confirmations always come from the terminal, which is opened anew for
 * each question and closed once it is answered.
 */
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <string>

#include "ctl/ctl.h"

namespace corvane::ctl {
namespace {

// One line without its line ending.
std::string chomp(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Reads one byte at a time so nothing past the newline is consumed. An interrupted read is
// retried; end of input or an error ends the line with what was read so far.
Result<std::string> readLine(int fd) {
  std::string line;
  char c;
  for (;;) {
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line.push_back(c);
    if (c == '\n') break;
  }
  return chomp(std::move(line));
}

class tty {
 public:
  // O_NOCTTY keeps the open from making /dev/tty the controlling terminal; a failed open leaves
  // fd_ negative and ok() false.
  tty() : fd_(::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY)) {}
  ~tty() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  void say(const std::string& s) const { (void)!::write(fd_, s.data(), s.size()); }
  Result<std::string> line(bool echo) const {
    termios old{};
    // Echo is turned off only when the current settings could be read, so they can be put back;
    // TCSAFLUSH also drops anything typed before the prompt.
    bool restore = !echo && tcgetattr(fd_, &old) == 0;
    if (restore) {
      termios quiet = old;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      tcsetattr(fd_, TCSAFLUSH, &quiet);
    }
    auto r = readLine(fd_);
    if (restore) {
      tcsetattr(fd_, TCSAFLUSH, &old);
      // The Enter key was not echoed, so this newline keeps the next output off the prompt line.
      say("\n");
    }
    return r;
  }

 private:
  int fd_;
};

constexpr const char* kNoTerminal = "Нет терминала: передайте пароль через стандартный ввод с --password-stdin";

}  // namespace

Input TerminalInput(bool passwordStdin) {
  Input in;
  if (passwordStdin) {
    // One line per secret, so a confirmation is the next line or, missing, the same again.
    in.secret = [last = std::string()](const std::string&) mutable -> Result<std::string> {
      std::string line;
      // At end of input the previous line is returned again, so a single line serves as both the
      // password and its confirmation.
      if (!std::getline(std::cin, line)) return last;
      return last = chomp(line);
    };
  } else {
    in.secret = [](const std::string& prompt) -> Result<std::string> {
      tty t;
      if (!t.ok()) return Fail(kNoTerminal);
      t.say(prompt);
      return t.line(false);
    };
  }
  in.confirm = [](const std::string& question) -> Result<bool> {
    tty t;
    if (!t.ok()) return Fail("Нет терминала для подтверждения: добавьте --yes");
    t.say(question + " [да/нет] ");
    auto answer = t.line(true);
    if (!answer) return std::unexpected(answer.error());
    // Only a Russian or English yes, short or long, counts as yes; any other answer is no.
    return *answer == "да" || *answer == "д" || *answer == "y" || *answer == "yes";
  };
  return in;
}

}  // namespace corvane::ctl
