// The share document: its text, its reading, its sealing with the
// connection's write key, and the rules by which a share request becomes one.
#include "base/lang.h"
#include "core/runtime/core.h"
#include "core/share/sharing.h"
#include "core/workspace/store.h"
#include "seal/base64.h"
#include "seal/sym.h"

namespace rz {

namespace {

// Turns a share document into text and back, seals it with the connection's write key, and checks
// a user's share request before it becomes a document. Sealing goes from share_doc_text to
// seal_share_doc_with, bound to a context that begins with this label; opening needs the same
// label, ids and epoch, so changing any of them makes existing documents unreadable. Throughout,
// no access is expressed by absence, never by a stored none. lowered_members compares two
// resulting access maps to find who lost something.
constexpr std::string_view kShareDocLabel = "rozuzover/share-doc/v1";

Result<ShareDoc> unreadable(std::string why) {
  return fail(RpcError::make(ErrorCode::parse, "share document: " + std::move(why)));
}

// A level as the document writes it; none when it is not one.
std::optional<Access> level_of(const Json& v) {
  auto a = read_access(v);
  if (!a) return std::nullopt;
  return *a;
}

// Shared by both text shapes. `all` may be null, but an unknown level anywhere fails the entire
// document rather than losing one share.
Result<ShareDoc> doc_of(const Json& all, const Json& members) {
  ShareDoc doc;
  if (!all.is_null()) {
    auto a = level_of(all);
    if (!a) return unreadable("a level is not one");
    if (*a != Access::none) doc.all = *a;
  }
  if (!members.is_object()) return unreadable("members is not an object");
  for (const auto& [id, level] : members.items()) {
    auto a = level_of(level);
    if (!a) return unreadable("a level is not one");
    // Dropping none keeps a document equal to one in which the member was never listed.
    if (*a != Access::none) doc.members[id] = *a;
  }
  return doc;
}

}  // namespace

std::string share_doc_text(const ShareDoc& doc) {
  Json j = Json::object();
  j["all"] = doc.all ? Json(access_text(*doc.all)) : Json(nullptr);
  j["members"] = access_json(doc.members);
  return to_text(j);
}

// Reads the object that share_doc_text writes, and also an array of exactly two: the level for
// everyone, then the members.
Result<ShareDoc> read_share_doc(std::string_view text) {
  std::vector<std::string> repeated;
  JsonParseFailure failure;
  auto parsed = parse_json_noting_repeats(text, {}, repeated, failure);
  if (!parsed) return unreadable(failure.what);
  // With a repeated "members" or "all" it would be unclear which value counts, so the document is
  // refused.
  for (const auto& name : repeated) {
    if (name == "members" || name == "all") return unreadable("a repeated " + name);
  }
  if (parsed->is_array()) {
    if (parsed->size() != 2) return unreadable("an array of other than two");
    return doc_of((*parsed)[0], (*parsed)[1]);
  }
  if (!parsed->is_object()) return unreadable("not an object");
  auto members = parsed->find("members");
  if (members == parsed->end()) return unreadable("no members");
  auto all = parsed->find("all");
  // A missing "all" reads like null, not shared with everyone, whereas a missing "members" has
  // already been refused above.
  return doc_of(all == parsed->end() ? Json(nullptr) : *all, *members);
}

// Stricter than read_share_doc, since it also checks the ids against the workspace: the first bad
// level or unknown member rejects the request. It only builds the document; nothing is sealed or
// stored.
Result<ShareDoc> parse_share_request(const ReadParams& request, const Workspace& ws) {
  ShareDoc doc;
  // An absent, empty or "none" value all leave `all` unset.
  const std::string all = request.text("all").value_or("none");
  if (all == "read") {
    doc.all = Access::read;
  } else if (all == "write") {
    doc.all = Access::write;
  } else if (!all.empty() && all != "none") {
    return fail(RpcError::msg(
        ErrorCode::bad_request,
        tr("共享给所有人只能是只读或读写", "Sharing with everyone is read-only or read-write")));
  }
  for (const auto& [id, value] : request.entries("members")) {
    if (!value) continue;
    const std::string& level = value->get_ref<const std::string&>();
    // Comes before the membership check, so taking a share away from someone who has left the team
    // is not an error.
    if (level == "none") continue;
    if (level != "read" && level != "write")
      return fail(RpcError::msg(ErrorCode::bad_request,
                                tr("共享只能是只读或读写", "A share is read-only or read-write")));
    // The requester's own entry is ignored silently, whatever valid level it has.
    if (id == ws.me.member_id) continue;
    bool active = false;
    for (const auto& m : ws.members) active = active || (m.id == id && m.status == "active");
    if (!active)
      return fail(RpcError::msg(
          ErrorCode::bad_request,
          tr("只能共享给团队里的成员", "You can only share with members of the team")));
    doc.members[id] = level == "write" ? Access::write : Access::read;
  }
  return doc;
}

// For workspace w1, connection c1 and epoch 5 this gives the label followed by "|w1|c1|5". Sealing
// and opening must both build it here, as the text has to match byte for byte.
std::string share_doc_context(std::string_view ws_id, std::string_view conn_id,
                              std::int64_t epoch) {
  std::string out(kShareDocLabel);
  out += '|';
  out += ws_id;
  out += '|';
  out += conn_id;
  out += '|';
  out += std::to_string(epoch);
  return out;
}

// Takes the key directly, which a rotation needs because its new write key is not stored yet at
// that time.
std::string seal_share_doc_with(const seal::SecretBytes& write_key, std::string_view ws_id,
                                std::string_view conn_id, std::int64_t epoch, const ShareDoc& doc) {
  const std::string text = share_doc_text(doc);
  return seal::b64_encode_nopad(
      seal::seal_sym(write_key.fixed<32>(), seal::as_bytes(text),
                     seal::as_bytes(share_doc_context(ws_id, conn_id, epoch))));
}

// Uses the stored write key of exactly this epoch; nullopt means this computer doesn't hold it.
std::optional<std::string> seal_share_doc(const Core& core, std::string_view ws_id,
                                          std::string_view conn_id, std::int64_t epoch,
                                          const ShareDoc& doc) {
  auto key = load_env_key(core, ws_id, conn_id, "write", epoch);
  if (!key) return std::nullopt;
  return seal_share_doc_with(*key, ws_id, conn_id, epoch, doc);
}

// Turns a missing key into an error the user can read, so callers can pass on a lookup result
// directly.
Result<seal::SecretBytes> require_write_key(std::optional<seal::SecretBytes> key) {
  if (!key)
    return fail(RpcError::msg(ErrorCode::forbidden,
                              tr("这台电脑没有这个连接的读写密钥",
                                 "This computer doesn't hold this connection's read-write key")));
  return std::move(*key);
}

// Ids whose level went down, in the order of the old map. With old {a: write, b: read, c: read}
// and new {a: read, c: write, d: read} the result is a and b: b is absent and counts as none,
// while c was raised and d is new.
std::vector<std::string> lowered_members(const AccessMap& old_map, const AccessMap& new_map) {
  std::vector<std::string> out;
  for (const auto& [id, level] : old_map) {
    auto it = new_map.find(id);
    const Access now = it == new_map.end() ? Access::none : it->second;
    if (now < level) out.push_back(id);
  }
  return out;
}

}  // namespace rz
