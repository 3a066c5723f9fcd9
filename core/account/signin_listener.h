// The sign-in's loopback listener and the values of one sign-in attempt.
//
// The listener takes one connection at a time on 127.0.0.1, reads it once
// (at most 8192 bytes, within the read limit), answers it and closes it.
// Only "/auth" with this attempt's state value ends the wait: with the code
// when the callback carries one, else as cancelled. Every other request (a
// site icon, a stale or missing state) gets "404 Not Found" and the wait
// goes on, until the whole wait's limit passes.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/exec.h"
#include "base/sync.h"

namespace rz {

// The decoded value of the first pair named `name` whose value decodes to
// valid UTF-8; keys are compared undecoded.
std::optional<std::string> query_param(std::string_view query, std::string_view name);

// A PKCE-style verifier (48 random bytes, base64url: 64 characters), its
// challenge (SHA-256 of the verifier's text, base64url: 43) and the state
// value (16 random bytes, base64url: 22).
struct SignInSecrets {
  std::string verifier, challenge, state;
};
SignInSecrets draw_sign_in_secrets();
std::string sign_in_challenge(std::string_view verifier);

// The page the browser shows once the callback arrived, in the current
// interface language.
std::string signed_in_page();

struct CallbackOutcome {
  // ended: the program began to end while the browser was awaited.
  enum class Kind { code, cancelled, timed_out, ended };
  Kind kind = Kind::cancelled;
  std::string code;
};

class SignInListener {
 public:
  // Binds 127.0.0.1:0 on the calling task's executor; `internal` with the
  // system's text when that fails.
  static Task<Result<std::unique_ptr<SignInListener>>> bind();
  ~SignInListener();
  int port() const;
  // "http://127.0.0.1:<port>/auth".
  std::string return_address() const;
  // Serves connections until the matching callback, until `wait_limit` has
  // passed, or until `ending` turns true (or is closed); each connection is
  // read once within `read_limit`.
  Task<CallbackOutcome> wait(std::string state, std::chrono::milliseconds wait_limit,
                             std::chrono::milliseconds read_limit,
                             std::shared_ptr<Watched<bool>> ending);

  struct Impl;

 private:
  explicit SignInListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace rz
