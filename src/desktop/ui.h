// The desktop window's state and the operations over it. Everything here runs on the window
// thread (the one that called Run) except `post`, which background tasks use to hand work to
// that thread, and the fields that the comment on `UI` names as readable from tasks.
#pragma once

#include <windows.h>
// after windows.h
#include <commctrl.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "control/api.h"
#include "desktop/view.h"
#include "engine/engine.h"
#include "model/records.h"
#include "store/store.h"

namespace corvane::desktop {

// Control and command IDs of the main window.
enum : int {
  kSwitch = 100,
  kSettings = 101,
  kUpdate = 105,
  kExit = 106,
  kCreate = 200,
  kJoin = 201,
  kInvite = 202,
  kLeave = 203,
  kConnect = 204,
  kDisconnect = 205,
  kDelete = 206,
  kRefresh = 208,
  kCopyIP = 300,
  kPing = 301,
  kDetails = 302,
  kRemoveMember = 303,
  kBlockMember = 304,
  kApproveMember = 305,
  kHelp = 400,
  kLog = 401,
  kAbout = 402,
  kHint = 999,
  kDeviceLabel = 1004,
  kStatusLabel = 1005,
  kServerLabel = 1006,
  kEmptyText = 1009,
  kTree = 3000,
};

inline constexpr UINT kDrainQueue = WM_APP + 1;
inline constexpr UINT_PTR kTimer = 1;

struct TreeEntry {
  std::string NetworkID;
  std::string PeerID;  // empty for a network row
};

// The one open dialog.
struct ClientDialog {
  HWND Window = nullptr;
  std::string Kind;  // "server", "create" or "join"
  bool First = false;
  std::map<int, HWND> Controls;
};

using Controls = std::map<int, HWND>;

// Hooks for the tests that drive the real window from another thread.
struct Options {
  // Tunnel adapters for the connect task; default adapter::NewAdapter.
  adapter::Factory adapterFactory;
  // Engine options for the connect task (the tests let engines on one machine meet on loopback).
  engine::Options engineOptions;
};

// Created and owned by Run. Background tasks read only queue (through post), ctx, window and
// store, which are set before any task starts; they take connectMu, and nothing else.
struct UI {
  HWND window = nullptr;
  HINSTANCE instance = nullptr;
  HFONT font = nullptr;
  HFONT boldFont = nullptr;
  int dpi = 96;
  Controls controls;

  std::mutex queueMu;  // guards queue
  std::condition_variable queueRoom;
  std::deque<std::function<void()>> queue;  // at most kQueueCapacity
  static constexpr size_t kQueueCapacity = 256;

  // Parent of every background operation; cancelled when the window closes.
  Context ctx = Context::Background().WithCancel();
  std::shared_ptr<store::Store> store;
  Options options;
  std::shared_ptr<control::API> api;  // none until an attach succeeded; tasks keep their own copy
  std::string userID;
  std::vector<model::NetworkView> views;
  std::map<HTREEITEM, TreeEntry> items;
  std::map<std::string, bool> expanded;
  std::optional<ClientDialog> dialog;

  Palette palette = DarkPalette();
  HBRUSH backgroundBrush = nullptr;
  HBRUSH panelBrush = nullptr;
  HBRUSH fieldBrush = nullptr;

  bool busy = false;
  bool polling = false;
  bool wanted = false;
  std::string activeID;
  std::shared_ptr<engine::Engine> engine;  // as last reported by the connect task
  std::optional<Context> connectCancel;    // the connect task's token; Cancel() ends it
  uint64_t connectSerial = 0;
  uint64_t serverSerial = 0;
  std::mutex connectMu;  // held by the connect task for its whole run
  int ticks = 0;

  // Background tasks started with spawn that are still running; tasks touch these too. The
  // window waits for them (joinTasks) once ctx is cancelled, since they post through this record.
  std::mutex tasksMu;
  std::condition_variable tasksIdle;
  int tasks = 0;

  int s(int n) const { return n * dpi / 96; }
  HWND control(int id) const {
    auto it = controls.find(id);
    return it == controls.end() ? nullptr : it->second;
  }
};

// Runs the window until it is closed. Error text "Не удалось создать окно Corvane".
Status Run(std::shared_ptr<store::Store> store, Options options = {});

// --- window (run_win.cpp) ---
// From a background task: runs fn later on the window thread; drops it once ctx is cancelled.
void post(UI& u, std::function<void()> fn);
// x, y, w and h are at 96 DPI; add scales them with s().
HWND add(UI& u, HWND parent, Controls& map, int id, const wchar_t* cls, const std::string& text, int x, int y, int w,
         int h, DWORD style);
void layout(UI& u);
std::string text(HWND control);
void set(HWND control, const std::string& text);
void setHint(UI& u, const std::string& text);
void notice(HWND owner, const std::string& title, const std::string& text);
std::string deviceID(const UI& u);

// --- theme (theme_win.cpp) ---
void setTheme(UI& u, const std::string& name);
void paintBackground(UI& u, HWND window, HDC dc);
HBRUSH colorControl(UI& u, UINT message, HDC dc, HWND control);
void drawButton(UI& u, const DRAWITEMSTRUCT& item);

// --- tree and header (tree_win.cpp) ---
void renderTree(UI& u);
void header(UI& u);
TreeEntry selectedEntry(const UI& u);

// --- server and VPN (session_win.cpp) ---
void work(UI& u, const std::string& label, std::function<Status(const Context&)> job);
void attach(UI& u, const std::string& server, const std::string& deviceName);
void tick(UI& u);
void poll(UI& u);
void connect(UI& u, const std::string& networkID);
void disconnect(UI& u, bool persist);
void selectNetwork(UI& u, const std::string& networkID);
LRESULT notify(UI& u, const NMHDR& header);
// Runs fn on a background thread that joinTasks waits for.
void spawn(UI& u, std::function<void()> fn);
// Waits until every spawned task has ended; disconnect calls it once ctx is cancelled.
void joinTasks(UI& u);

// --- commands (commands_win.cpp) ---
void menu(UI& u);
void contextMenu(UI& u);
void action(UI& u, int command);

// --- dialogs (dialogs_win.cpp) ---
void openDialog(UI& u, const std::string& kind, bool firstRun);
void closeDialog(UI& u);
void submitDialog(UI& u);

// --- clipboard (clipboard_win.cpp) ---
Status clipboard(HWND owner, const std::string& text);

}  // namespace corvane::desktop
