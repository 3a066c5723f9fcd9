#include "core/mcp/sessions.h"

#include <array>

#include "base/text.h"
#include "seal/random.h"

namespace rz {

std::string new_session_id() {
  std::array<std::uint8_t, 16> bytes{};
  seal::random_fill(bytes.data(), bytes.size());
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  return hex_lower(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
}

std::string McpSessions::create() {
  std::string id = new_session_id();
  std::lock_guard l(m_);
  if (open_.emplace(id, true).second) order_.push_back(id);
  trim_locked();
  return id;
}

void McpSessions::end(const std::string& id) {
  std::lock_guard l(m_);
  auto [it, inserted] = open_.emplace(id, false);
  if (inserted) {
    order_.push_back(id);
    // Ending ids the server never handed out must not grow the table
    // without bound either: a client can send as many as it likes.
    trim_locked();
  } else {
    it->second = false;
  }
}

bool McpSessions::is_ended(const std::string& id) const {
  std::lock_guard l(m_);
  auto it = open_.find(id);
  return it != open_.end() && !it->second;
}

std::size_t McpSessions::size() const {
  std::lock_guard l(m_);
  return order_.size();
}

void McpSessions::trim_locked() {
  while (order_.size() > kLimit) {
    open_.erase(order_.front());
    order_.pop_front();
  }
}

}  // namespace rz
