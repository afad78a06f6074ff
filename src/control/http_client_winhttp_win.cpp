// The Windows transport: WinHTTP in asynchronous mode. The calling thread waits for each
// step's completion callback or for its Context to end; on the latter it closes the
// request handle, which aborts the step in flight, and returns at once.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>

#include "base/encoding.h"
#include "control/http_client.h"
#include "control/proxy.h"
#include "control/url.h"
#include "sys/file.h"

namespace corvane::control {
namespace {

std::string errorText(DWORD code) {
  const bool own = code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST;
  std::string text = sys::SystemText(code, own ? GetModuleHandleW(L"winhttp.dll") : nullptr);
  if (text.empty()) text = "WinHTTP error " + std::to_string(code);
  return text;
}

std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%' && i + 2 < s.size()) {
      auto hex = HexDecode(s.substr(i + 1, 2));
      if (hex) {
        out += static_cast<char>((*hex)[0]);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// One request's state, shared with WinHTTP's callbacks. The request handle holds a
// reference (its context value) until its closing callback, so a request abandoned on
// cancellation may finish in the background without touching freed memory: the body it
// sends and the buffer it reads into live here too.
struct Op {
  std::string body;     // the request body, sent from here
  std::wstring headers;
  std::string buffer;   // WinHttpReadData writes here

  std::mutex mu;  // guards the fields below
  std::condition_variable cv;
  bool done = false;  // the step in flight completed
  DWORD error = 0;    // its error, 0 if none
  DWORD bytes = 0;    // bytes available or read
  bool ended = false; // the Context ended

  using Holder = std::shared_ptr<Op>;

  static void CALLBACK callback(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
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
        break;
      case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
        op.bytes = *static_cast<DWORD*>(info);
        break;
      case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
        op.bytes = length;
        break;
      case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
        op.error = static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError;
        break;
      default:
        return;
    }
    op.done = true;
    op.cv.notify_all();
  }

  void begin() {
    std::lock_guard lk(mu);
    done = false;
    error = 0;
    bytes = 0;
  }

  // Waits for the step started after begin(); false if the Context ended first.
  bool wait() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return done || ended; });
    return done && !ended;
  }
};

struct Session {
  HINTERNET handle = nullptr;
  bool tls13 = false;  // the system accepted TLS 1.3 as the only protocol
};

// The proxy, resolved by ProxyFor, as WinHTTP wants it: "host:port" and credentials.
struct ProxySetting {
  std::wstring hostPort, user, password;
};

Result<ProxySetting> proxySetting(const std::string& proxy) {
  ProxySetting out;
  if (proxy.empty()) return out;
  auto p = ParseURL(proxy);
  if (!p || p->scheme != "http" || p->host.empty()) return Fail("unsupported proxy: " + proxy);
  out.hostPort = Widen((p->bracketed ? "[" + p->host + "]" : p->host) + ":" + (p->port.empty() ? "80" : p->port));
  if (p->hasUser) {
    std::string user = p->user, pass;
    if (auto c = user.find(':'); c != std::string::npos) {
      pass = user.substr(c + 1);
      user.resize(c);
    }
    out.user = Widen(percentDecode(user));
    out.password = Widen(percentDecode(pass));
  }
  return out;
}

class WinHTTPClient final : public HTTPClient {
 public:
  explicit WinHTTPClient(HTTPOptions o) : opts_(std::move(o)) {}
  ~WinHTTPClient() override {
    for (auto& [proxy, s] : sessions_)
      if (s.handle) WinHttpCloseHandle(s.handle);
  }

  Result<HTTPResponse> Do(const Context& parent, const HTTPRequest& req) override {
    if (parent.Done()) return Fail(endedText(parent));
    auto u = ParseURL(req.url);
    if (!u || (u->scheme != "http" && u->scheme != "https")) return Fail("unsupported URL: " + req.url);
    bool secure = u->scheme == "https";
    auto proxy = proxySetting(opts_.proxy ? ProxyFor(req.url) : "");
    if (!proxy) return std::unexpected(proxy.error());
    auto session = sessionFor(proxy->hostPort);
    if (!session) return std::unexpected(session.error());
    // Refused rather than quietly falling back to an older TLS version.
    if (secure && !session->tls13) return Fail("TLS 1.3 недоступен в этой версии Windows");

    INTERNET_PORT port = u->port.empty() ? (secure ? 443 : 80) : static_cast<INTERNET_PORT>(std::stoi(u->port));
    std::wstring host = Widen(u->bracketed ? "[" + u->host + "]" : u->host);
    HINTERNET conn = WinHttpConnect(session->handle, host.c_str(), port, 0);
    if (!conn) return Fail(errorText(GetLastError()));
    struct ConnCloser {
      HINTERNET h;
      ~ConnCloser() { WinHttpCloseHandle(h); }
    } connCloser{conn};

    std::string object = u->path.empty() ? "/" : u->path;
    if (auto q = req.url.find('?'); q != std::string::npos) object += req.url.substr(q, req.url.find('#', q) - q);
    HINTERNET h = WinHttpOpenRequest(conn, Widen(req.method).c_str(), Widen(object).c_str(), nullptr,
                                     WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0);
    if (!h) return Fail(errorText(GetLastError()));

    auto op = std::make_shared<Op>();
    auto* holder = new Op::Holder(op);
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(holder);
    bool hooked = WinHttpSetOption(h, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context) &&
                  WinHttpSetStatusCallback(h, &Op::callback,
                                           WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
                                           0) != WINHTTP_INVALID_STATUS_CALLBACK;
    if (!hooked) {
      DWORD err = GetLastError();
      WinHttpCloseHandle(h);
      delete holder;
      return Fail(errorText(err));
    }
    // Closing the handle on every way out also aborts a step still in flight.
    struct Closer {
      HINTERNET h;
      ~Closer() { WinHttpCloseHandle(h); }
    } closer{h};

    auto setup = configure(h, *proxy);
    if (!setup) return std::unexpected(setup.error());

    Context ctx = opts_.timeout.count() > 0 ? parent.WithTimeout(opts_.timeout) : parent.WithCancel();
    CancelGuard guard(ctx, [op] {
      {
        std::lock_guard lk(op->mu);
        op->ended = true;
      }
      op->cv.notify_all();
    });
    // One asynchronous step: started by `start`, finished by its completion callback.
    const auto step = [&](auto start) -> std::optional<Error> {
      op->begin();
      if (!start()) return Error(errorText(GetLastError()));
      if (!op->wait()) return Error(endedText(ctx, parent));
      if (op->error) return Error(errorText(op->error));
      return std::nullopt;
    };

    for (const auto& [name, value] : req.headers) op->headers += Widen(name + ": " + value + "\r\n");
    if (req.body) op->body = *req.body;
    DWORD bodyLen = static_cast<DWORD>(op->body.size());
    void* bodyData = bodyLen ? op->body.data() : WINHTTP_NO_REQUEST_DATA;
    if (auto e = step([&] {
          return WinHttpSendRequest(h, op->headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : op->headers.c_str(),
                                    op->headers.empty() ? 0 : static_cast<DWORD>(-1L), bodyData, bodyLen, bodyLen,
                                    context);
        }))
      return Fail(*e);
    if (auto e = step([&] { return WinHttpReceiveResponse(h, nullptr); })) return Fail(*e);

    HTTPResponse resp;
    DWORD status = 0, size = sizeof status;
    if (!WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                             &status, &size, WINHTTP_NO_HEADER_INDEX))
      return Fail(errorText(GetLastError()));
    resp.status = static_cast<int>(status);
    DWORD locationSize = 0;
    WinHttpQueryHeaders(h, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &locationSize,
                        WINHTTP_NO_HEADER_INDEX);
    if (locationSize > 0) {
      std::wstring location(locationSize / sizeof(wchar_t), L'\0');
      if (WinHttpQueryHeaders(h, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX, location.data(), &locationSize,
                              WINHTTP_NO_HEADER_INDEX))
        resp.location = Narrow(std::wstring_view(location.data(), locationSize / sizeof(wchar_t)));
    }

    // From here on the answer has begun: failures are read errors.
    while (resp.body.size() < opts_.maxBody) {
      if (auto e = step([&] { return WinHttpQueryDataAvailable(h, nullptr); })) {
        resp.readError = *e;
        break;
      }
      if (op->bytes == 0) break;
      op->buffer.resize(std::min<size_t>(op->bytes, opts_.maxBody - resp.body.size()));
      if (auto e = step([&] {
            return WinHttpReadData(h, op->buffer.data(), static_cast<DWORD>(op->buffer.size()), nullptr);
          })) {
        resp.readError = *e;
        break;
      }
      if (op->bytes == 0) break;
      resp.body.append(op->buffer.data(), op->bytes);
    }
    return resp;
  }

 private:
  // One session per proxy setting, opened on first use: WinHTTP takes the proxy from the
  // session (Wine ignores it on a request).
  Result<Session> sessionFor(const std::wstring& proxy) {
    std::lock_guard lk(mu);
    auto it = sessions_.find(proxy);
    if (it != sessions_.end()) return it->second;
    Session s;
    s.handle = proxy.empty() ? WinHttpOpen(L"Corvane", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                           WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC)
                             : WinHttpOpen(L"Corvane", WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy.c_str(),
                                           WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    if (!s.handle) return Fail(errorText(GetLastError()));
    DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
    s.tls13 = WinHttpSetOption(s.handle, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
    sessions_[proxy] = s;
    return s;
  }

  // Per request: proxy credentials, no redirects, per-step time limits as a second line of
  // defence behind the Context's.
  Status configure(HINTERNET h, const ProxySetting& proxy) {
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(h, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
    if (int ms = static_cast<int>(opts_.timeout.count()); ms > 0) WinHttpSetTimeouts(h, ms, ms, ms, ms);
    if (!proxy.user.empty()) {
      std::wstring user = proxy.user, password = proxy.password;
      WinHttpSetOption(h, WINHTTP_OPTION_PROXY_USERNAME, user.data(), static_cast<DWORD>(user.size()));
      WinHttpSetOption(h, WINHTTP_OPTION_PROXY_PASSWORD, password.data(), static_cast<DWORD>(password.size()));
    }
    return Ok();
  }

  static std::string endedText(const Context& ctx, const Context& parent) {
    // The caller's cancellation wins over our own limit when both have happened.
    if (parent.Done()) return endedText(parent);
    return endedText(ctx);
  }
  static std::string endedText(const Context& ctx) {
    return Context::Clock::now() >= ctx.Deadline() ? kTimeoutText : kCancelledText;
  }

  HTTPOptions opts_;
  std::mutex mu;  // guards sessions_
  std::map<std::wstring, Session> sessions_;
};

}  // namespace

std::unique_ptr<HTTPClient> NewHTTPClient(const HTTPOptions& options) { return std::make_unique<WinHTTPClient>(options); }

}  // namespace corvane::control
