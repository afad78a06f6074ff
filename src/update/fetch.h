// GET with redirects followed under a policy, and the URL arithmetic it needs. Internal to
// the update module.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "control/http_client.h"
#include "control/url.h"

namespace corvane::update {

// A client of the update's own: TLS 1.3 at least, never a proxy, no time limit but the
// caller's Context, at most `maxBody` bytes of an answer.
control::HTTPOptions httpOptions(size_t maxBody);

// Decides whether a redirect to `target` may be followed when `made` requests have been
// sent so far; `from` is the address that answered with the redirect.
using RedirectPolicy = std::function<Status(const control::URL& from, const control::URL& target, int made)>;

// Any http or https address, at most ten redirects.
Status followAny(const control::URL& from, const control::URL& target, int made);
// Only https to the same host and port, at most three redirects.
Status followSameHost(const control::URL& from, const control::URL& target, int made);

// GET without authorisation; redirects (301, 302, 303, 307, 308 with a Location) are
// followed while the policy allows it, and the last answer is returned.
Result<control::HTTPResponse> fetch(const Context& ctx, control::HTTPClient& client, const std::string& url,
                                    const RedirectPolicy& policy);

// `ref` resolved against `base` as a relative reference: the path with "." and ".."
// segments removed, the fragment dropped.
Result<std::string> resolveReference(const control::URL& base, std::string_view ref);

// "scheme://host[:port]/path[?query]".
std::string urlText(const control::URL& u);

}  // namespace corvane::update
