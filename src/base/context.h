// Context: cancellation and deadline, shaped like a Go context.
//
// A Context is a cheap shared handle; copies refer to the same state. Children derived
// with WithCancel/WithDeadline are cancelled when their parent is. Hooks registered with
// OnCancel run once, on the thread that cancels, so blocking I/O (a socket, an HTTP
// request) can be aborted. All methods are thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace corvane {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A root context that is never cancelled by itself.
  static Context Background();

  // Derived children. The cancel function of a child is Cancel() on the child.
  Context WithCancel() const;
  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(Clock::duration d) const { return WithDeadline(Clock::now() + d); }

  void Cancel() const;
  bool Done() const;  // cancelled or past its deadline
  // Deadline of this context or its nearest ancestor with one; time_point::max() if none.
  Clock::time_point Deadline() const;

  // Sleeps for d; returns false if the context ended first.
  bool WaitFor(Clock::duration d) const;
  // Blocks until the context ends and its hooks have run.
  void Wait() const;

  // Registers a hook that runs once when the context ends (at once if it already has).
  // Returns a token; Remove(token) unregisters it, waiting for the hook if it is running
  // on another thread. Hooks must not block for long.
  using HookId = unsigned long;
  HookId OnCancel(std::function<void()> hook) const;
  void Remove(HookId id) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Runs a hook while alive: aborts blocking I/O if the context ends during a call.
class CancelGuard {
 public:
  CancelGuard(const Context& ctx, std::function<void()> hook) : ctx_(ctx), id_(ctx.OnCancel(std::move(hook))) {}
  ~CancelGuard() { ctx_.Remove(id_); }
  CancelGuard(const CancelGuard&) = delete;
  CancelGuard& operator=(const CancelGuard&) = delete;

 private:
  Context ctx_;
  Context::HookId id_;
};

}  // namespace corvane
