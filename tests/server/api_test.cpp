// The control-plane API of a live server, driven by the project's own client.
#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <thread>

#include "harness.h"
#include "server/limits.h"

namespace corvane::server::testing {
namespace {

using control::Body;
using nlohmann::json;

const std::string kPassword = "long enough password";

// The APIError status of a failed outcome (0 for success or another error).
template <class R>
int status(const R& r) {
  return r ? 0 : r.error().Status();
}

const model::Peer* findPeer(const std::vector<model::Peer>& peers, const std::string& id) {
  auto it = std::find_if(peers.begin(), peers.end(), [&](const model::Peer& p) { return p.ID == id; });
  return it == peers.end() ? nullptr : &*it;
}

const model::NetworkView* findView(const std::vector<model::NetworkView>& views, const std::string& id) {
  auto it = std::find_if(views.begin(), views.end(), [&](const auto& v) { return v.Network.ID == id; });
  return it == views.end() ? nullptr : &*it;
}

TEST(ServerAccess, DeviceAccessGivesCanonicalIdentityAndKnownKeyGetsItsDeviceBack) {
  LiveServer srv;
  Device a = Connect(srv.URL(), "pc-one");
  Device b = Connect(srv.URL(), "pc-two");
  EXPECT_EQ(MustID(a.id).String(), a.id);
  EXPECT_EQ(MustID(a.userID).String(), a.userID);
  EXPECT_NE(a.id, b.id);
  EXPECT_NE(a.userID, b.userID);

  // Same key (same store) again under another name: the same device, renamed.
  auto again = control::NewDeviceAPI(a.store, srv.URL());
  ASSERT_TRUE(again);
  ASSERT_TRUE((*again)->ConnectDevice(TestContext(), "pc-renamed"));
  EXPECT_EQ((*again)->Profile().DeviceID, a.id);
  EXPECT_EQ((*again)->User().ID, a.userID);
  auto net = control::CreateNetwork(TestContext(), **again, "Renamed LAN", kPassword, "password");
  ASSERT_TRUE(net) << net.error().Text();
  auto members = control::NetworkMembers(TestContext(), **again, net->ID);
  ASSERT_TRUE(members);
  ASSERT_EQ(members->size(), 1u);
  EXPECT_EQ((*members)[0].Name, "pc-renamed");
  EXPECT_EQ((*members)[0].Version, "0.2.0");
}

TEST(ServerAccess, RefreshTokensRotateAndAccessTokensExpire) {
  LiveServer srv;
  Device a = Connect(srv.URL(), "pc");
  auto ctx = TestContext();
  std::string first = a.api->Profile().Refresh;
  ASSERT_FALSE(first.empty());

  auto t1 = control::RefreshTokens(ctx, *a.api, first);
  ASSERT_TRUE(t1) << t1.error().Text();
  EXPECT_EQ(t1->User.ID, a.userID);
  EXPECT_NE(t1->Refresh, first);
  EXPECT_FALSE(t1->Access.empty());
  // A spent refresh token is refused; its successor works once.
  EXPECT_EQ(status(control::RefreshTokens(ctx, *a.api, first)), 401);
  auto t2 = control::RefreshTokens(ctx, *a.api, t1->Refresh);
  ASSERT_TRUE(t2);
  EXPECT_EQ(status(control::RefreshTokens(ctx, *a.api, t1->Refresh)), 401);

  // Access tokens live 15 minutes on the server's clock.
  std::string path = "/networks/state?device_id=" + a.id;
  EXPECT_TRUE(a.api->raw(ctx, "GET", path, t2->Access, std::nullopt, nullptr));
  srv.Advance(std::chrono::minutes(16));
  auto stale = a.api->raw(ctx, "GET", path, t2->Access, std::nullopt, nullptr);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().Status(), 401);
  EXPECT_EQ(stale.error().Text(), "Токен доступа недействителен или истёк");
  // The client's own renewal (refresh, or a new device access) gets it going again.
  EXPECT_TRUE(control::NetworkState(ctx, *a.api)) << "renewal after 401";
}

TEST(ServerAccess, TheNewestRefreshTokensSurviveABurst) {
  LiveServer srv;
  srv.Freeze();  // every token of the burst expires in the same second
  Device a = Connect(srv.URL(), "pc");
  std::vector<std::string> refresh{a.api->Profile().Refresh};
  for (int i = 0; i < server::kRefreshPerDevice + 3; i++) {
    auto again = control::NewDeviceAPI(a.store, srv.URL());
    ASSERT_TRUE(again);
    ASSERT_TRUE((*again)->ConnectDevice(TestContext(), "pc"));
    refresh.push_back((*again)->Profile().Refresh);
  }
  // Newest first: the last kRefreshPerDevice work, the older ones are gone.
  for (size_t i = 0; i < refresh.size(); i++) {
    size_t age = refresh.size() - 1 - i;
    auto r = control::RefreshTokens(TestContext(), *a.api, refresh[refresh.size() - 1 - age]);
    if (age < static_cast<size_t>(server::kRefreshPerDevice)) {
      EXPECT_TRUE(r) << "refresh token " << age << " issues back was pruned";
    } else {
      EXPECT_EQ(status(r), 401) << "refresh token " << age << " issues back still works";
    }
  }
}

TEST(ServerAccess, RefusesBadDeviceAccess) {
  LiveServer srv;
  auto store = std::make_shared<store::Store>(store::Config{});
  auto api = control::NewDeviceAPI(store, srv.URL());
  ASSERT_TRUE(api);
  auto ctx = TestContext();
  auto key = crypto::Ed25519Generate();
  auto other = crypto::Ed25519Generate();
  ASSERT_TRUE(key && other);
  std::string pub = Base64Encode(crypto::Ed25519PublicOf(*key));
  std::string otherPub = Base64Encode(crypto::Ed25519PublicOf(*other));
  auto sign = [&](const crypto::Ed25519Private& k, const std::string& challenge, const std::string& pk,
                  const std::string& name, const std::string& version = "0.2.0") {
    std::string msg = "Corvane device access|" + challenge + "|" + pk + "|" + name + "|" + version;
    return Base64Encode(*crypto::Ed25519Sign(k, AsBytes(msg)));
  };
  // Signed correctly, refused for what the name or version would show to other members.
  auto shown = [&](const std::string& name, const std::string& version) {
    return [&, name, version](const std::string& c) {
      return control::DeviceAccessBody{name, pub, c, sign(*key, c, pub, name, version), version};
    };
  };

  EXPECT_EQ(status(control::DeviceChallenge(ctx, **api, "not a key")), 400);

  struct Case {
    const char* what;
    std::function<control::DeviceAccessBody(const std::string& challenge)> body;
    int want;
  } cases[] = {
      {"signed by another key", [&](const std::string& c) {
         return control::DeviceAccessBody{"pc", pub, c, sign(*other, c, pub, "pc"), "0.2.0"};
       }, 401},
      {"signature over another name", [&](const std::string& c) {
         return control::DeviceAccessBody{"pc", pub, c, sign(*key, c, pub, "other"), "0.2.0"};
       }, 401},
      {"challenge issued to another key", [&](const std::string&) {
         std::string c = *control::DeviceChallenge(ctx, **api, otherPub);
         return control::DeviceAccessBody{"pc", pub, c, sign(*key, c, pub, "pc"), "0.2.0"};
       }, 401},
      {"unknown challenge", [&](const std::string&) {
         std::string c(43, 'A');
         return control::DeviceAccessBody{"pc", pub, c, sign(*key, c, pub, "pc"), "0.2.0"};
       }, 401},
      {"name with a bar", [&](const std::string& c) {
         return control::DeviceAccessBody{"p|c", pub, c, sign(*key, c, pub, "p|c"), "0.2.0"};
       }, 400},
      {"name of 65 bytes", [&](const std::string& c) {
         std::string n(65, 'n');
         return control::DeviceAccessBody{n, pub, c, sign(*key, c, pub, n), "0.2.0"};
       }, 400},
      {"name with a direction override", shown("pc\u202egpj.exe", "0.2.0"), 400},
      {"name of no-break spaces", shown("\u00a0\u00a0", "0.2.0"), 400},
      {"name with a C1 control", shown("pc\u0085", "0.2.0"), 400},
      {"version with CR LF", shown("pc", "0.2.0\r\nX-Admin: 1"), 400},
      {"version with NUL", shown("pc", std::string("0.2.0\0", 6)), 400},
      {"version with an isolate", shown("pc", "0.2.0\u2066"), 400},
  };
  for (const auto& tc : cases) {
    auto challenge = control::DeviceChallenge(ctx, **api, pub);
    ASSERT_TRUE(challenge);
    EXPECT_EQ(challenge->size(), 43u);
    auto r = control::DeviceAccessRequest(ctx, **api, tc.body(*challenge));
    EXPECT_EQ(status(r), tc.want) << tc.what;
  }

  // A challenge answers one attempt only, even a successful one.
  auto challenge = control::DeviceChallenge(ctx, **api, pub);
  ASSERT_TRUE(challenge);
  control::DeviceAccessBody good{"pc", pub, *challenge, sign(*key, *challenge, pub, "pc"), "0.2.0"};
  auto ok = control::DeviceAccessRequest(ctx, **api, good);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->Device.PublicKey, pub);
  EXPECT_EQ(ok->Device.UserID, ok->User.ID);
  EXPECT_EQ(status(control::DeviceAccessRequest(ctx, **api, good)), 401);

  // Challenges are short-lived.
  challenge = control::DeviceChallenge(ctx, **api, pub);
  srv.Advance(std::chrono::minutes(3));
  good = {"pc", pub, *challenge, sign(*key, *challenge, pub, "pc"), "0.2.0"};
  EXPECT_EQ(status(control::DeviceAccessRequest(ctx, **api, good)), 401);
}

TEST(ServerNetworks, CreateAndJoinByPassword) {
  LiveServer srv;
  auto ctx = TestContext();
  Device owner = Connect(srv.URL(), "owner");
  Device member = Connect(srv.URL(), "member");

  EXPECT_EQ(status(control::CreateNetwork(ctx, *owner.api, "Office", "short", "password")), 400);
  EXPECT_EQ(status(control::CreateNetwork(ctx, *owner.api, "Office", kPassword, "open")), 400);
  EXPECT_EQ(status(control::CreateNetwork(ctx, *owner.api, "x", kPassword, "password")), 400);
  auto net = control::CreateNetwork(ctx, *owner.api, "Office", kPassword, "password");
  ASSERT_TRUE(net) << net.error().Text();
  EXPECT_EQ(net->Status, "approved");
  EXPECT_EQ(net->OwnerID, owner.userID);
  EXPECT_EQ(net->Mode, "password");
  EXPECT_EQ(net->MaxMembers, 32);
  EXPECT_EQ(net->Subnet, "10.77.0.0/24");
  EXPECT_EQ(net->IP, "10.77.0.1");
  EXPECT_EQ(status(control::CreateNetwork(ctx, *member.api, "office", kPassword, "password")), 409);

  auto wrong = control::JoinNetwork(ctx, *member.api, "Office", "wrong password!!", "");
  EXPECT_EQ(status(wrong), 403);
  EXPECT_EQ(wrong.error().Text(), "Неверный пароль сети");
  EXPECT_EQ(status(control::JoinNetwork(ctx, *member.api, "Office", "", "")), 403);
  EXPECT_EQ(status(control::JoinNetwork(ctx, *member.api, "Nowhere", kPassword, "")), 404);
  // By name as typed (trimmed by the client) or by ID.
  auto joined = control::JoinNetwork(ctx, *member.api, "  Office ", kPassword, "");
  ASSERT_TRUE(joined) << joined.error().Text();
  EXPECT_EQ(joined->ID, net->ID);
  EXPECT_EQ(joined->Status, "approved");
  EXPECT_EQ(joined->IP, "10.77.0.2");
  EXPECT_EQ(joined->Members, 2);
  auto again = control::JoinNetwork(ctx, *member.api, net->ID, kPassword, "");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->IP, "10.77.0.2");

  // A second network gets the next /24 of the pool.
  auto second = control::CreateNetwork(ctx, *member.api, "Home", kPassword, "password");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Subnet, "10.77.1.0/24");
  EXPECT_EQ(second->OwnerID, member.userID);

  auto views = control::NetworkState(ctx, *member.api);
  ASSERT_TRUE(views);
  ASSERT_EQ(views->size(), 2u);
  EXPECT_EQ((*views)[0].Network.ID, net->ID);  // in the order joined
  EXPECT_EQ((*views)[0].Peers.size(), 2u);
  EXPECT_EQ((*views)[1].Network.ID, second->ID);

  // max_members is kept: a network of two is full.
  json body{{"name", "Pair"}, {"password", kPassword}, {"mode", "password"}, {"max_members", 2},
            {"device_id", owner.id}};
  model::Network pair;
  ASSERT_TRUE(owner.api->Call(ctx, "POST", "/networks", body, control::Into(pair)));
  ASSERT_TRUE(control::JoinNetwork(ctx, *member.api, "Pair", kPassword, ""));
  Device third = Connect(srv.URL(), "third");
  EXPECT_EQ(status(control::JoinNetwork(ctx, *third.api, "Pair", kPassword, "")), 409);
}

TEST(ServerNetworks, InvitationsAndPendingMembers) {
  LiveServer srv;
  auto ctx = TestContext();
  Device owner = Connect(srv.URL(), "owner");
  Device guest = Connect(srv.URL(), "guest");
  Device asker = Connect(srv.URL(), "asker");
  Device late = Connect(srv.URL(), "late");
  auto net = control::CreateNetwork(ctx, *owner.api, "Club", "", "invite");
  ASSERT_TRUE(net) << net.error().Text();

  EXPECT_EQ(status(control::CreateInvite(ctx, *guest.api, net->ID)), 403);
  auto code = control::CreateInvite(ctx, *owner.api, net->ID);
  ASSERT_TRUE(code);
  auto found = control::LookupInvite(ctx, *guest.api, *code);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, net->ID);
  EXPECT_EQ(status(control::LookupInvite(ctx, *guest.api, "no-such-code")), 404);
  auto joined = control::JoinNetwork(ctx, *guest.api, *found, "", *code);
  ASSERT_TRUE(joined) << joined.error().Text();
  EXPECT_EQ(joined->Status, "approved");

  // A one-use invitation is spent by its first join.
  std::string single;
  ASSERT_TRUE(owner.api->Call(ctx, "POST", "/invite", json{{"network_id", net->ID}, {"uses", 1}, {"hours", 1}},
                              control::Member("token", single)));
  ASSERT_TRUE(control::JoinNetwork(ctx, *late.api, net->ID, "", single));
  EXPECT_EQ(status(control::LookupInvite(ctx, *asker.api, single)), 404);
  EXPECT_EQ(status(control::JoinNetwork(ctx, *asker.api, net->ID, "", single)), 403);
  // Invitations expire with their hours.
  srv.Advance(std::chrono::hours(25));
  EXPECT_EQ(status(control::LookupInvite(ctx, *asker.api, *code)), 404);

  // Named without a code: pending until the owner approves.
  auto pending = control::JoinNetwork(ctx, *asker.api, "Club", "", "");
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->Status, "pending");
  auto views = control::NetworkState(ctx, *asker.api);
  ASSERT_TRUE(views);
  ASSERT_EQ(views->size(), 1u);
  EXPECT_EQ((*views)[0].Network.Status, "pending");
  EXPECT_TRUE((*views)[0].Peers.empty());
  EXPECT_EQ(status(control::NetworkMembers(ctx, *asker.api, net->ID)), 403);
  EXPECT_EQ(status(StartSession(asker, net->ID)), 403);
  auto members = control::NetworkMembers(ctx, *owner.api, net->ID);
  ASSERT_TRUE(members);
  const model::Peer* p = findPeer(*members, asker.id);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Status, "pending");

  EXPECT_EQ(status(control::ApproveMember(ctx, *guest.api, net->ID, asker.id)), 403);
  ASSERT_TRUE(control::ApproveMember(ctx, *owner.api, net->ID, asker.id));
  views = control::NetworkState(ctx, *asker.api);
  ASSERT_TRUE(views);
  EXPECT_EQ((*views)[0].Network.Status, "approved");
  EXPECT_EQ((*views)[0].Peers.size(), 4u);
  EXPECT_TRUE(StartSession(asker, net->ID));
}

TEST(ServerNetworks, NamesAreTrimmedOfUnicodeSpaceAndRefuseDirectionOverrides) {
  LiveServer srv;
  auto ctx = TestContext();
  Device owner = Connect(srv.URL(), "owner");
  struct {
    std::string name;
    std::string stored;  // empty: refused with 400
  } cases[] = {
      {"Office\u00a0", "Office"},
      {"\u3000Home LAN\u2003", "Home LAN"},
      {"gnp.\u202eexe", ""},
      {"\u2067Lab\u2069", ""},
      {"La\u0085b", ""},
      {"\u00a0\u00a0x\u00a0", ""},  // one byte left: too short
  };
  for (const auto& c : cases) {
    auto net = control::CreateNetwork(ctx, *owner.api, c.name, "", "invite");
    if (c.stored.empty()) {
      EXPECT_EQ(status(net), 400) << c.name;
      continue;
    }
    ASSERT_TRUE(net) << c.name << ": " << net.error().Text();
    EXPECT_EQ(net->Name, c.stored);
  }
  // Names are unique after trimming too, and joining by a name trims the same way.
  EXPECT_EQ(status(control::CreateNetwork(ctx, *owner.api, "\u00a0Office", "", "invite")), 409);
  Device guest = Connect(srv.URL(), "guest");
  auto pending = control::JoinNetwork(ctx, *guest.api, "Home LAN\u00a0", "", "");
  ASSERT_TRUE(pending) << pending.error().Text();
  EXPECT_EQ(pending->Status, "pending");
}

TEST(ServerNetworks, ABlockOutlivesLeaving) {
  LiveServer srv;
  auto ctx = TestContext();
  Device owner = Connect(srv.URL(), "owner");
  Device a = Connect(srv.URL(), "a");
  auto byPassword = control::CreateNetwork(ctx, *owner.api, "Locked", kPassword, "password");
  auto byInvite = control::CreateNetwork(ctx, *owner.api, "Guests", "", "invite");
  ASSERT_TRUE(byPassword && byInvite);
  auto code = control::CreateInvite(ctx, *owner.api, byInvite->ID);
  ASSERT_TRUE(code);
  struct {
    const model::Network& net;
    std::function<Result<model::Network>()> join;
  } cases[] = {
      {*byPassword, [&] { return control::JoinNetwork(ctx, *a.api, "Locked", kPassword, ""); }},
      {*byInvite, [&] { return control::JoinNetwork(ctx, *a.api, byInvite->ID, "", *code); }},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.join()) << c.net.Name;
    ASSERT_TRUE(control::BlockMember(ctx, *owner.api, c.net.ID, a.id));
    ASSERT_TRUE(control::LeaveNetwork(ctx, *a.api, c.net.ID)) << c.net.Name;
    auto again = c.join();
    EXPECT_EQ(status(again), 403) << c.net.Name << ": joined again after leaving blocked";
    EXPECT_EQ(status(StartSession(a, c.net.ID)), 403);
    // Removal by the owner keeps it too; only the owner's approval lifts it.
    EXPECT_EQ(status(control::RemoveMember(ctx, *owner.api, c.net.ID, a.id)), 404);
    EXPECT_EQ(status(control::ApproveMember(ctx, *a.api, c.net.ID, a.id)), 403);
    ASSERT_TRUE(control::ApproveMember(ctx, *owner.api, c.net.ID, a.id)) << c.net.Name;
    auto back = c.join();
    ASSERT_TRUE(back) << c.net.Name << ": " << back.error().Text();
    EXPECT_EQ(back->Status, "approved");
    // Blocked, then removed: still blocked.
    ASSERT_TRUE(control::BlockMember(ctx, *owner.api, c.net.ID, a.id));
    ASSERT_TRUE(control::RemoveMember(ctx, *owner.api, c.net.ID, a.id));
    EXPECT_EQ(status(c.join()), 403) << c.net.Name;
  }
}

TEST(ServerNetworks, BlockRemoveLeaveDelete) {
  LiveServer srv;
  auto ctx = TestContext();
  Device owner = Connect(srv.URL(), "owner");
  Device a = Connect(srv.URL(), "a");
  Device b = Connect(srv.URL(), "b");
  Device c = Connect(srv.URL(), "c");
  auto net = control::CreateNetwork(ctx, *owner.api, "Lab", kPassword, "password");
  ASSERT_TRUE(net);
  for (Device* d : {&a, &b, &c}) ASSERT_TRUE(control::JoinNetwork(ctx, *d->api, "Lab", kPassword, ""));

  // Only the owner acts on members, and never on its own device.
  EXPECT_EQ(status(control::BlockMember(ctx, *a.api, net->ID, b.id)), 403);
  EXPECT_EQ(status(control::RemoveMember(ctx, *a.api, net->ID, b.id)), 403);
  EXPECT_EQ(status(control::RemoveMember(ctx, *owner.api, net->ID, owner.id)), 409);
  EXPECT_EQ(status(control::RemoveMember(ctx, *owner.api, net->ID, "00000000-0000-4000-8000-000000000000")), 404);

  // Blocked: still sees the network, marked blocked, and may not start a session or rejoin.
  ASSERT_TRUE(control::BlockMember(ctx, *owner.api, net->ID, a.id));
  auto views = control::NetworkState(ctx, *a.api);
  ASSERT_TRUE(views);
  ASSERT_EQ(views->size(), 1u);
  EXPECT_TRUE((*views)[0].Network.Blocked);
  EXPECT_EQ(status(StartSession(a, net->ID)), 403);
  EXPECT_EQ(status(control::JoinNetwork(ctx, *a.api, "Lab", kPassword, "")), 403);
  auto members = control::NetworkMembers(ctx, *owner.api, net->ID);
  ASSERT_TRUE(members);
  EXPECT_EQ(findPeer(*members, a.id), nullptr);

  // Removed: the network is gone from its list; it may join again.
  ASSERT_TRUE(control::RemoveMember(ctx, *owner.api, net->ID, b.id));
  views = control::NetworkState(ctx, *b.api);
  ASSERT_TRUE(views);
  EXPECT_TRUE(views->empty());
  ASSERT_TRUE(control::JoinNetwork(ctx, *b.api, "Lab", kPassword, ""));

  // Leaving; the owner cannot leave its own network.
  ASSERT_TRUE(control::LeaveNetwork(ctx, *c.api, net->ID));
  EXPECT_EQ(status(control::LeaveNetwork(ctx, *c.api, net->ID)), 404);
  EXPECT_EQ(status(control::LeaveNetwork(ctx, *owner.api, net->ID)), 409);
  views = control::NetworkState(ctx, *c.api);
  ASSERT_TRUE(views);
  EXPECT_EQ(findView(*views, net->ID), nullptr);

  // Deleting: owner only; afterwards nobody sees it and its name is free again.
  EXPECT_EQ(status(control::DeleteNetwork(ctx, *b.api, net->ID)), 403);
  ASSERT_TRUE(control::DeleteNetwork(ctx, *owner.api, net->ID));
  for (Device* d : {&owner, &a, &b}) {
    auto v = control::NetworkState(ctx, *d->api);
    ASSERT_TRUE(v);
    EXPECT_EQ(findView(*v, net->ID), nullptr);
  }
  EXPECT_EQ(status(control::JoinNetwork(ctx, *b.api, net->ID, kPassword, "")), 404);
  EXPECT_EQ(status(control::DeleteNetwork(ctx, *owner.api, net->ID)), 404);
  EXPECT_TRUE(control::CreateNetwork(ctx, *b.api, "Lab", kPassword, "password"));
}

TEST(ServerSessions, StartHeartbeatStaleGenerationAndViews) {
  LiveServer srv;
  auto ctx = TestContext();
  Device a = Connect(srv.URL(), "alpha");
  Device b = Connect(srv.URL(), "beta");
  auto net = control::CreateNetwork(ctx, *a.api, "Tunnel", kPassword, "password");
  ASSERT_TRUE(net);
  ASSERT_TRUE(control::JoinNetwork(ctx, *b.api, "Tunnel", kPassword, ""));

  auto ga = StartSession(a, net->ID, "192.168.1.5:40000");
  ASSERT_TRUE(ga) << ga.error().Text();
  const auto& s = ga->session;
  EXPECT_EQ(s.RelayAddress, "127.0.0.1:" + std::to_string(srv->RelayPort()));
  EXPECT_EQ(s.STUNAddress, "127.0.0.1:" + std::to_string(srv->STUNPort()));
  EXPECT_FALSE(s.Generation.empty());
  EXPECT_EQ(s.Network.ID, net->ID);
  EXPECT_EQ(s.Network.IP, "10.77.0.1");
  ASSERT_EQ(s.Peers.size(), 1u);  // the others
  EXPECT_EQ(s.Peers[0].ID, b.id);
  EXPECT_FALSE(s.Peers[0].Online);

  auto gb = StartSession(b, net->ID);
  ASSERT_TRUE(gb);
  EXPECT_NE(gb->session.Generation, ga->session.Generation);
  EXPECT_NE(gb->relayKey, ga->relayKey);

  // What A's engine will check of B, exactly as it checks it.
  auto members = control::NetworkMembers(ctx, *a.api, net->ID);
  ASSERT_TRUE(members);
  ASSERT_EQ(members->size(), 2u);
  const model::Peer* pb = findPeer(*members, b.id);
  const model::Peer* pa = findPeer(*members, a.id);
  ASSERT_TRUE(pa && pb);
  EXPECT_TRUE(pb->Online);
  EXPECT_EQ(pb->Status, "approved");
  EXPECT_EQ(pb->IP, "10.77.0.2");
  EXPECT_EQ(pa->LocalEndpoint, "192.168.1.5:40000");
  EXPECT_EQ(pb->EphemeralKey, Base64Encode(gb->ephemeral.publicKey));
  EXPECT_EQ(pb->SessionChallenge, gb->challenge);
  auto pk = Base64Decode(pb->PublicKey);
  auto sig = Base64Decode(pb->SessionSignature);
  ASSERT_TRUE(pk && sig);
  EXPECT_TRUE(crypto::Ed25519Verify(
      *pk, AsBytes(Announcement(pb->SessionChallenge, pb->ID, MustID(net->ID).String(), pb->EphemeralKey,
                                pb->LocalEndpoint)),
      *sig));
  EXPECT_FALSE(pb->LastSeen.IsZero());

  EXPECT_TRUE(control::Heartbeat(ctx, *b.api, b.id, gb->session.Generation));
  auto stale = control::Heartbeat(ctx, *b.api, b.id, "not-the-generation");
  EXPECT_EQ(status(stale), 409);
  EXPECT_EQ(status(control::Heartbeat(ctx, *b.api, a.id, ga->session.Generation)), 403);  // not its device

  // Online while heartbeats come within 90 s.
  srv.Advance(std::chrono::seconds(60));
  srv->SweepNow();
  ASSERT_TRUE(control::Heartbeat(ctx, *b.api, b.id, gb->session.Generation));
  srv.Advance(std::chrono::seconds(60));
  members = control::NetworkMembers(ctx, *a.api, net->ID);
  EXPECT_TRUE(findPeer(*members, b.id)->Online);
  srv.Advance(std::chrono::seconds(31));
  srv->SweepNow();
  members = control::NetworkMembers(ctx, *a.api, net->ID);
  EXPECT_FALSE(findPeer(*members, b.id)->Online);
  ASSERT_TRUE(control::Heartbeat(ctx, *b.api, b.id, gb->session.Generation));
  auto views = control::NetworkState(ctx, *a.api);
  ASSERT_TRUE(views);
  EXPECT_TRUE(findPeer((*views)[0].Peers, b.id)->Online);

  // A new session replaces the old one: the old generation is stale.
  auto gb2 = StartSession(b, net->ID);
  ASSERT_TRUE(gb2);
  EXPECT_EQ(status(control::Heartbeat(ctx, *b.api, b.id, gb->session.Generation)), 409);
  EXPECT_EQ(status(control::EndSession(ctx, *b.api, b.id, gb->session.Generation)), 409);
  ASSERT_TRUE(control::EndSession(ctx, *b.api, b.id, gb2->session.Generation));
  EXPECT_EQ(status(control::Heartbeat(ctx, *b.api, b.id, gb2->session.Generation)), 409);
  members = control::NetworkMembers(ctx, *a.api, net->ID);
  EXPECT_FALSE(findPeer(*members, b.id)->Online);
  EXPECT_TRUE(findPeer(*members, b.id)->EphemeralKey.empty());

  // A removed or blocked device's heartbeat is refused with 403, not 409.
  auto gb3 = StartSession(b, net->ID);
  ASSERT_TRUE(gb3);
  ASSERT_TRUE(control::BlockMember(ctx, *a.api, net->ID, b.id));
  EXPECT_EQ(status(control::Heartbeat(ctx, *b.api, b.id, gb3->session.Generation)), 403);
  EXPECT_EQ(status(control::NetworkMembers(ctx, *b.api, net->ID)), 403);
  ASSERT_TRUE(control::ApproveMember(ctx, *a.api, net->ID, b.id));
  auto gb4 = StartSession(b, net->ID);
  ASSERT_TRUE(gb4);
  ASSERT_TRUE(control::RemoveMember(ctx, *a.api, net->ID, b.id));
  EXPECT_EQ(status(control::Heartbeat(ctx, *b.api, b.id, gb4->session.Generation)), 403);
}

TEST(ServerSessions, RefusesBadAnnouncements) {
  LiveServer srv;
  auto ctx = TestContext();
  Device a = Connect(srv.URL(), "alpha");
  Device outsider = Connect(srv.URL(), "outsider");
  auto net = control::CreateNetwork(ctx, *a.api, "Tunnel", kPassword, "password");
  ASSERT_TRUE(net);
  auto eph = Base64Encode(crypto::X25519Generate()->publicKey);

  auto attempt = [&](Device& d, const std::string& network, const std::string& signedNetwork,
                     const std::string& signedLocal, const std::string& sentLocal, bool reuse = false) {
    static std::string last;
    std::string challenge = reuse ? last : *control::SessionChallenge(ctx, *d.api, d.id);
    last = challenge;
    auto sig = crypto::Ed25519Sign(d.key, AsBytes(Announcement(challenge, d.id, signedNetwork, eph, signedLocal)));
    return control::StartSession(ctx, *d.api, d.id, {network, challenge, Base64Encode(*sig), eph, sentLocal});
  };
  std::string upper = net->ID;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);

  auto bad = attempt(a, net->ID, net->ID, "10.0.0.2:1", "10.0.0.3:1");
  EXPECT_EQ(status(bad), 400);
  EXPECT_EQ(bad.error().Text(), "Неверная подпись сеанса");
  // Peers verify with the canonical network ID, so the server does too.
  EXPECT_EQ(status(attempt(a, upper, upper, "", "")), 400);
  EXPECT_EQ(status(attempt(a, net->ID, net->ID, "not an endpoint", "not an endpoint")), 400);
  EXPECT_EQ(status(attempt(outsider, net->ID, net->ID, "", "")), 403);
  EXPECT_TRUE(attempt(a, net->ID, net->ID, "[fd00::1]:5000", "[fd00::1]:5000"));
  EXPECT_EQ(status(attempt(a, net->ID, net->ID, "", "", true)), 400);  // challenge spent
  EXPECT_EQ(status(control::SessionChallenge(ctx, *a.api, outsider.id)), 403);
}

TEST(ServerAPI, ErrorsAreRussianJSONWithFittingStatuses) {
  LiveServer srv;
  Device a = Connect(srv.URL(), "alpha");
  auto ctx = TestContext();
  auto token = a.api->Token(ctx);
  ASSERT_TRUE(token);
  struct Case {
    const char* method;
    std::string path;
    Body body;
    int want;
    std::string message;
  } cases[] = {
      {"GET", "/nothing/here", std::nullopt, 404, "Не найдено"},
      {"GET", "/networks", std::nullopt, 405, "Метод не поддерживается"},
      {"POST", "/networks", json::array(), 400, "Некорректный JSON в запросе"},
      {"POST", "/networks", json{{"name", 5}, {"device_id", a.id}}, 400, "Некорректный запрос"},
      {"GET", "/networks/state?device_id=" + a.id, std::nullopt, 0, ""},
      {"GET", "/networks/state?device_id=00000000-0000-4000-8000-000000000000", std::nullopt, 403,
       "Нет доступа к этому устройству"},
      {"POST", "/networks", json{{"name", std::string(70000, 'x')}}, 413, "Слишком большой запрос"},
  };
  for (const auto& tc : cases) {
    auto r = a.api->raw(ctx, tc.method, tc.path, *token, tc.body, nullptr);
    EXPECT_EQ(status(r), tc.want) << tc.method << " " << tc.path;
    if (!r) {
      EXPECT_EQ(r.error().Text(), tc.message) << tc.path;
    }
  }
  auto noToken = a.api->raw(ctx, "GET", "/networks/state?device_id=" + a.id, "", std::nullopt, nullptr);
  EXPECT_EQ(status(noToken), 401);
  EXPECT_EQ(noToken.error().Text(), "Требуется авторизация");
}

TEST(ServerQuotas, NetworksPerUser) {
  LiveServer srv;
  auto ctx = TestContext();
  Device greedy = Connect(srv.URL(), "greedy");
  Device other = Connect(srv.URL(), "other");
  for (int64_t i = 0; i < server::kNetworksPerUser; i++)
    ASSERT_TRUE(control::CreateNetwork(ctx, *greedy.api, "Net " + std::to_string(i), "", "invite")) << i;
  auto over = control::CreateNetwork(ctx, *greedy.api, "One too many", "", "invite");
  EXPECT_EQ(status(over), 409);
  EXPECT_NE(over.error().Text().find(std::to_string(server::kNetworksPerUser)), std::string::npos)
      << over.error().Text();
  // The password is not even hashed for a user at the limit, and everyone else still gets a subnet.
  EXPECT_EQ(status(control::CreateNetwork(ctx, *greedy.api, "Also too many", kPassword, "password")), 409);
  EXPECT_TRUE(control::CreateNetwork(ctx, *other.api, "Someone else's", "", "invite"));
  // Deleting one makes room again.
  auto views = control::NetworkState(ctx, *greedy.api);
  ASSERT_TRUE(views && !views->empty());
  ASSERT_TRUE(control::DeleteNetwork(ctx, *greedy.api, (*views)[0].Network.ID));
  EXPECT_TRUE(control::CreateNetwork(ctx, *greedy.api, "One too many", "", "invite"));
}

TEST(ServerQuotas, NewDevicesPerSourceAddress) {
  LiveServer srv;
  std::vector<Device> devices;
  for (size_t i = 0; i < server::kNewDevicesPerAddress; i++) devices.push_back(Connect(srv.URL(), "pc"));
  auto store = std::make_shared<store::Store>(store::Config{});
  auto api = control::NewDeviceAPI(store, srv.URL());
  ASSERT_TRUE(api);
  auto refused = (*api)->ConnectDevice(TestContext(), "one more");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Status(), 429);
  EXPECT_NE(refused.error().Text().find("новых устройств"), std::string::npos) << refused.error().Text();
  // Known devices come back as before; the window moves on.
  auto known = control::NewDeviceAPI(devices[0].store, srv.URL());
  ASSERT_TRUE(known);
  EXPECT_TRUE((*known)->ConnectDevice(TestContext(), "pc"));
  srv.Advance(server::kNewDevicesWindow);
  EXPECT_TRUE((*api)->ConnectDevice(TestContext(), "one more"));
}

TEST(ServerPasswords, WrongPasswordsAreSlowedPerDeviceAndNetwork) {
  LiveServer srv;
  auto ctx = TestContext();
  Device owner = Connect(srv.URL(), "owner");
  Device guesser = Connect(srv.URL(), "guesser");
  Device honest = Connect(srv.URL(), "honest");
  ASSERT_TRUE(control::CreateNetwork(ctx, *owner.api, "Vault", kPassword, "password"));
  ASSERT_TRUE(control::CreateNetwork(ctx, *owner.api, "Shed", kPassword, "password"));
  for (size_t i = 0; i < server::kWrongPasswords; i++)
    EXPECT_EQ(status(control::JoinNetwork(ctx, *guesser.api, "Vault", "guess number " + std::to_string(i), "")), 403);
  auto slowed = control::JoinNetwork(ctx, *guesser.api, "Vault", kPassword, "");
  EXPECT_EQ(status(slowed), 429) << "even the right password waits";
  EXPECT_NE(slowed.error().Text().find("мин."), std::string::npos) << slowed.error().Text();
  // Other devices and other networks are not held back.
  EXPECT_TRUE(control::JoinNetwork(ctx, *honest.api, "Vault", kPassword, ""));
  EXPECT_TRUE(control::JoinNetwork(ctx, *guesser.api, "Shed", kPassword, ""));
  srv.Advance(std::chrono::duration_cast<std::chrono::seconds>(server::kWrongPasswordsWindow));
  EXPECT_TRUE(control::JoinNetwork(ctx, *guesser.api, "Vault", kPassword, ""));
}

TEST(ServerPasswords, HashingWaitsForTheWorkPoolNotTheIOThreads) {
  LiveServer srv;
  auto ctx = TestContext();
  Device owner = Connect(srv.URL(), "owner");
  Device joiner = Connect(srv.URL(), "joiner");
  ASSERT_TRUE(control::CreateNetwork(ctx, *owner.api, "Busy", kPassword, "password"));
  // Every pool thread stuck and every place in its queue taken.
  std::latch release(1);
  std::atomic<int> running{0}, finished{0};
  auto stuck = [&] {
    ASSERT_TRUE(srv->Work().Reserve());
    srv->Work().Submit([&] {
      running++;
      release.wait();
      finished++;
    });
  };
  for (size_t i = 0; i < server::kWorkThreads; i++) stuck();
  while (running < static_cast<int>(server::kWorkThreads)) std::this_thread::yield();
  for (size_t i = 0; i < server::kWorkQueue; i++) stuck();
  // Hashing is refused at once with 503, and other requests are served meanwhile.
  auto busy = control::JoinNetwork(ctx, *joiner.api, "Busy", kPassword, "");
  EXPECT_EQ(status(busy), 503);
  EXPECT_EQ(status(control::CreateNetwork(ctx, *joiner.api, "Another", kPassword, "password")), 503);
  EXPECT_TRUE(control::NetworkState(ctx, *owner.api)) << "a simple GET waits for nobody's password";
  release.count_down();
  while (finished < static_cast<int>(server::kWorkThreads + server::kWorkQueue)) std::this_thread::yield();
  EXPECT_TRUE(control::JoinNetwork(ctx, *joiner.api, "Busy", kPassword, ""));
}

}  // namespace
}  // namespace corvane::server::testing
