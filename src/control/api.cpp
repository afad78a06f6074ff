#include "control/api.h"

#include "base/version.h"
#include "control/endpoints.h"
#include "control/server.h"
#include "control/text.h"
#include "control/url.h"

namespace corvane::control {

std::string_view ProgramVersion() { return kVersion; }

namespace {

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

// Reads a JSON object member by name without regard to letter case; the last match wins.
// false if the text is not a JSON object (or null) or the member is not a text.
bool memberText(std::string_view text, const char* name, std::string& out) {
  auto j = nlohmann::ordered_json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded() || !(j.is_object() || j.is_null())) return false;
  if (j.is_null()) return true;
  for (const auto& [key, value] : j.items()) {
    if (!equalFold(key, name) || value.is_null()) continue;
    if (!value.is_string()) return false;
    out = value.get<std::string>();
  }
  return true;
}

}  // namespace

Decoder Member(const char* name, std::string& out) {
  return [name, &out](std::string_view answer) -> Status {
    if (!memberText(answer, name, out)) return Fail("invalid JSON answer");
    return Ok();
  };
}

Result<std::unique_ptr<API>> NewAPI(std::shared_ptr<store::Store> store, std::string_view server,
                                    std::string_view account, APIOptions options) {
  store::Config cfg = store->Snapshot();
  auto address = NormalizeServer(server);
  if (!address) return std::unexpected(address.error());
  auto u = ParseURL(*address);
  if (!u) return Fail("Укажите только домен сервера и, при необходимости, порт");
  bool local = IsLoopbackHost(u->host);
  if (u->scheme == "http" && !local && !cfg.AllowHTTP)
    return Fail("Требуется HTTPS. Для тестовой LAN используйте запуск с --allow-http");
  if (!u->path.empty() && u->path != "/api") return Fail("Адрес сервера должен содержать только домен и порт");

  std::unique_ptr<API> api(new API());
  api->base_ = *address + "/api";
  api->profileKey_ = api->base_ + "|" + ToLower(TrimSpace(account));
  api->store_ = std::move(store);
  HTTPOptions http = options.http;
  http.maxBody = kMaxAnswer;
  api->http_ = NewHTTPClient(http);
  api->clock_ = options.now ? std::move(options.now) : [] { return std::chrono::system_clock::now(); };
  return api;
}

std::chrono::system_clock::time_point API::now() const { return clock_(); }

model::User API::User() const {
  std::lock_guard lk(userMu);
  return user_;
}

void API::setUser(model::User u) {
  std::lock_guard lk(userMu);
  user_ = std::move(u);
}

Status API::raw(const Context& ctx, std::string_view method, std::string_view path, const std::string& access,
                const Body& body, const Decoder& result) {
  HTTPRequest req;
  req.method = method;
  req.url = base_ + std::string(path);
  if (body) {
    try {
      req.body = body->dump();
    } catch (const nlohmann::json::exception& e) {
      return Fail(std::string("cannot encode the request: ") + e.what());
    }
    req.headers.emplace_back("Content-Type", "application/json");
  }
  if (!access.empty()) req.headers.emplace_back("Authorization", "Bearer " + access);

  auto resp = http_->Do(ctx, req);
  if (!resp) return Fail(Error::Wrap("Не удалось связаться с сервером: ", resp.error()));
  if (resp->readError) return Fail(*resp->readError);

  if (resp->status >= 200 && resp->status <= 299) {
    if (!result) return Ok();
    if (!result(resp->body)) return Fail("Некорректный ответ сервера");
    return Ok();
  }
  std::string message;
  memberText(resp->body, "error", message);
  if (message.empty()) message = "Сервер вернул HTTP " + std::to_string(resp->status);
  return Fail(Error::API(resp->status, message));
}

bool API::due() const { return access_.empty() || now() > expires_; }

Status API::Call(const Context& ctx, std::string_view method, std::string_view path, const Body& body,
                 const Decoder& result) {
  std::lock_guard lk(mu);
  if (due()) {
    if (auto s = renew(ctx); !s) return s;
  }
  auto s = raw(ctx, method, path, access_, body, result);
  if (s || s.error().Status() != 401) return s;
  if (auto r = renew(ctx); !r) return r;
  return raw(ctx, method, path, access_, body, result);
}

Result<std::string> API::Token(const Context& ctx) {
  std::lock_guard lk(mu);
  if (due()) {
    if (auto s = renew(ctx); !s) return std::unexpected(s.error());
  }
  return access_;
}

Status API::renew(const Context& ctx) {
  store::Profile profile = Profile();
  if (profile.Refresh.empty()) {
    if (deviceMode_) return deviceAccess(ctx, store_->Snapshot().DeviceName);
    return Fail(Error::API(401, "Войдите в аккаунт"));
  }
  auto tokens = RefreshTokens(ctx, *this, profile.Refresh);
  if (!tokens) {
    if (tokens.error().Status() == 401 && deviceMode_) return deviceAccess(ctx, store_->Snapshot().DeviceName);
    return std::unexpected(tokens.error());
  }
  access_ = tokens->Access;
  expires_ = now() + kAccessLifetime;
  setUser(tokens->User);
  return store_->Update([&](store::Config& c) {
    if (!c.Profiles) c.Profiles.emplace();
    (*c.Profiles)[profileKey_].Refresh = tokens->Refresh;
  });
}

}  // namespace corvane::control
