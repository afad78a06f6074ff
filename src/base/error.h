// Error and Result: the one error system of Corvane.
//
// An Error carries the text the user sees, an optional cause (kept so callers can test
// what went wrong underneath) and, for requests the server refused, the HTTP status.
// Errors are values; nothing throws across module boundaries.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace corvane {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}

  // "prefix" + cause.Text(), with the cause kept.
  static Error Wrap(std::string prefix, Error cause) {
    Error e(prefix + cause.Text());
    e.cause_ = std::make_shared<Error>(std::move(cause));
    return e;
  }
  // A refused HTTP request (APIError): the text is the message alone.
  static Error API(int status, std::string message) {
    Error e(std::move(message));
    e.status_ = status;
    return e;
  }

  const std::string& Text() const {
    static const std::string empty;
    return text_ ? *text_ : empty;
  }
  const Error* Cause() const { return cause_.get(); }
  // Non-zero only for APIError.
  int Status() const { return status_; }
  bool IsAPI() const { return status_ != 0; }

  // Walks the cause chain; true if any link has this exact text.
  bool Has(const std::string& text) const {
    for (const Error* e = this; e; e = e->Cause())
      if (e->Text() == text) return true;
    return false;
  }

 private:
  // Shared so that copying an error (a rejected datagram, say) never allocates.
  std::shared_ptr<const std::string> text_;
  std::shared_ptr<const Error> cause_;
  int status_ = 0;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }
inline Status Ok() { return {}; }

}  // namespace corvane
