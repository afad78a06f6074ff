/*
 * Builds the corvanectl command line, parses it into one Request, loads the shared store, runs the
 * request with terminal input and prints the result. Parsing comes before the store is touched,
 * and the store loads before any command runs. Each stage maps its failure to an exit code, so a
 * script can tell a usage error (2) from a refused or failed command (1).
 */
#include <CLI/CLI.hpp>

#include <iostream>

#include "ctl/ctl.h"

namespace corvane::ctl {
namespace {

void print(std::ostream& to, const std::string& text) { to << text << std::flush; }

// With --json the error goes out as one compact object on standard error, such as {"error":"..."};
// invalid UTF-8 in the text is replaced rather than making the dump throw.
void failure(bool json, const std::string& text) {
  print(std::cerr, json ? nlohmann::json{{"error", text}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n"
                        : text + "\n");
}

}  // namespace

int Main(int argc, char** argv) {
  Request rq;
  CLI::App app{"corvanectl: сети Corvane из консоли. Тот же профиль, что у corvane."};
  // Options the subcommand does not know pass up to the top level, so --json and --allow-http also
  // work after the command name, as in "list --json".
  app.fallthrough();
  // Exactly one command per run, which is why the first parsed subcommand names the request below.
  app.require_subcommand(1, 1);
  app.add_flag("--json", rq.json, "Вывод в JSON");
  app.add_flag("--allow-http", rq.allowHTTP, "Разрешить сервер по http (не только на этом компьютере)");

  auto* server = app.add_subcommand("server", "Показать сервер или подключиться к нему и сохранить");
  server->add_option("ADDRESS", rq.address, "Адрес сервера");
  server->add_option("--name", rq.name, "Имя компьютера");

  app.add_subcommand("list", "Сети, их участники, роли и состояния");

  auto* create = app.add_subcommand("create", "Создать сеть");
  create->add_option("NAME", rq.network, "Имя сети")->required();
  create->add_flag("--invite-only", rq.inviteOnly, "Доступ только по приглашению");
  create->add_flag("--password-stdin", rq.passwordStdin, "Пароль и подтверждение из стандартного ввода");

  auto* join = app.add_subcommand("join", "Присоединиться к сети по имени и паролю или по коду");
  join->add_option("NAME", rq.network, "Имя сети");
  join->add_option("--code", rq.code, "Код приглашения");
  join->add_flag("--password-stdin", rq.passwordStdin, "Пароль из стандартного ввода");

  app.add_subcommand("invite", "Создать код приглашения")->add_option("NETWORK", rq.network, "Сеть: имя или ID")->required();
  // leave and delete take the same arguments and the --yes flag; only their descriptions differ.
  for (const char* name : {"leave", "delete"}) {
    auto* c = app.add_subcommand(name, std::string(name) == "leave" ? "Покинуть сеть" : "Удалить сеть для всех участников");
    c->add_option("NETWORK", rq.network, "Сеть: имя или ID")->required();
    c->add_flag("--yes,-y", rq.yes, "Не спрашивать подтверждения");
  }
  for (const char* name : {"approve", "block", "remove"}) {
    std::string what = std::string(name) == "approve" ? "Принять участника"
                       : std::string(name) == "block" ? "Заблокировать участника"
                                                      : "Удалить участника";
    auto* c = app.add_subcommand(name, what);
    c->add_option("NETWORK", rq.network, "Сеть: имя или ID")->required();
    c->add_option("MEMBER", rq.member, "Участник: имя или ID устройства")->required();
  }
  app.add_subcommand("status", "Маршруты и задержки запущенной сети (root)")
      ->add_option("NETWORK", rq.network, "Сеть: имя или ID; можно опустить, если запущена одна");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    // Help is not an error: app.exit prints it and returns its own code.
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    (void)app.exit(e);
    // Any other parse error prints its message through app.exit, but the exit code is always
    // kExitUsage.
    return kExitUsage;
  }
  rq.command = app.get_subcommands().front()->get_name();

  auto store = store::LoadStore();
  if (!store) {
    failure(rq.json, store.error().Text());
    return kExitFailed;
  }
  // The flag is saved into the config before Run, so the command's server checks see it; the
  // result of the update is ignored.
  if (rq.allowHTTP) (void)(*store)->Update([](store::Config& c) { c.AllowHTTP = true; });

  auto out = Run(rq, *store, TerminalInput(rq.passwordStdin));
  if (!out) {
    failure(rq.json, out.error().Text());
    return kExitFailed;
  }
  // JSON is indented by two spaces and ends with a newline; text is printed exactly as the command
  // produced it, with no newline added.
  print(std::cout, rq.json ? out->json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n" : out->text);
  return kExitDone;
}

}  // namespace corvane::ctl

int main(int argc, char** argv) { return corvane::ctl::Main(argc, argv); }
