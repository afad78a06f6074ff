/*
 * Table-driven tests of the input checks and texts in actions. The server settings tests cover
 * name byte limits, forbidden characters and address normalisation. The create and join tests
 * cover name and password rules, trimming and invite mode. Further tests cover the fixed message
 * texts, finding networks and members by ID or unique name, and the owner rules for member
 * commands.
 */
#include <gtest/gtest.h>

#include "actions/actions.h"

namespace corvane::actions {
namespace {

// One server-settings case, with the error title and text expected for it.
struct ServerCase {
  std::string address, name;
  std::string title, text;  // empty title: accepted
};

TEST(ActionChecks, ServerSettings) {
  // Exactly 64 one-byte letters, the largest name that is accepted.
  const std::string n64(64, 'n');
  const ServerCase cases[] = {
      {"Example.ORG", "  Офис  ", "", ""},
      {"example.org", n64, "", ""},
      {"example.org", n64 + "n", "Имя компьютера", "Укажите имя до 64 байт"},
      {"example.org", std::string(32, 'n') + "ж", "", ""},  // 34 bytes
      {"example.org", std::string(63, 'n') + "ж", "Имя компьютера", "Укажите имя до 64 байт"},
      {"example.org", "", "Имя компьютера", "Укажите имя до 64 байт"},
      {"example.org", "   ", "Имя компьютера", "Укажите имя до 64 байт"},
      {"example.org", "a|b", "Имя компьютера", "Укажите имя до 64 байт"},
      {"example.org", "a\rb", "Имя компьютера", "Укажите имя до 64 байт"},
      {"example.org", "a\nb", "Имя компьютера", "Укажите имя до 64 байт"},
      {"example.org", std::string("a\0b", 3), "Имя компьютера", "Укажите имя до 64 байт"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address + " / " + c.name);
    auto r = CheckServer(c.address, c.name);
    if (c.title.empty()) {
      ASSERT_TRUE(r) << r.error().Text;
      EXPECT_EQ(r->Server, "https://example.org");
      // Only the padded name is expected to be trimmed; every other accepted name comes back
      // unchanged.
      EXPECT_EQ(r->DeviceName, c.name == "  Офис  " ? "Офис" : c.name);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Title, c.title);
      EXPECT_EQ(r.error().Text, c.text);
    }
  }
}

// Only the title is fixed here; the text comes from the address normaliser and is only required to
// be non-empty.
TEST(ActionChecks, ServerAddressErrorIsTheNormalisersOwn) {
  auto r = CheckServer("", "Офис");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Title, "Сервер");
  EXPECT_FALSE(r.error().Text.empty());
  // An address with another scheme is rejected under the same title.
  auto bad = CheckServer("ftp://example.org", "Офис");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Title, "Сервер");
}

// One create-network case; invite selects invite mode, in which the password is not checked.
struct CreateCase {
  std::string name, password, confirmation;
  bool invite;
  std::string title;  // empty: accepted
};

TEST(ActionChecks, CreateNetwork) {
  const std::string pw12 = "123456789012";
  // Names must be 2 to 80 bytes, and " ab " passes. Passwords must be 12 to 256 characters and
  // equal their confirmation exactly, so a trailing space fails. Invite mode accepts any password
  // but still checks the name.
  const CreateCase cases[] = {
      {"a", pw12, pw12, false, "Создать сеть"},
      {"ab", pw12, pw12, false, ""},
      {" ab ", pw12, pw12, false, ""},
      {std::string(80, 'x'), pw12, pw12, false, ""},
      {std::string(81, 'x'), pw12, pw12, false, "Создать сеть"},
      {"ж", pw12, pw12, false, ""},  // one Cyrillic letter is two bytes
      {"Сеть", "12345678901", "12345678901", false, "Пароль сети"},
      {"Сеть", pw12, pw12 + " ", false, "Пароль сети"},
      {"Сеть", std::string(256, 'p'), std::string(256, 'p'), false, ""},
      {"Сеть", std::string(257, 'p'), std::string(257, 'p'), false, "Пароль сети"},
      {"Сеть", " " + pw12, " " + pw12, false, ""},  // passwords are never trimmed
      {"Сеть", "", "", true, ""},
      {"Сеть", "short", "other", true, ""},
      {"a", "", "", true, "Создать сеть"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " / " + c.password + " / " + c.confirmation);
    auto r = CheckCreate(c.name, c.password, c.confirmation, c.invite);
    if (c.title.empty()) {
      ASSERT_TRUE(r) << r.error().Text;
      // The password is returned exactly as typed, padding included.
      EXPECT_EQ(r->Password, c.password);
      // The mode string follows the invite flag.
      EXPECT_EQ(r->Mode, c.invite ? "invite" : "password");
      // Accepted names never start or end with a space.
      EXPECT_EQ(r->Name.front() == ' ' || r->Name.back() == ' ', false);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Title, c.title);
    // The expected text follows from which check failed, known from the title.
    EXPECT_EQ(r.error().Text, c.title == "Создать сеть" ? "Имя сети: 2–80 байт"
                                                         : "Введите пароль от 12 символов и одинаковое подтверждение");
  }
}

TEST(ActionChecks, JoinNeedsANameOrACode) {
  // Blank name and blank code fail, whatever the password.
  auto none = CheckJoin("  ", "secret", " ");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Title, "Присоединиться");
  EXPECT_EQ(none.error().Text, "Введите имя сети или код приглашения");

  auto byName = CheckJoin(" Офис ", " pw ", "");
  ASSERT_TRUE(byName);
  // The name is trimmed but the password keeps its spaces.
  EXPECT_EQ(byName->Name, "Офис");
  EXPECT_EQ(byName->Password, " pw ");
  auto byCode = CheckJoin("", "", " CODE ");
  ASSERT_TRUE(byCode);
  // The invitation code is trimmed too.
  EXPECT_EQ(byCode->Code, "CODE");
}

TEST(ActionChecks, Texts) {
  // The fixed wording of progress, completion, confirmation and invitation texts.
  EXPECT_EQ(Progress(kInviteLabel), "Создание приглашения…");
  EXPECT_EQ(Finished(kNetworkJobLabel), "Подключение сети: готово");
  EXPECT_EQ(LeaveQuestion("Офис"), "Покинуть сеть «Офис»?");
  EXPECT_EQ(DeleteQuestion("Офис"), "Удалить сеть «Офис» для всех участников?");
  EXPECT_EQ(InvitationNotice("Офис", "K7"),
            "Сеть: Офис\nКод: K7\n\nКод скопирован. Действует 24 часа, до 10 подключений.");
}

// Four peers: the caller's own approved device, a pending device and two approved devices sharing
// the name "Двойник".
model::NetworkView sampleView() {
  model::NetworkView v;
  v.Network.ID = "net-1";
  v.Network.Name = "Офис";
  v.Network.OwnerID = "user-owner";
  auto peer = [](std::string id, std::string name, std::string status) {
    model::Peer p;
    p.ID = std::move(id);
    p.Name = std::move(name);
    p.Status = std::move(status);
    return p;
  };
  v.Peers = {peer("dev-self", "Ноутбук", "approved"), peer("dev-a", "Сервер", "pending"),
             peer("dev-b", "Двойник", "approved"), peer("dev-c", "Двойник", "approved")};
  return v;
}

// A network is found by ID or by a unique name. A missing name fails, and so does a name shared by
// two networks.
TEST(ActionChecks, FindsNetworksAndMembersByIDOrName) {
  std::vector<model::NetworkView> views{sampleView(), sampleView()};
  views[1].Network.ID = "net-2";
  views[1].Network.Name = "Дом";

  ASSERT_TRUE(FindNetwork(views, "net-2"));
  EXPECT_EQ((*FindNetwork(views, "net-2"))->Network.Name, "Дом");
  EXPECT_EQ((*FindNetwork(views, "Офис"))->Network.ID, "net-1");
  auto missing = FindNetwork(views, "Дача");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "Сеть «Дача» не найдена");
  views[1].Network.Name = "Офис";
  auto twice = FindNetwork(views, "Офис");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Text(), "Несколько сетей с именем «Офис»: укажите ID сети");

  const auto view = sampleView();
  // A member is found by a unique name or by ID; "Двойник" fails because two peers share it.
  EXPECT_EQ((*FindMember(view, "Сервер"))->ID, "dev-a");
  EXPECT_EQ((*FindMember(view, "dev-c"))->ID, "dev-c");
  EXPECT_FALSE(FindMember(view, "Двойник"));
  auto nobody = FindMember(view, "Гость");
  ASSERT_FALSE(nobody);
  // A missing member names both the network and the member in its error.
  EXPECT_EQ(nobody.error().Text(), "В сети «Офис» нет участника «Гость»");
}

// Only the owner's user ID passes, never for the caller's own device. Approve needs a pending
// peer, and an empty user ID fails.
TEST(ActionChecks, MemberCommandsNeedTheOwnerAndAnotherComputer) {
  const auto view = sampleView();
  const auto& self = view.Peers[0];
  const auto& pending = view.Peers[1];
  const auto& approved = view.Peers[2];
  using enum MemberCommand;
  EXPECT_TRUE(CheckMemberCommand(Approve, view, pending, "user-owner", "dev-self"));
  EXPECT_TRUE(CheckMemberCommand(Block, view, approved, "user-owner", "dev-self"));
  EXPECT_TRUE(CheckMemberCommand(Remove, view, pending, "user-owner", "dev-self"));
  EXPECT_FALSE(CheckMemberCommand(Approve, view, approved, "user-owner", "dev-self"));
  EXPECT_FALSE(CheckMemberCommand(Remove, view, self, "user-owner", "dev-self"));
  EXPECT_FALSE(CheckMemberCommand(Block, view, approved, "user-other", "dev-self"));
  EXPECT_FALSE(CheckMemberCommand(Block, view, approved, "", "dev-self"));
}

}  // namespace
}  // namespace corvane::actions
