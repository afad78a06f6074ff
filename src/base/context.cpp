#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace corvane {

struct Context::State {
  std::mutex mu;  // guards the fields below
  std::condition_variable cv;
  bool cancelled = false;
  bool running = false;  // hooks of the cancel are still running
  std::thread::id runner;
  Clock::time_point deadline = Clock::time_point::max();
  std::map<HookId, std::function<void()>> hooks;
  HookId next = 1;
  std::shared_ptr<State> parent;
  HookId parentHook = 0;
  std::thread timer;  // only for contexts with a deadline
  std::shared_ptr<bool> timerStop;

  ~State() {
    if (parent) {
      std::lock_guard lk(parent->mu);
      parent->hooks.erase(parentHook);
    }
    if (timer.joinable()) {
      {
        std::lock_guard lk(mu);
        *timerStop = true;
      }
      cv.notify_all();
      if (timer.get_id() == std::this_thread::get_id())
        timer.detach();
      else
        timer.join();
    }
  }

  void cancel() {
    std::vector<std::function<void()>> run;
    {
      std::lock_guard lk(mu);
      if (cancelled) return;
      cancelled = true;
      running = true;
      runner = std::this_thread::get_id();
      for (auto& [id, h] : hooks) run.push_back(std::move(h));
      hooks.clear();
    }
    cv.notify_all();
    for (auto& h : run) h();
    {
      std::lock_guard lk(mu);
      running = false;
    }
    cv.notify_all();
  }
};

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::WithCancel() const {
  auto child = std::make_shared<State>();
  child->parent = s_;
  {
    std::lock_guard lk(s_->mu);
    child->deadline = s_->deadline;
  }
  std::weak_ptr<State> weak = child;
  child->parentHook = OnCancel([weak] {
    if (auto c = weak.lock()) c->cancel();
  });
  return Context(child);
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  Context c = WithCancel();
  auto& st = *c.s_;
  std::lock_guard lk(st.mu);
  if (deadline >= st.deadline) return c;
  st.deadline = deadline;
  st.timerStop = std::make_shared<bool>(false);
  std::weak_ptr<State> weak = c.s_;
  State* raw = c.s_.get();
  auto stop = st.timerStop;
  st.timer = std::thread([weak, raw, stop, deadline] {
    {
      std::unique_lock lk(raw->mu);
      raw->cv.wait_until(lk, deadline, [&] { return *stop || raw->cancelled; });
      if (*stop || raw->cancelled) return;
    }
    if (auto s = weak.lock()) s->cancel();
  });
  return c;
}

void Context::Cancel() const { s_->cancel(); }

bool Context::Done() const {
  std::lock_guard lk(s_->mu);
  return s_->cancelled || Clock::now() >= s_->deadline;
}

Context::Clock::time_point Context::Deadline() const {
  std::lock_guard lk(s_->mu);
  return s_->deadline;
}

bool Context::WaitFor(Clock::duration d) const {
  std::unique_lock lk(s_->mu);
  auto until = Clock::now() + d;
  s_->cv.wait_until(lk, until, [&] { return s_->cancelled; });
  return !s_->cancelled && Clock::now() < s_->deadline;
}

void Context::Wait() const {
  std::unique_lock lk(s_->mu);
  s_->cv.wait(lk, [&] { return s_->cancelled && !s_->running; });
}

Context::HookId Context::OnCancel(std::function<void()> hook) const {
  {
    std::lock_guard lk(s_->mu);
    if (!s_->cancelled) {
      HookId id = s_->next++;
      s_->hooks.emplace(id, std::move(hook));
      return id;
    }
  }
  hook();
  return 0;
}

void Context::Remove(HookId id) const {
  if (id == 0) return;
  std::unique_lock lk(s_->mu);
  if (s_->hooks.erase(id)) return;
  // The hook may be running right now on the cancelling thread; whatever it touches must
  // outlive it, so wait (unless we are that thread).
  if (s_->runner != std::this_thread::get_id()) s_->cv.wait(lk, [&] { return !s_->running; });
}

}  // namespace corvane
