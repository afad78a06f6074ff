// The Windows WebSocket: WinHTTP in asynchronous mode, like the control-plane transport.
// The calling thread waits for each step's completion callback or for the end of the
// attempt (its Context, or Close); the state a step writes into lives in an Op that the
// handle keeps until its closing callback, so an abandoned step never touches freed memory.
#include <windows.h>
#include <winhttp.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "base/encoding.h"
#include "control/http_client.h"
#include "control/url.h"
#include "engine/websocket.h"
#include "sys/file.h"

namespace corvane::engine {
namespace {

constexpr const char* kClosedText = "websocket closed";

std::string errorText(DWORD code) {
  const bool own = code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST;
  std::string text = sys::SystemText(code, own ? GetModuleHandleW(L"winhttp.dll") : nullptr);
  if (text.empty()) text = "WinHTTP error " + std::to_string(code);
  return "websocket: " + text;
}

struct Op {
  std::wstring headers;
  std::string buffer;  // WinHttpWebSocketReceive writes here

  std::mutex mu;  // guards the fields below
  std::condition_variable cv;
  bool done = false;   // the step in flight completed
  DWORD error = 0;     // its error, 0 if none
  DWORD bytes = 0;     // bytes received
  WINHTTP_WEB_SOCKET_BUFFER_TYPE type = WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE;
  bool ended = false;  // the attempt was abandoned or the connection closed

  using Holder = std::shared_ptr<Op>;

  static void CALLBACK callback(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD) {
    auto* holder = reinterpret_cast<Holder*>(context);
    if (!holder) return;
    if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
      delete holder;  // the last callback of this handle
      return;
    }
    Op& op = **holder;
    std::lock_guard lk(op.mu);
    switch (status) {
      case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
      case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      case WINHTTP_CALLBACK_STATUS_SHUTDOWN_COMPLETE:
        break;
      case WINHTTP_CALLBACK_STATUS_READ_COMPLETE: {
        auto* st = static_cast<WINHTTP_WEB_SOCKET_STATUS*>(info);
        op.bytes = st->dwBytesTransferred;
        op.type = st->eBufferType;
        break;
      }
      case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
        // For a WebSocket handle this is a WINHTTP_WEB_SOCKET_ASYNC_RESULT, which begins alike.
        op.error = static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError;
        break;
      default:
        return;
    }
    op.done = true;
    op.cv.notify_all();
  }

  // Attaches a new Op to handle h, which keeps it until closing.
  static Result<std::shared_ptr<Op>> Attach(HINTERNET h) {
    auto op = std::make_shared<Op>();
    auto* holder = new Holder(op);
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(holder);
    if (!WinHttpSetOption(h, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context)) {
      delete holder;
      return Fail(errorText(GetLastError()));
    }
    return op;
  }

  void begin() {
    std::lock_guard lk(mu);
    done = false;
    error = 0;
    bytes = 0;
  }

  void end() {
    {
      std::lock_guard lk(mu);
      ended = true;
    }
    cv.notify_all();
  }

  // Waits for the step started after begin(); false if the attempt ended first.
  bool wait(std::chrono::milliseconds limit = std::chrono::milliseconds::max()) {
    std::unique_lock lk(mu);
    if (limit == std::chrono::milliseconds::max())
      cv.wait(lk, [&] { return done || ended; });
    else
      cv.wait_for(lk, limit, [&] { return done || ended; });
    return done && !ended;
  }
};

struct Handle {
  HINTERNET h = nullptr;
  Handle() = default;
  explicit Handle(HINTERNET x) : h(x) {}
  Handle(Handle&& o) noexcept : h(std::exchange(o.h, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    reset();
    h = std::exchange(o.h, nullptr);
    return *this;
  }
  ~Handle() { reset(); }
  void reset() {
    if (h) WinHttpCloseHandle(std::exchange(h, nullptr));
  }
};

class WinHTTPWebSocket final : public WebSocket {
 public:
  ~WinHTTPWebSocket() override { Close(); }

  Status Dial(const Context& parent, const control::URL& u, const std::string& token) {
    bool secure = u.scheme == "wss";
    session_ = Handle(WinHttpOpen(L"Corvane", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                  WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
    if (!session_.h) return Fail(errorText(GetLastError()));
    DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
    bool tls13 = WinHttpSetOption(session_.h, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
    // Refused rather than quietly falling back to an older TLS version.
    if (secure && !tls13) return Fail("TLS 1.3 недоступен в этой версии Windows");
    // Set on the session, the callback serves every handle made from it.
    if (WinHttpSetStatusCallback(session_.h, &Op::callback,
                                 WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
                                 0) == WINHTTP_INVALID_STATUS_CALLBACK)
      return Fail(errorText(GetLastError()));

    INTERNET_PORT port = u.port.empty() ? (secure ? 443 : 80) : static_cast<INTERNET_PORT>(std::stoi(u.port));
    std::wstring host = Widen(u.bracketed ? "[" + u.host + "]" : u.host);
    connect_ = Handle(WinHttpConnect(session_.h, host.c_str(), port, 0));
    if (!connect_.h) return Fail(errorText(GetLastError()));
    std::string object = (u.path.empty() ? "/" : u.path) + (u.query.empty() ? "" : "?" + u.query);
    Handle request(WinHttpOpenRequest(connect_.h, L"GET", Widen(object).c_str(), nullptr, WINHTTP_NO_REFERER,
                                      WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0));
    if (!request.h) return Fail(errorText(GetLastError()));
    auto op = Op::Attach(request.h);
    if (!op) return std::unexpected(op.error());
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(request.h, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
    // No time limits of WinHTTP's own: the Context bounds the handshake, and a read on the
    // open connection waits as long as it stays open.
    WinHttpSetTimeouts(request.h, 0, 0, 0, 0);
    if (!WinHttpSetOption(request.h, WINHTTP_OPTION_UPGRADE_TO_WEB_SOCKET, nullptr, 0))
      return Fail(errorText(GetLastError()));

    Context ctx = parent.WithTimeout(kWebSocketHandshake);
    Op& o = **op;
    CancelGuard guard(ctx, [op = *op] { op->end(); });
    const auto step = [&](auto start) -> std::optional<Error> {
      o.begin();
      if (!start()) return Error(errorText(GetLastError()));
      if (!o.wait()) return Error(endedText(ctx, parent));
      if (o.error) return Error(errorText(o.error));
      return std::nullopt;
    };
    o.headers = Widen("Authorization: Bearer " + token + "\r\n");
    if (auto e = step([&] {
          return WinHttpSendRequest(request.h, o.headers.c_str(), static_cast<DWORD>(-1L), WINHTTP_NO_REQUEST_DATA, 0,
                                    0, 0);
        }))
      return Fail(*e);
    if (auto e = step([&] { return WinHttpReceiveResponse(request.h, nullptr); })) return Fail(*e);

    DWORD status = 0, size = sizeof status;
    if (!WinHttpQueryHeaders(request.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
      return Fail(errorText(GetLastError()));
    if (status != 101) return Fail("websocket: server answered HTTP " + std::to_string(status));

    // The WebSocket handle gets an Op of its own through the upgrade's context value.
    ws_op_ = std::make_shared<Op>();
    ws_op_->buffer.resize(kMaxWebSocketMessage + 1);
    auto* holder = new Op::Holder(ws_op_);
    ws_ = WinHttpWebSocketCompleteUpgrade(request.h, reinterpret_cast<DWORD_PTR>(holder));
    if (!ws_) {
      DWORD err = GetLastError();
      delete holder;
      return Fail(errorText(err));
    }
    if (ctx.Done()) return Fail(endedText(ctx, parent));
    return Ok();
  }

  Result<std::string> Read() override {
    size_t len = 0;  // of the message so far, which may come in fragments
    while (true) {
      Op& o = *ws_op_;
      {
        std::lock_guard lk(mu_);
        if (!ws_) return Fail(kClosedText);
        o.begin();
        DWORD rc = WinHttpWebSocketReceive(ws_, o.buffer.data() + len, static_cast<DWORD>(o.buffer.size() - len),
                                           nullptr, nullptr);
        if (rc != NO_ERROR) return Fail(errorText(rc));
      }
      if (!o.wait()) return Fail(kClosedText);
      if (o.error) {
        Close();
        return Fail(errorText(o.error));
      }
      if (o.type == WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE) {
        answerClose();
        return Fail("websocket: closed by the server");
      }
      len += o.bytes;
      if (len > kMaxWebSocketMessage) {
        Close();
        return Fail("websocket: message over " + std::to_string(kMaxWebSocketMessage) + " bytes");
      }
      if (o.type == WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE || o.type == WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE)
        return o.buffer.substr(0, len);
    }
  }

  void Close() override {
    HINTERNET h;
    {
      std::lock_guard lk(mu_);
      h = std::exchange(ws_, nullptr);
    }
    if (!h) return;
    ws_op_->end();
    WinHttpCloseHandle(h);  // aborts a receive in flight
  }

 private:
  // The server's close frame gets ours before the connection goes.
  void answerClose() {
    Op& o = *ws_op_;
    bool pending = false;
    {
      std::lock_guard lk(mu_);
      if (ws_) {
        o.begin();
        DWORD rc = WinHttpWebSocketShutdown(ws_, WINHTTP_WEB_SOCKET_SUCCESS_CLOSE_STATUS, nullptr, 0);
        pending = rc == ERROR_IO_PENDING;  // else done already, or failed
      }
    }
    if (pending) o.wait(std::chrono::seconds(1));
    Close();
  }

  static std::string endedText(const Context& ctx, const Context& parent) {
    // The caller's cancellation wins over our own limit when both have happened.
    const Context& c = parent.Done() ? parent : ctx;
    return Context::Clock::now() >= c.Deadline() ? control::kTimeoutText : control::kCancelledText;
  }

  Handle session_, connect_;
  std::mutex mu_;  // guards ws_: every use of it, and its closing
  HINTERNET ws_ = nullptr;
  std::shared_ptr<Op> ws_op_;
};

}  // namespace

Result<std::unique_ptr<WebSocket>> WebSocket::Dial(const Context& ctx, const std::string& url,
                                                   const std::string& token) {
  if (ctx.Done()) return Fail(control::kCancelledText);
  auto u = control::ParseURL(url);
  if (!u) return Fail("websocket: bad address " + url + ": " + u.error().Text());
  if (u->scheme != "ws" && u->scheme != "wss") return Fail("websocket: unsupported address " + url);
  auto ws = std::make_unique<WinHTTPWebSocket>();
  if (auto s = ws->Dial(ctx, *u, token); !s) return std::unexpected(s.error());
  return ws;
}

}  // namespace corvane::engine
