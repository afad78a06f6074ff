// The window and the server: attaching, refreshing the list, switching the VPN, and the
// tree's notifications. Background tasks never touch the UI record's fields: they post their
// results, and every posted step first checks the serial it was started under.
#include <algorithm>
#include <chrono>
#include <thread>

#include "actions/actions.h"
#include "adapter/adapter.h"
#include "base/log.h"
#include "control/server.h"
#include "desktop/ui.h"
#include "store/store.h"

namespace corvane::desktop {
namespace {

using namespace std::chrono_literals;

constexpr auto kJobLimit = 75s;
constexpr auto kPollLimit = 20s;
constexpr auto kFirstRetry = 2s;
constexpr auto kLastRetry = 30s;

const model::NetworkView* findView(const std::vector<model::NetworkView>& views, const std::string& id) {
  for (const auto& v : views)
    if (v.Network.ID == id) return &v;
  return nullptr;
}

bool available(const model::NetworkView* v) {
  return v && !v->Network.Blocked && v->Network.Status == "approved";
}

// 401 and 403 anywhere in the chain: the server will not take this session, retrying is useless.
bool refused(const Error& err) {
  for (const Error* e = &err; e; e = e->Cause())
    if (e->Status() == 401 || e->Status() == 403) return true;
  return false;
}

struct ConnectJob {
  std::shared_ptr<control::API> api;  // the task's own reference: the engine borrows it
  std::string networkID;
  Context token = Context::Background();
  uint64_t serial = 0;
  adapter::Factory factory;
  engine::Options options;
};

// Runs on its own thread with connectMu held from start to end, so the next task begins only
// after this one has closed its engine and released the session.
void connectTask(UI& u, const ConnectJob& job) {
  std::lock_guard hold(u.connectMu);
  const uint64_t serial = job.serial;
  auto hint = [&u, serial](std::string text) {
    post(u, [&u, serial, text = std::move(text)] {
      if (serial == u.connectSerial) setHint(u, text);
    });
  };
  std::chrono::seconds delay = kFirstRetry;
  while (!job.token.Done()) {
    auto started = engine::Start(job.token, *job.api, job.networkID, job.factory, hint, job.options);
    if (!started) {
      hint(started.error().Text());
      if (refused(started.error())) {
        post(u, [&u, serial] {
          if (serial == u.connectSerial) disconnect(u, false);
        });
        return;
      }
    } else {
      std::shared_ptr<engine::Engine> e = std::move(*started);
      Context token = job.token;
      post(u, [&u, serial, token, e] {
        if (serial != u.connectSerial || token.Done()) return;
        u.engine = e;
        renderTree(u);
        // The list was loaded before the session began: this computer shows as online only
        // once it is fetched again.
        poll(u);
      });
      e->Done().Wait();
      e->Close();
      post(u, [&u, serial] {
        if (serial != u.connectSerial) return;
        u.engine.reset();
        // Rebuilt, not just the header: the rows must not keep the ended session's routes.
        renderTree(u);
      });
      delay = kFirstRetry;
    }
    if (!job.token.WaitFor(delay)) return;
    delay = std::min(delay * 2, std::chrono::seconds(kLastRetry));
  }
}

}  // namespace

void spawn(UI& u, std::function<void()> fn) {
  {
    std::lock_guard lk(u.tasksMu);
    u.tasks++;
  }
  std::thread([&u, fn = std::move(fn)]() mutable {
    fn();
    fn = nullptr;  // whatever it holds (clients, engines) goes before the window may end
    std::lock_guard lk(u.tasksMu);
    u.tasks--;
    u.tasksIdle.notify_all();
  }).detach();
}

void joinTasks(UI& u) {
  std::unique_lock lk(u.tasksMu);
  u.tasksIdle.wait(lk, [&u] { return u.tasks == 0; });
}

void work(UI& u, const std::string& label, std::function<Status(const Context&)> job) {
  if (u.busy) return;
  u.busy = true;
  setHint(u, actions::Progress(label));
  spawn(u, [&u, label, job = std::move(job)] {
    Context ctx = u.ctx.WithTimeout(kJobLimit);
    Status st = job(ctx);
    ctx.Cancel();
    post(u, [&u, label, st = std::move(st)] {
      u.busy = false;
      if (!st) {
        setHint(u, st.error().Text());
        log::Warn("client_operation_failed", {{"message", st.error().Text()}});
      } else {
        setHint(u, actions::Finished(label));
      }
      header(u);
    });
  });
}

void attach(UI& u, const std::string& server, const std::string& deviceName) {
  if (u.busy) return;
  auto canonical = control::NormalizeServer(server);
  if (!canonical) {
    setHint(u, canonical.error().Text());
    return;
  }
  std::string name = deviceName.empty() ? store::DefaultDeviceName() : deviceName;
  disconnect(u, false);
  const uint64_t serial = ++u.serverSerial;
  u.api.reset();
  u.views.clear();
  renderTree(u);
  header(u);
  work(u, actions::kAttachLabel,
       [&u, serial, store = u.store, address = *canonical, name](const Context& ctx) -> Status {
         auto attached = actions::Attach(ctx, store, address, name);
         if (!attached) return Fail(attached.error());
         auto result = std::make_shared<actions::Attached>(std::move(*attached));
         post(u, [&u, serial, result] {
           if (serial != u.serverSerial) return;
           u.api = std::shared_ptr<control::API>(std::move(result->API));
           u.userID = result->User.ID;
           u.views = std::move(result->Views);
           renderTree(u);
           header(u);
           auto config = u.store->Snapshot();
           if (config.AutoConnect && available(findView(u.views, config.NetworkID))) connect(u, config.NetworkID);
         });
         return Ok();
       });
}

void tick(UI& u) {
  u.ticks++;
  if (u.engine) renderTree(u);
  header(u);
  if (u.ticks % 8 == 0 && u.api && !u.polling && !u.busy) poll(u);
}

void poll(UI& u) {
  if (!u.api || u.polling) return;
  u.polling = true;
  const uint64_t serial = u.serverSerial;
  spawn(u, [&u, serial, api = u.api] {
    Context ctx = u.ctx.WithTimeout(kPollLimit);
    auto views = std::make_shared<Result<std::vector<model::NetworkView>>>(actions::Networks(ctx, *api));
    ctx.Cancel();
    post(u, [&u, serial, views] {
      u.polling = false;
      if (serial != u.serverSerial) return;
      if (!*views) {
        setHint(u, views->error().Text());
        return;
      }
      u.views = std::move(**views);
      const bool gone = u.wanted && !available(findView(u.views, u.activeID));
      if (gone) disconnect(u, true);
      renderTree(u);
      if (gone) setHint(u, "Доступ к сети прекращён");
    });
  });
}

void connect(UI& u, const std::string& networkID) {
  if (!u.api) return;
  const model::NetworkView* view = findView(u.views, networkID);
  if (!available(view)) {
    setHint(u, "Выберите доступную сеть");
    return;
  }
  if (u.activeID == networkID && u.wanted) return;
  const std::string name = view->Network.Name;  // disconnect leaves views alone, but copy anyway
  disconnect(u, false);
  u.wanted = true;
  u.activeID = networkID;
  ConnectJob job;
  job.serial = u.connectSerial;
  if (auto st = u.store->Update([&](store::Config& c) {
        c.AutoConnect = true;
        c.NetworkID = networkID;
      });
      !st) {
    u.wanted = false;
    setHint(u, st.error().Text());
    return;
  }
  job.api = u.api;
  job.networkID = networkID;
  job.token = u.ctx.WithCancel();
  job.factory = u.options.adapterFactory ? u.options.adapterFactory : adapter::Factory(adapter::NewAdapter);
  job.options = u.options.engineOptions;
  u.connectCancel = job.token;
  // The whole tree, so the row says " · подключена" before the engine is up.
  renderTree(u);
  setHint(u, "Подключение к сети «" + name + "»…");
  spawn(u, [&u, job = std::move(job)] { connectTask(u, job); });
}

void disconnect(UI& u, bool persist) {
  u.connectSerial++;
  if (u.connectCancel) {
    u.connectCancel->Cancel();
    u.connectCancel.reset();
  }
  u.engine.reset();
  u.wanted = false;
  u.activeID.clear();
  if (persist) {
    if (auto st = u.store->Update([](store::Config& c) { c.AutoConnect = false; }); !st) setHint(u, st.error().Text());
  }
  if (u.window && IsWindow(u.window)) header(u);
  // Closing: the tasks post through this record, which ends with Run.
  if (u.ctx.Done()) joinTasks(u);
}

void selectNetwork(UI& u, const std::string& networkID) {
  for (const auto& [item, entry] : u.items) {
    if (entry.NetworkID != networkID || !entry.PeerID.empty()) continue;
    HWND tree = u.control(kTree);
    SendMessageW(tree, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(item));
    SendMessageW(tree, TVM_EXPAND, TVE_EXPAND, reinterpret_cast<LPARAM>(item));
    return;
  }
}

namespace {

// Row colours. A selected row gets its own Accent background with Background text: the
// palette's text on the system's highlight colour can be unreadable in either theme.
LRESULT customDraw(UI& u, NMTVCUSTOMDRAW& cd) {
  if (cd.nmcd.dwDrawStage == CDDS_PREPAINT) return CDRF_NOTIFYITEMDRAW;
  if (cd.nmcd.dwDrawStage != CDDS_ITEMPREPAINT) return 0;
  const Palette& p = u.palette;
  if (cd.nmcd.uItemState & CDIS_SELECTED) {
    cd.clrText = p.Background;
    cd.clrTextBk = p.Accent;
    return 0;
  }
  cd.clrText = p.Text;
  auto it = u.items.find(reinterpret_cast<HTREEITEM>(cd.nmcd.dwItemSpec));
  if (it == u.items.end() || it->second.PeerID.empty()) return 0;
  const model::NetworkView* view = findView(u.views, it->second.NetworkID);
  if (!view) return 0;
  for (const auto& peer : view->Peers) {
    if (peer.ID != it->second.PeerID) continue;
    cd.clrText = peer.ID == deviceID(u) ? p.Accent : peer.Online ? p.Online : p.Muted;
    break;
  }
  return 0;
}

}  // namespace

LRESULT notify(UI& u, const NMHDR& hdr) {
  HWND tree = u.control(kTree);
  if (!tree || hdr.hwndFrom != tree) return 0;
  switch (hdr.code) {
    case TVN_SELCHANGEDW:
      header(u);
      return 0;
    case NM_CUSTOMDRAW:
      // The tree hands over a writable NMTVCUSTOMDRAW behind the header.
      return customDraw(u, *reinterpret_cast<NMTVCUSTOMDRAW*>(const_cast<NMHDR*>(&hdr)));
    case NM_RCLICK:
      contextMenu(u);
      return 0;
    case NM_DBLCLK:
      action(u, kConnect);
      return 0;
  }
  return 0;
}

}  // namespace corvane::desktop
