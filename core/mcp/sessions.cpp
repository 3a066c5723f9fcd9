/*
 * Keeps two mirrored maps under one mutex, so that a lookup goes by id and an eviction by age.
 * Each change must reach both maps within the same lock, or create would evict by an entry whose
 * id is no longer live.
 */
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
  std::uint64_t serial = next_++;
  if (!live_.emplace(id, serial).second) return id;  // 128 random bits: never in practice
  order_.emplace(serial, id);
  // Serials only grow, so the first entry of order_ is the oldest id. The new id has the highest
  // serial.
  while (live_.size() > kLimit) {
    live_.erase(order_.begin()->second);
    order_.erase(order_.begin());
  }
  return id;
}

bool McpSessions::end(const std::string& id) {
  std::lock_guard l(m_);
  auto it = live_.find(id);
  if (it == live_.end()) return false;
  order_.erase(it->second);
  live_.erase(it);
  return true;
}

bool McpSessions::is_live(const std::string& id) const {
  std::lock_guard l(m_);
  return live_.contains(id);
}

std::size_t McpSessions::size() const {
  std::lock_guard l(m_);
  return live_.size();
}

}  // namespace rz
