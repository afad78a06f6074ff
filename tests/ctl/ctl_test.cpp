// corvanectl's commands against a live corvane-server in this process, and the program's
// exit codes and streams.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <deque>

#include "ctl/ctl.h"
#include "harness.h"

namespace corvane::ctl {
namespace {

using server::testing::LiveServer;
using server::testing::TempDir;

// Scripted answers instead of a terminal.
struct Script {
  // Answers handed out in order, one per password prompt; an empty queue makes the prompt fail.
  std::deque<std::string> secrets;
  // The answer given to every yes/no question.
  bool yes = true;
  // Every prompt and question shown, in order, so tests can count prompts or read the last one.
  std::vector<std::string> asked;
  // Builds the pair of callbacks; both capture this, so the Script must outlive every Run that
  // uses them.
  Input input() {
    return {[this](const std::string& prompt) -> Result<std::string> {
              asked.push_back(prompt);
              if (secrets.empty()) return Fail("no more secrets");
              auto s = secrets.front();
              secrets.pop_front();
              return s;
            },
            [this](const std::string& q) -> Result<bool> {
              asked.push_back(q);
              return yes;
            }};
  }
};

// One computer: its own store with a default Config, so each Computer is a separate device to the
// server.
struct Computer {
  std::shared_ptr<store::Store> store = std::make_shared<store::Store>(store::Config{});
  Script script;
  // Each run gets this computer's store and fresh callbacks from its script.
  Result<Output> run(Request rq) { return Run(rq, store, script.input()); }
};

// An empty network or member is passed on as empty.
Request cmd(std::string command, std::string network = "", std::string member = "") {
  Request rq;
  rq.command = std::move(command);
  rq.network = std::move(network);
  rq.member = std::move(member);
  return rq;
}

// The server command with an address and a name attaches; without them it shows the current
// attachment.
Request attach(const std::string& url, const std::string& name) {
  Request rq = cmd("server");
  rq.address = url;
  rq.name = name;
  return rq;
}

TEST(Corvanectl, ManagesANetworkLikeTheWindow) {
  LiveServer server;
  Computer owner, guest;

  // Before attaching, list fails with a hint that names the server command.
  auto none = owner.run(cmd("list"));
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().Text().find("corvanectl server"), std::string::npos);

  // A '|' in the device name is refused.
  auto bad = owner.run(attach(server.URL(), "a|b"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "Укажите имя до 64 байт");

  ASSERT_TRUE(owner.run(attach(server.URL(), "Владелец")));
  ASSERT_TRUE(guest.run(attach(server.URL(), "Гость")));
  EXPECT_EQ(owner.store->Snapshot().Server, server.URL());
  auto shown = owner.run(cmd("server"));
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->json["device_name"], "Владелец");

  // Passwords come from the input, twice for a new network; a mismatch is the dialog's refusal.
  owner.script.secrets = {"correct horse battery", "correct horse batterY"};
  // The two secrets differ in their last letter, so the confirmation does not match.
  auto mismatch = owner.run(cmd("create", "Офис"));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().Text(), "Введите пароль от 12 символов и одинаковое подтверждение");
  auto shortName = owner.run(cmd("create", "X"));
  ASSERT_FALSE(shortName);
  EXPECT_EQ(shortName.error().Text(), "Имя сети: 2–80 байт");
  // Both secrets went to the mismatched create; the one-letter name is refused before any prompt,
  // so the count stays at two.
  EXPECT_EQ(owner.script.asked.size(), 2u) << "a bad name must not ask for a password";

  owner.script.secrets = {"correct horse battery", "correct horse battery"};
  auto created = owner.run(cmd("create", "Офис"));
  ASSERT_TRUE(created) << created.error().Text();
  // The id is kept to show that the remove command below takes a network id as well as a name.
  const std::string id = created->json["network"]["id"];

  guest.script.secrets = {"correct horse battery"};
  auto joined = guest.run(cmd("join", "Офис"));
  ASSERT_TRUE(joined) << joined.error().Text();
  // Password mode lets the guest straight in.
  EXPECT_EQ(joined->json["network"]["status"], "approved");

  auto list = owner.run(cmd("list"));
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->json.size(), 1u);
  EXPECT_EQ(list->json[0]["network"]["role"], "owner");
  // Two peers: the owner and the guest.
  ASSERT_EQ(list->json[0]["peers"].size(), 2u);
  EXPECT_NE(list->text.find("Гость"), std::string::npos);

  // Member commands name the member; the guest cannot manage, the owner cannot remove itself.
  auto notOwner = guest.run(cmd("block", "Офис", "Владелец"));
  ASSERT_FALSE(notOwner);
  EXPECT_EQ(notOwner.error().Text(), "Участниками управляет только владелец сети");
  // The owner cannot remove itself.
  EXPECT_FALSE(owner.run(cmd("remove", id, "Владелец")));
  auto removed = owner.run(cmd("remove", id, "Гость"));
  ASSERT_TRUE(removed) << removed.error().Text();
  EXPECT_EQ(removed->text, "Изменение участника: готово\n");

  // Invitation code, then a join with it alone.
  auto code = owner.run(cmd("invite", "Офис"));
  ASSERT_TRUE(code) << code.error().Text();
  Request byCode = cmd("join");
  // A join by the code alone, with no name or password.
  byCode.code = code->json["code"];
  auto rejoined = guest.run(byCode);
  ASSERT_TRUE(rejoined) << rejoined.error().Text();
  EXPECT_EQ(rejoined->json["network"]["id"], id);

  // Leave and delete ask first; a "no" changes nothing.
  guest.script.yes = false;
  // With yes false the leave question is asked, and the command fails without leaving.
  auto kept = guest.run(cmd("leave", "Офис"));
  ASSERT_FALSE(kept);
  EXPECT_EQ(guest.script.asked.back(), "Покинуть сеть «Офис»?");
  guest.script.yes = true;
  ASSERT_TRUE(guest.run(cmd("leave", "Офис")));
  auto deleted = owner.run(cmd("delete", "Офис"));
  ASSERT_TRUE(deleted) << deleted.error().Text();
  EXPECT_EQ(owner.script.asked.back(), "Удалить сеть «Офис» для всех участников?");
  // After deletion the network is no longer found by its name.
  auto gone = owner.run(cmd("invite", "Офис"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Text(), "Сеть «Офис» не найдена");
}

TEST(Corvanectl, InviteOnlyRequestIsApprovedByTheOwner) {
  LiveServer server;
  Computer owner, asking;
  ASSERT_TRUE(owner.run(attach(server.URL(), "Владелец")));
  ASSERT_TRUE(asking.run(attach(server.URL(), "Просящий")));
  Request create = cmd("create", "Закрытая");
  create.inviteOnly = true;
  ASSERT_TRUE(owner.run(create));
  // No prompt at all: invite-only creation asks for no password.
  EXPECT_TRUE(owner.script.asked.empty()) << "invite-only networks need no password";

  // An empty answer is queued for the join's password prompt.
  asking.script.secrets = {""};
  auto request = asking.run(cmd("join", "Закрытая"));
  ASSERT_TRUE(request) << request.error().Text();
  EXPECT_EQ(request->json["outcome"], "Заявка отправлена владельцу сети");
  EXPECT_NE(request->text.find("Заявка отправлена владельцу сети"), std::string::npos);

  auto approved = owner.run(cmd("approve", "Закрытая", "Просящий"));
  ASSERT_TRUE(approved) << approved.error().Text();
  // A second approve fails because the request is no longer pending.
  EXPECT_FALSE(owner.run(cmd("approve", "Закрытая", "Просящий"))) << "no longer pending";
  auto mine = asking.run(cmd("list"));
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->json[0]["network"]["status"], "approved");
  // Once approved, the asking computer is an ordinary member.
  EXPECT_EQ(mine->json[0]["network"]["role"], "member");
}

// Exit code, -1 when the program did not exit normally, and the captured stdout and stderr.
struct Ran {
  int code;
  std::string out, err;
};

// The program itself, with its own empty profile folder.
Ran program(const std::string& args, const std::string& input = "") {
  // static: one profile folder for the whole test, so a server attached in one case is still
  // attached in later ones.
  static TempDir home;
  // stderr goes to a file of its own, since popen reads only stdout.
  TempDir errDir;
  auto errFile = errDir.path() / "stderr";
  // setsid: no controlling terminal, as in CI, so nothing can prompt on the developer's.
  std::string cmdline = "setsid -w env XDG_CONFIG_HOME='" + home.path().string() + "' " + CORVANECTL + " " + args + " 2>'" +
                        errFile.string() + "'";
  // Input is piped in, followed by a newline, through printf.
  if (!input.empty()) cmdline = "printf '%s\\n' '" + input + "' | " + cmdline;
  Ran r{};
  FILE* p = popen(cmdline.c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  // pclose returns the wait status; WEXITSTATUS is read only when the program exited normally.
  int st = pclose(p);
  r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  // A missing stderr file leaves err empty instead of failing.
  FILE* e = fopen(errFile.c_str(), "r");
  while (e && (n = fread(buf, 1, sizeof buf, e)) > 0) r.err.append(buf, n);
  if (e) fclose(e);
  return r;
}

TEST(Corvanectl, ExitCodesAndStreams) {
  LiveServer server;
  struct Case {
    std::string args, input;
    int code;
    std::string out, err;  // substrings
  };
  // Cases run in order and share one profile: list fails before the server case attaches, and
  // later cases rely on that attachment. An empty expected string matches any output, since
  // find("") is 0. Code 2 marks usage errors, 1 failed commands.
  const Case cases[] = {
      {"", "", 2, "", "subcommand"},
      {"frobnicate", "", 2, "", ""},
      {"create", "", 2, "", "NAME"},
      {"--help", "", 0, "corvanectl", ""},
      {"list", "", 1, "", "corvanectl server"},
      {"--json list", "", 1, "", "{\"error\":"},
      {"server '" + server.URL() + "' --name Консоль", "", 0, "Подключение к серверу: готово", ""},
      {"--json server", "", 0, "\"device_name\": \"Консоль\"", ""},
      {"create X --password-stdin", "correct horse battery", 1, "", "Имя сети: 2–80 байт"},
      {"create Консоль --password-stdin", "short", 1, "", "Введите пароль от 12 символов"},
      {"--json create Консоль --password-stdin", "correct horse battery", 0, "\"status\": \"approved\"", ""},
      {"join", "", 1, "", "Введите имя сети или код приглашения"},
      {"delete Консоль", "", 1, "", "--yes"},  // no terminal to ask on
      {"delete Консоль --yes", "", 0, "Изменение сети: готово", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto r = program(c.args, c.input);
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace corvane::ctl
