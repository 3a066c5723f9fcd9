// Hash-and-displace perfect hashing over text keys.
//
// A key is hashed once (SipHash-1-3, 128 bits, keyed with 0 and the map's
// `hash_key`); the hash picks a bucket, the bucket's displacement pair
// turns the hash into a slot. The generator chooses `hash_key` and the
// pairs so that every key of the map gets a slot of its own, and a lookup
// confirms the hit by comparing the key itself: every slot is occupied, so
// any unknown key lands on some entry and is turned away there.
//
// `PerfectHashMap` refers to constant data; entries must have a `path`
// member (the key). Copying the map copies references only.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "desktop/config/siphash.h"

namespace rz {

struct PhfHashes {
  std::uint32_t g;   // bucket selector: the upper half of h1
  std::uint32_t f1;  // low 32 bits of h1
  std::uint32_t f2;  // low 32 bits of h2
};

inline PhfHashes phf_hashes(std::string_view key, std::uint64_t hash_key) {
  const SipHash128 h = siphash13_128(0, hash_key, key);
  return {static_cast<std::uint32_t>(h.h1 >> 32), static_cast<std::uint32_t>(h.h1),
          static_cast<std::uint32_t>(h.h2)};
}

// Slot of a key whose bucket has the pair (d1, d2); the sum wraps at 2^32.
inline std::uint32_t phf_slot(const PhfHashes& h, std::uint32_t d1, std::uint32_t d2,
                              std::uint32_t slot_count) {
  const std::uint32_t mixed = d2 + h.f1 * d1 + h.f2;
  return mixed % slot_count;
}

using Displacement = std::pair<std::uint32_t, std::uint32_t>;

template <typename Entry>
struct PerfectHashMap {
  std::span<const Displacement> displacements;
  std::span<const Entry> slots;
  std::uint64_t hash_key = 0;

  // The entry stored under exactly `key` (bytes and length), or null.
  const Entry* find(std::string_view key) const {
    if (displacements.empty() || slots.empty()) return nullptr;
    const PhfHashes h = phf_hashes(key, hash_key);
    const auto& [d1, d2] = displacements[h.g % displacements.size()];
    const Entry& entry = slots[phf_slot(h, d1, d2, static_cast<std::uint32_t>(slots.size()))];
    return std::string_view(entry.path) == key ? &entry : nullptr;
  }
};

}  // namespace rz
