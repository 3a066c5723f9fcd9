/*
 * Runs the proxy's side of a SOCKS5 handshake over a byte buffer and checks a requested target
 * against an allowed list. Input may arrive in pieces of any size: feed() appends it to buf_, and
 * step() consumes one complete message at a time, moving phase_ from greeting to auth to request
 * to done. Answers are appended to the caller's string, except the one for a successful CONNECT,
 * which the caller builds with connect_reply(). The target check is separate from the handshake,
 * so the caller has to make it after State::connect.
 */
#include "tunnel/socks5.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>

#include <array>
#include <cstring>
#include <optional>

#include "base/text.h"

namespace rz::tunnel {

namespace {

// The address bytes of an IPv4 or IPv6 literal, or none for a name.
std::optional<std::string> address_bytes(const std::string& host) {
  std::array<unsigned char, 16> buf{};
  if (inet_pton(AF_INET, host.c_str(), buf.data()) == 1) {
    return std::string(reinterpret_cast<char*>(buf.data()), 4);
  }
  std::string h = host;
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (inet_pton(AF_INET6, h.c_str(), buf.data()) == 1) {
    return std::string(reinterpret_cast<char*>(buf.data()), 16);
  }
  return std::nullopt;
}

bool same_secret(std::string_view a, std::string_view b) {
  // The sizes must match first, because CRYPTO_memcmp reads a.size() bytes from both.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

bool target_allowed(const std::vector<Target>& allowed, const Target& wanted) {
  const auto wanted_addr = address_bytes(wanted.host);
  for (const auto& a : allowed) {
    if (a.port != wanted.port) continue;
    const auto addr = address_bytes(a.host);
    if (addr && wanted_addr) {
      if (*addr == *wanted_addr) return true;
    } else if (!addr && !wanted_addr && iequals(a.host, wanted.host)) {
      return true;
    }
  }
  return false;
}

namespace socks5 {

std::string connect_reply(Reply code) {
  return std::string{5, static_cast<char>(code), 0, 1, 0, 0, 0, 0, 0, 0};
}

Handshake::Handshake(std::string user, std::string password)
    : user_(std::move(user)), password_(std::move(password)) {}

Handshake::State Handshake::feed(std::string_view bytes, std::string& out) {
  // After connect or failed the state is final and new bytes are not buffered.
  if (state_ != State::need_more) return state_;
  buf_.append(bytes);
  for (;;) {
    const Phase before = phase_;
    state_ = step(out);
    // step() returns need_more both when a message is incomplete and when one was finished. Only a
    // changed phase means the buffer may already hold the next message.
    if (state_ != State::need_more || phase_ == before) return state_;
  }
}

Handshake::State Handshake::step(std::string& out) {
  // Without the unsigned cast, a length byte above 127 could turn negative where char is signed.
  const auto byte = [this](std::size_t i) { return static_cast<unsigned char>(buf_[i]); };
  switch (phase_) {
    case Phase::greeting: {
      if (buf_.size() < 2) return State::need_more;
      if (byte(0) != 5) return State::failed;
      const std::size_t n = byte(1);
      if (buf_.size() < 2 + n) return State::need_more;
      bool offered = false;
      for (std::size_t i = 0; i < n; ++i) offered = offered || byte(2 + i) == 2;
      buf_.erase(0, 2 + n);
      if (!offered) {
        out += std::string{5, static_cast<char>(0xff)};
        return State::failed;
      }
      out += std::string{5, 2};
      phase_ = Phase::auth;
      return State::need_more;
    }
    case Phase::auth: {
      if (buf_.size() < 2) return State::need_more;
      if (byte(0) != 1) return State::failed;
      const std::size_t ulen = byte(1);
      // For a 2-byte name and a 3-byte password, the password length is at index 4, so 5 bytes are
      // needed here and 8 for the whole message.
      if (buf_.size() < 2 + ulen + 1) return State::need_more;
      const std::size_t plen = byte(2 + ulen);
      if (buf_.size() < 3 + ulen + plen) return State::need_more;
      // Both views point into buf_, so they must be compared before the erase.
      const std::string_view user(buf_.data() + 2, ulen);
      const std::string_view pass(buf_.data() + 3 + ulen, plen);
      // Both compared in full, whatever the first one gave.
      const bool ok = same_secret(user, user_) & same_secret(pass, password_);
      buf_.erase(0, 3 + ulen + plen);
      if (!ok) {
        out += std::string{1, 1};
        return State::failed;
      }
      out += std::string{1, 0};
      phase_ = Phase::request;
      return State::need_more;
    }
    case Phase::request: {
      if (buf_.size() < 5) return State::need_more;
      if (byte(0) != 5) return State::failed;
      const unsigned cmd = byte(1);
      const unsigned atyp = byte(3);
      std::size_t addr_len = 0;
      std::size_t start = 4;
      if (atyp == 1) {
        addr_len = 4;
      } else if (atyp == 4) {
        addr_len = 16;
      } else if (atyp == 3) {
        addr_len = byte(4);
        start = 5;
      } else {
        out += connect_reply(Reply::address_not_supported);
        return State::failed;
      }
      // An unknown address type is refused earlier because its length, and so the request's end,
      // can't be computed.
      if (buf_.size() < start + addr_len + 2) return State::need_more;
      if (cmd != 1) {
        out += connect_reply(Reply::command_not_supported);
        return State::failed;
      }
      const std::string raw = buf_.substr(start, addr_len);
      if (atyp == 3) {
        // An embedded NUL would end the host early in address_bytes(), which passes c_str() to
        // inet_pton.
        if (raw.empty() || raw.find('\0') != std::string::npos) {
          out += connect_reply(Reply::address_not_supported);
          return State::failed;
        }
        target_.host = raw;
      } else {
        char text[INET6_ADDRSTRLEN] = {};
        inet_ntop(atyp == 1 ? AF_INET : AF_INET6, raw.data(), text, sizeof text);
        target_.host = text;
      }
      // The port is big-endian: bytes 1 and 187 give 256 + 187 = 443.
      target_.port =
          static_cast<std::uint16_t>(byte(start + addr_len) << 8 | byte(start + addr_len + 1));
      // Whatever follows the request stays in buf_ for take_rest().
      buf_.erase(0, start + addr_len + 2);
      phase_ = Phase::done;
      return State::connect;
    }
    case Phase::done:
      return State::connect;
  }
  return State::failed;
}

}  // namespace socks5
}  // namespace rz::tunnel
