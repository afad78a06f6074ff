// The Linux transport: libcurl's multi interface, so that a cancelled Context can wake the
// wait at once (curl_multi_wakeup) instead of at the next progress callback.
#include <curl/curl.h>

#include <atomic>
#include <mutex>

#include "control/http_client.h"
#include "control/proxy.h"

namespace corvane::control {
namespace {

struct Transfer {
  size_t limit;
  std::string body;
  bool full = false;  // the limit was reached; curl was told to stop

  static size_t write(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    size_t len = size * n;
    size_t room = t->limit - t->body.size();
    if (len > room) {
      t->body.append(data, room);
      t->full = true;
      return 0;  // ends the transfer: the rest is not read
    }
    t->body.append(data, len);
    return len;
  }
};

class CurlClient final : public HTTPClient {
 public:
  explicit CurlClient(HTTPOptions o) : opts_(std::move(o)) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }

  Result<HTTPResponse> Do(const Context& ctx, const HTTPRequest& req) override {
    if (ctx.Done()) return Fail(endedText(ctx));

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
    std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), curl_multi_cleanup);
    if (!easy || !multi) return Fail("libcurl: out of memory");
    CURL* e = easy.get();

    char errbuf[CURL_ERROR_SIZE] = {0};
    Transfer transfer{opts_.maxBody, {}, false};
    curl_slist* headers = nullptr;
    bool hasType = false;
    for (const auto& [name, value] : req.headers) {
      headers = curl_slist_append(headers, (name + ": " + value).c_str());
      if (strcaseEq(name, "Content-Type")) hasType = true;
    }
    // curl would otherwise add a form Content-Type to bodies and "Expect" to large ones.
    if (req.body && !hasType) headers = curl_slist_append(headers, "Content-Type:");
    headers = curl_slist_append(headers, "Expect:");
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(headers, curl_slist_free_all);

    curl_slist* resolve = nullptr;
    for (const auto& [hostPort, addr] : opts_.resolve)
      resolve = curl_slist_append(resolve, (hostPort + ":" + addr).c_str());
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> resolveList(resolve, curl_slist_free_all);

    curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
    // "." and ".." are names a segment may carry; curl would otherwise resolve them away.
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(opts_.timeout.count()));
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_3));
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    std::string proxy = opts_.proxy ? ProxyFor(req.url) : "";
    curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());  // "" switches curl's own variables off
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headerList.get());
    if (resolveList) curl_easy_setopt(e, CURLOPT_RESOLVE, resolveList.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::write);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer);
    if (req.body) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body->data());
      if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    } else if (req.method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }

    curl_multi_add_handle(multi.get(), e);
    std::atomic<bool> cancelled{false};
    CURLcode result = CURLE_OK;
    {
      CURLM* m = multi.get();
      CancelGuard guard(ctx, [&cancelled, m] {
        cancelled = true;
        curl_multi_wakeup(m);
      });
      int running = 1;
      while (!cancelled) {
        CURLMcode mc = curl_multi_perform(m, &running);
        if (mc != CURLM_OK) {
          curl_multi_remove_handle(m, e);
          return Fail(std::string("libcurl: ") + curl_multi_strerror(mc));
        }
        if (running == 0) break;
        curl_multi_poll(m, nullptr, 0, 1000, nullptr);
      }
      if (!cancelled) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(m, &left))
          if (msg->msg == CURLMSG_DONE) result = msg->data.result;
      }
    }
    curl_multi_remove_handle(multi.get(), e);

    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    std::string cause = cancelled                              ? endedText(ctx)
                        : result == CURLE_OPERATION_TIMEDOUT ? kTimeoutText
                        : errbuf[0]                           ? std::string(errbuf)
                                                              : std::string(curl_easy_strerror(result));
    bool failed = cancelled || (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && transfer.full));
    if (failed && status == 0) return Fail(cause);

    HTTPResponse resp;
    resp.status = static_cast<int>(status);
    resp.body = std::move(transfer.body);
    curl_header* location = nullptr;
    if (curl_easy_header(e, "Location", 0, CURLH_HEADER, -1, &location) == CURLHE_OK) resp.location = location->value;
    if (failed) resp.readError = Error(cause);
    return resp;
  }

 private:
  static bool strcaseEq(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
      if ((a[i] | 0x20) != (b[i] | 0x20)) return false;
    return true;
  }

  static std::string endedText(const Context& ctx) {
    return Context::Clock::now() >= ctx.Deadline() ? kTimeoutText : kCancelledText;
  }

  HTTPOptions opts_;
};

}  // namespace

std::unique_ptr<HTTPClient> NewHTTPClient(const HTTPOptions& options) { return std::make_unique<CurlClient>(options); }

}  // namespace corvane::control
