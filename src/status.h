// A small value for the outcome of an operation that can fail in an expected way: success, or an
// error with the text that the user is shown. Cheap to copy; the OK value holds no text.
#ifndef WEXIL_STATUS_H_
#define WEXIL_STATUS_H_

#include <optional>
#include <string>
#include <utility>

namespace wexil {

class Status {
 public:
  // Success.
  Status() = default;
  static Status OK() { return Status(); }
  // A failure with the given error text, which must not be empty to be meaningful; it is shown
  // to the user as it stands.
  static Status Error(std::string text) { return Status(std::move(text)); }

  bool ok() const { return !text_.has_value(); }
  // The error text; empty for success.
  const std::string& message() const {
    static const std::string kEmpty;
    return text_ ? *text_ : kEmpty;
  }

 private:
  explicit Status(std::string text) : text_(std::move(text)) {}
  std::optional<std::string> text_;
};

}  // namespace wexil

#endif  // WEXIL_STATUS_H_
