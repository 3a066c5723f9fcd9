#include "tunnel/error.h"

namespace rz::tunnel {

std::string TunnelError::describe() const {
  switch (kind) {
    case Kind::Connect:
      return "connect: " + text;
    case Kind::Auth:
      return "auth: " + text;
    case Kind::HostKeyUnknown:
      return "host key unknown: " + got;
    case Kind::HostKeyChanged:
      return "host key changed: expected " + expected + ", got " + got;
    case Kind::Forward:
      return "forward: " + text;
    case Kind::Dropped:
      return "dropped: " + text;
  }
  return text;
}

std::ostream& operator<<(std::ostream& os, const TunnelError& e) { return os << e.describe(); }

}  // namespace rz::tunnel
