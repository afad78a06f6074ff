// The request sequences against a live corvane-server in this process, over loopback.
#include <gtest/gtest.h>

#include "actions/actions.h"
#include "harness.h"

namespace corvane::actions {
namespace {

using server::testing::LiveServer;
using server::testing::TestContext;

// Each call builds a fresh Store from a default Config, so every attached device and every test
// keeps its own saved settings.
std::shared_ptr<store::Store> emptyStore() { return std::make_shared<store::Store>(store::Config{}); }

// Attaches a new device under the given name, each with its own empty store, and unwraps the
// result. A failure throws with the error's text, so the test stops at the attach step instead of
// going on with an empty value.
Attached mustAttach(LiveServer& server, const std::string& name) {
  auto a = Attach(TestContext(), emptyStore(), server.URL(), name);
  if (!a) throw std::runtime_error("attach: " + a.error().Text());
  return std::move(*a);
}

// Turns FindNetwork's fallible result into a plain pointer: a found view gives its address inside
// views, a missing one gives nullptr. Tests can then check absence with EXPECT_EQ. The pointer is
// only good while views stays alive and unchanged.
const model::NetworkView* viewOf(const std::vector<model::NetworkView>& views, const std::string& id) {
  auto v = FindNetwork(views, id);
  return v ? *v : nullptr;
}

// Three stores are checked here: one attached under a name, one under an empty name, and one
// pointed at a port where nothing answers. Only the accepted attaches may write Server and
// DeviceName.
TEST(ActionJobs, AttachSavesTheServerAndNameOnlyOnceAccepted) {
  LiveServer server;
  auto store = emptyStore();
  auto a = Attach(TestContext(), store, server.URL(), "Ноутбук");
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_FALSE(a->User.ID.empty());
  EXPECT_FALSE(a->DeviceID.empty());
  // A device that has just attached belongs to no network, so its list of views starts empty.
  EXPECT_TRUE(a->Views.empty());
  auto c = store->Snapshot();
  EXPECT_EQ(c.Server, server.URL());
  EXPECT_EQ(c.DeviceName, "Ноутбук");

  // An empty name falls back to the computer's own.
  auto other = emptyStore();
  ASSERT_TRUE(Attach(TestContext(), other, server.URL(), ""));
  EXPECT_EQ(other->Snapshot().DeviceName, store::DefaultDeviceName());

  // A server that does not answer saves nothing.
  auto refused = emptyStore();
  // Nothing answers on loopback port 1, and the five-second timeout bounds the wait. The refused
  // store must keep an empty Server.
  auto down = Attach(Context::Background().WithTimeout(std::chrono::seconds(5)), refused, "http://127.0.0.1:1", "Х");
  EXPECT_FALSE(down);
  EXPECT_EQ(refused->Snapshot().Server, "");
}

TEST(ActionJobs, CreateJoinByPasswordInviteAndLeave) {
  LiveServer server;
  auto owner = mustAttach(server, "Владелец");
  auto guest = mustAttach(server, "Гость");
  const std::string pw = "correct horse battery";

  // The same password is passed twice, as the password and its repeat, and false makes the network
  // open. The dereference relies on CheckCreate accepting these values. An empty Outcome means no
  // extra message for the user.
  auto created = Create(TestContext(), *owner.API, *CheckCreate("Офис", pw, pw, false));
  ASSERT_TRUE(created) << created.error().Text();
  EXPECT_EQ(created->Network.Name, "Офис");
  EXPECT_EQ(created->Outcome, "");
  ASSERT_NE(viewOf(created->Views, created->Network.ID), nullptr);
  EXPECT_TRUE(Owns(created->Network, owner.User.ID));

  // A wrong password must come back as HTTP status 403 from the server. The empty third argument
  // to CheckJoin is the invite code, which is unused here.
  auto wrong = Join(TestContext(), *guest.API, *CheckJoin("Офис", "wrong password!", ""));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Status(), 403);

  // Joining by the same name with the right password lands in the network just created, already
  // approved without any step from the owner.
  auto joined = Join(TestContext(), *guest.API, *CheckJoin("Офис", pw, ""));
  ASSERT_TRUE(joined) << joined.error().Text();
  EXPECT_EQ(joined->Network.ID, created->Network.ID);
  EXPECT_EQ(joined->Network.Status, "approved");
  EXPECT_EQ(joined->Outcome, "");

  // Whether the guest really left is read back through a fresh Networks call on the guest's own
  // connection.
  ASSERT_TRUE(Leave(TestContext(), *guest.API, created->Network.ID));
  auto after = Networks(TestContext(), *guest.API);
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_EQ(viewOf(*after, created->Network.ID), nullptr);
}

// The network is created with an empty password and the invite-only flag set. One device joins
// with a code from Invite, and another asks by name and must wait for the owner.
TEST(ActionJobs, InviteOnlyNetworkByCodeAndByRequest) {
  LiveServer server;
  auto owner = mustAttach(server, "Владелец");
  auto coded = mustAttach(server, "По коду");
  auto asking = mustAttach(server, "Просящий");

  auto created = Create(TestContext(), *owner.API, *CheckCreate("Закрытая сеть", "", "", true));
  ASSERT_TRUE(created) << created.error().Text();
  const std::string id = created->Network.ID;

  auto code = Invite(TestContext(), *owner.API, id);
  ASSERT_TRUE(code) << code.error().Text();
  // An empty name and password with only the code are enough to join, and the join is approved at
  // once with an empty Outcome.
  auto byCode = Join(TestContext(), *coded.API, *CheckJoin("", "", *code));
  ASSERT_TRUE(byCode) << byCode.error().Text();
  EXPECT_EQ(byCode->Network.ID, id);
  EXPECT_EQ(byCode->Outcome, "");

  // Without a code the owner has to approve the request first.
  auto request = Join(TestContext(), *asking.API, *CheckJoin("Закрытая сеть", "", ""));
  ASSERT_TRUE(request) << request.error().Text();
  // Without a code the join succeeds as a pending request. Its Outcome carries kRequestSentText,
  // so the caller shows that message rather than an error.
  EXPECT_EQ(request->Network.Status, "pending");
  EXPECT_EQ(request->Outcome, kRequestSentText);

  auto views = Networks(TestContext(), *owner.API);
  ASSERT_TRUE(views);
  const auto* view = viewOf(*views, id);
  ASSERT_NE(view, nullptr);
  // The member is looked up by its device name in the owner's view. That lookup can fail too,
  // which is why the member is reached as **peer below.
  auto peer = FindMember(*view, "Просящий");
  ASSERT_TRUE(peer) << peer.error().Text();
  // The local check must allow approval for the owner's user and device IDs before the server call
  // is made.
  ASSERT_TRUE(CheckMemberCommand(MemberCommand::Approve, *view, **peer, owner.User.ID, owner.DeviceID));
  ASSERT_TRUE(Approve(TestContext(), *owner.API, id, (*peer)->ID));

  auto mine = Networks(TestContext(), *asking.API);
  ASSERT_TRUE(mine);
  ASSERT_NE(viewOf(*mine, id), nullptr);
  EXPECT_EQ(viewOf(*mine, id)->Network.Status, "approved");

  // Someone who does not own the network is refused by the server too.
  auto notOwner = Remove(TestContext(), *asking.API, id, coded.DeviceID);
  // The non-owner goes straight to the server without CheckMemberCommand, and the server itself
  // must answer 403.
  ASSERT_FALSE(notOwner);
  EXPECT_EQ(notOwner.error().Status(), 403);
}

// Two devices join an open network. The owner then blocks one, removes the other, and finally
// deletes the network, checking the effect after each step.
TEST(ActionJobs, BlockRemoveAndDelete) {
  LiveServer server;
  auto owner = mustAttach(server, "Владелец");
  auto a = mustAttach(server, "Первый");
  auto b = mustAttach(server, "Второй");
  const std::string pw = "correct horse battery";
  auto created = Create(TestContext(), *owner.API, *CheckCreate("Офис", pw, pw, false));
  ASSERT_TRUE(created) << created.error().Text();
  const std::string id = created->Network.ID;
  ASSERT_TRUE(Join(TestContext(), *a.API, *CheckJoin("Офис", pw, "")));
  ASSERT_TRUE(Join(TestContext(), *b.API, *CheckJoin("Офис", pw, "")));

  // After the block, device a cannot rejoin even with the correct password; the server refuses
  // with 403.
  ASSERT_TRUE(Block(TestContext(), *owner.API, id, a.DeviceID));
  auto again = Join(TestContext(), *a.API, *CheckJoin("Офис", pw, ""));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Status(), 403);

  ASSERT_TRUE(Remove(TestContext(), *owner.API, id, b.DeviceID));
  auto bViews = Networks(TestContext(), *b.API);
  ASSERT_TRUE(bViews);
  EXPECT_EQ(viewOf(*bViews, id), nullptr);

  ASSERT_TRUE(Delete(TestContext(), *owner.API, id));
  auto ownerViews = Networks(TestContext(), *owner.API);
  ASSERT_TRUE(ownerViews);
  EXPECT_EQ(viewOf(*ownerViews, id), nullptr);
}

}  // namespace
}  // namespace corvane::actions
