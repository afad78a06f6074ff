// The Windows transport: WinHTTP in asynchronous mode. The calling thread waits for each
// step's completion callback or for its Context to end; on the latter it closes the
// request handle, which aborts the step in flight, and waits for the handle's closing
// callback before its state goes away.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "base/encoding.h"
#include "control/http_client.h"
#include "control/proxy.h"
#include "control/url.h"

namespace corvane::control {
namespace {

std::string errorText(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS;
  HMODULE mod = nullptr;
  if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) {
    mod = GetModuleHandleW(L"winhttp.dll");
    flags |= FORMAT_MESSAGE_FROM_HMODULE;
  } else {
    flags |= FORMAT_MESSAGE_FROM_SYSTEM;
  }
  DWORD n = FormatMessageW(flags, mod, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf) {
    text = Narrow(std::wstring_view(buf, n));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
      text.pop_back();
  }
  if (buf) LocalFree(buf);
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

// What the completion callback reports for one request; lives until the handle has closed.
struct Op {
  std::mutex mu;  // guards the fields below
  std::condition_variable cv;
  bool done = false;     // the step in flight completed
  DWORD error = 0;       // its error, 0 if none
  DWORD bytes = 0;       // bytes available or read
  bool closing = false;  // the request handle's last callback has come
  bool ended = false;    // the Context ended

  static void CALLBACK callback(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
    auto* op = reinterpret_cast<Op*>(context);
    if (!op) return;
    std::lock_guard lk(op->mu);
    switch (status) {
      case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
      case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
        op->done = true;
        break;
      case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
        op->bytes = *static_cast<DWORD*>(info);
        op->done = true;
        break;
      case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
        op->bytes = length;
        op->done = true;
        break;
      case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
        op->error = static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError;
        op->done = true;
        break;
      case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
        op->closing = true;
        break;
      default:
        return;
    }
    op->cv.notify_all();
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

class WinHTTPClient final : public HTTPClient {
 public:
  explicit WinHTTPClient(HTTPOptions o) : opts_(std::move(o)) {
    session_ = WinHttpOpen(L"Corvane", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                           WINHTTP_FLAG_ASYNC);
    if (!session_) {
      openError_ = GetLastError();
      return;
    }
    DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
    tls13_ = WinHttpSetOption(session_, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
  }
  ~WinHTTPClient() override {
    if (session_) WinHttpCloseHandle(session_);
  }

  Result<HTTPResponse> Do(const Context& parent, const HTTPRequest& req) override {
    if (parent.Done()) return Fail(endedText(parent));
    if (!session_) return Fail(errorText(openError_));
    auto u = ParseURL(req.url);
    if (!u || (u->scheme != "http" && u->scheme != "https")) return Fail("unsupported URL: " + req.url);
    bool secure = u->scheme == "https";
    // Refused rather than quietly falling back to an older TLS version.
    if (secure && !tls13_) return Fail("TLS 1.3 недоступен в этой версии Windows");

    INTERNET_PORT port = u->port.empty() ? (secure ? 443 : 80) : static_cast<INTERNET_PORT>(std::stoi(u->port));
    std::wstring host = Widen(u->bracketed ? "[" + u->host + "]" : u->host);
    HINTERNET conn = WinHttpConnect(session_, host.c_str(), port, 0);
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

    Op op;
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&op);
    bool hooked = WinHttpSetOption(h, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context) &&
                  WinHttpSetStatusCallback(h, &Op::callback,
                                           WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
                                           0) != WINHTTP_INVALID_STATUS_CALLBACK;
    // The handle is closed here on every path, and the state lives until its last callback.
    struct Closer {
      HINTERNET h;
      Op& op;
      bool hooked;
      ~Closer() {
        WinHttpCloseHandle(h);
        if (!hooked) return;
        std::unique_lock lk(op.mu);
        op.cv.wait(lk, [&] { return op.closing; });
      }
    } closer{h, op, hooked};
    if (!hooked) return Fail(errorText(GetLastError()));

    auto setup = configure(h, req.url);
    if (!setup) return std::unexpected(setup.error());

    Context ctx = parent.WithTimeout(opts_.timeout);
    CancelGuard guard(ctx, [&op] {
      {
        std::lock_guard lk(op.mu);
        op.ended = true;
      }
      op.cv.notify_all();
    });
    const auto stopped = [&]() -> Result<HTTPResponse> { return Fail(endedText(ctx, parent)); };

    std::wstring headers;
    for (const auto& [name, value] : req.headers) headers += Widen(name + ": " + value + "\r\n");
    DWORD bodyLen = req.body ? static_cast<DWORD>(req.body->size()) : 0;
    void* bodyData = req.body && bodyLen ? const_cast<char*>(req.body->data()) : WINHTTP_NO_REQUEST_DATA;
    op.begin();
    if (!WinHttpSendRequest(h, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                            headers.empty() ? 0 : static_cast<DWORD>(-1L), bodyData, bodyLen, bodyLen, context))
      return Fail(errorText(GetLastError()));
    if (!op.wait()) return stopped();
    if (op.error) return Fail(errorText(op.error));

    op.begin();
    if (!WinHttpReceiveResponse(h, nullptr)) return Fail(errorText(GetLastError()));
    if (!op.wait()) return stopped();
    if (op.error) return Fail(errorText(op.error));

    HTTPResponse resp;
    DWORD status = 0, size = sizeof status;
    if (!WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                             &status, &size, WINHTTP_NO_HEADER_INDEX))
      return Fail(errorText(GetLastError()));
    resp.status = static_cast<int>(status);

    // From here on the answer has begun: failures are read errors.
    std::string chunk;
    while (resp.body.size() < opts_.maxBody) {
      op.begin();
      if (!WinHttpQueryDataAvailable(h, nullptr)) {
        resp.readError = Error(errorText(GetLastError()));
        break;
      }
      if (!op.wait()) {
        resp.readError = Error(endedText(ctx, parent));
        break;
      }
      if (op.error) {
        resp.readError = Error(errorText(op.error));
        break;
      }
      if (op.bytes == 0) break;
      size_t want = std::min<size_t>(op.bytes, opts_.maxBody - resp.body.size());
      chunk.resize(want);
      op.begin();
      if (!WinHttpReadData(h, chunk.data(), static_cast<DWORD>(want), nullptr)) {
        resp.readError = Error(errorText(GetLastError()));
        break;
      }
      if (!op.wait()) {
        resp.readError = Error(endedText(ctx, parent));
        break;
      }
      if (op.error) {
        resp.readError = Error(errorText(op.error));
        break;
      }
      if (op.bytes == 0) break;
      resp.body.append(chunk.data(), op.bytes);
    }
    return resp;
  }

 private:
  // Per request: proxy, no redirects, per-step time limits as a second line of defence.
  Status configure(HINTERNET h, const std::string& url) {
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(h, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
    int ms = static_cast<int>(opts_.timeout.count());
    WinHttpSetTimeouts(h, ms, ms, ms, ms);

    std::string proxy = ProxyFor(url);
    if (proxy.empty()) return Ok();
    auto p = ParseURL(proxy);
    if (!p || p->scheme != "http" || p->host.empty()) return Fail("unsupported proxy: " + proxy);
    std::wstring hostPort =
        Widen((p->bracketed ? "[" + p->host + "]" : p->host) + ":" + (p->port.empty() ? "80" : p->port));
    WINHTTP_PROXY_INFO info{WINHTTP_ACCESS_TYPE_NAMED_PROXY, hostPort.data(), nullptr};
    if (!WinHttpSetOption(h, WINHTTP_OPTION_PROXY, &info, sizeof info)) return Fail(errorText(GetLastError()));
    if (p->hasUser) {
      std::string user = p->user, pass;
      if (auto c = user.find(':'); c != std::string::npos) {
        pass = user.substr(c + 1);
        user.resize(c);
      }
      std::wstring wu = Widen(percentDecode(user)), wp = Widen(percentDecode(pass));
      WinHttpSetOption(h, WINHTTP_OPTION_PROXY_USERNAME, wu.data(), static_cast<DWORD>(wu.size()));
      WinHttpSetOption(h, WINHTTP_OPTION_PROXY_PASSWORD, wp.data(), static_cast<DWORD>(wp.size()));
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
  HINTERNET session_ = nullptr;
  DWORD openError_ = 0;
  bool tls13_ = false;
};

}  // namespace

std::unique_ptr<HTTPClient> NewHTTPClient(const HTTPOptions& options) { return std::make_unique<WinHTTPClient>(options); }

}  // namespace corvane::control
