// Drives the real window from the test thread: desktop::Run runs on a thread of its own in
// this process against the corvane-server that tests/desktop/run starts (CORVANE_TEST_SERVER),
// and the test reads and presses the window's controls with window messages, as a user would.
// Other computers are devices of their own in the same process (Computer), whose engines use
// in-memory adapters; so do the window's, and both probe loopback so they meet directly.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "control/api.h"
#include "desktop/ui.h"
#include "engine/engine.h"
#include "model/records.h"
#include "store/store.h"

namespace corvane::desktop::testing {

using namespace std::chrono_literals;

// The server's URL from the run script; empty without one.
std::string ServerURL();
Context TestContext(std::chrono::seconds limit = 20s);
// Polls pred every 50 ms until it holds or `limit` has passed; the last answer.
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 15s);

inline constexpr const char* kPassword = "correct horse battery";

// Another computer: its own in-memory store and device client, and an engine once started.
struct Computer {
  std::shared_ptr<store::Store> store;
  std::shared_ptr<control::API> api;
  std::string id;
  std::unique_ptr<engine::Engine> engine;

  ~Computer();
  // A device named `name` on the server (fatal failures through gtest).
  void Connect(const std::string& name);
  // Uses an existing store: the window's, so that this is the window's own device.
  void Connect(std::shared_ptr<store::Store> s, const std::string& name);
  model::Network Create(const std::string& networkName);
  void Join(const std::string& networkID);
  void Start(const std::string& networkID);
  void Stop();
  // Back to no device at all.
  void Reset();
  // This device's view of the network's members.
  std::vector<model::Peer> Members(const std::string& networkID);
};

// One tree row: 0 for a network, 1 for a peer.
struct Row {
  int depth = 0;
  std::string text;
  HTREEITEM item = nullptr;
  bool selected = false;
};

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A store for the window with the server set; "dark" or "light".
  std::shared_ptr<store::Store> MakeStore(const std::string& deviceName, const std::string& theme = "dark");
  // In-memory adapters and loopback probes for the window's engines.
  static Options WindowOptions();
  // Runs desktop::Run on its own thread and waits for the main window.
  void Open(std::shared_ptr<store::Store> s, Options options = WindowOptions());
  // Closes the window as its close box does and waits for Run to return.
  void Close();

  HWND Control(int id) const;
  std::string Text(int id) const;
  std::string Hint() const { return Text(kHint); }
  std::vector<Row> Rows() const;
  // Waits for a control's text to satisfy pred; the text seen last goes to *last.
  bool WaitText(int id, const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds limit = 15s,
                std::string* last = nullptr);
  bool WaitTextIs(int id, const std::string& want, std::chrono::milliseconds limit = 15s);
  bool WaitRows(const std::function<bool(const std::vector<Row>&)>& pred, std::chrono::milliseconds limit = 15s);
  // Selects the first row whose text begins with `prefix`; false if there is none.
  bool Select(const std::string& prefix);
  // A click on a button of the window, or a menu command, posted as the user's would be.
  void Click(int id);
  void Command(int id);
  // The text of a message box of the window's thread, answered with `button`; none if no box
  // appeared within `limit`.
  std::optional<std::string> AnswerMessageBox(std::chrono::milliseconds limit = 10s, int button = IDOK);
  // The window as it is on screen, as a 24-bit BMP file.
  bool Screenshot(const std::string& path);
  // Where screenshots go (CORVANE_SCREENSHOTS); empty when the run does not keep them.
  static std::string ScreenshotDir();

  static std::string Joined(const std::vector<Row>& rows);

  std::string url;
  std::shared_ptr<store::Store> store;
  HWND window = nullptr;
  DWORD windowThread = 0;
  std::thread runner;
  std::optional<Status> result;  // Run's, once it returned
};

}  // namespace corvane::desktop::testing
