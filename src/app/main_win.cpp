// A GUI-subsystem program (no console of its own); -municode gives wmain its UTF-16 arguments.
#include <string>
#include <vector>

#include "app/app.h"
#include "app/console.h"
#include "base/encoding.h"

int wmain(int argc, wchar_t** argv) {
  corvane::app::AttachParentConsole();
  std::vector<std::string> args;
  for (int i = 1; i < argc; i++) args.push_back(corvane::Narrow(argv[i]));
  return corvane::app::Main(args);
}
