// Mapping of updater failures to the texts of the update status.
#include "desktop/update/failure.h"

#include "base/lang.h"

namespace rz::update {

// Packs updater failures into RpcError records and turns them back into text for the person. The
// kind travels as a string in the record's data: update_failure writes the name given here, and
// failure_kind finds the kind again by comparing with the same names, so both directions stay in
// step. update_error_text picks its sentence from that kind and falls back to the record's own
// message. A new kind needs a case here and an entry in failure_kind's list, or it reads back as
// other.
std::string_view failure_kind_name(FailureKind kind) {
  switch (kind) {
    case FailureKind::no_platform:
      return "no_platform";
    case FailureKind::request:
      return "request";
    case FailureKind::timed_out:
      return "timed_out";
    case FailureKind::signature:
      return "signature";
    case FailureKind::wrong_kind:
      return "wrong_kind";
    case FailureKind::signed_version:
      return "signed_version";
    case FailureKind::unsigned_version:
      return "unsigned_version";
    case FailureKind::install_failed:
      return "install_failed";
    case FailureKind::other:
      return "other";
  }
  // Reached only by a value that is none of the enumerators, such as one cast from an integer.
  return "other";
}

// The description becomes the record's message, which update_error_text shows unchanged for
// install_failed and other.
RpcError update_failure(FailureKind kind, std::string description) {
  Json data = Json::object();
  data["kind"] = std::string(failure_kind_name(kind));
  return RpcError::with_data(RpcError::make(ErrorCode::update, std::move(description)),
                             std::move(data));
}

// Both versions are copied into the description before they are moved into the data; moving them
// earlier would leave the description without them.
RpcError signed_for_other_version(std::string signed_version, std::string announced) {
  auto e = update_failure(FailureKind::signed_version, "the signature was made for version " +
                                                           signed_version +
                                                           ", the manifest announces " + announced);
  (*e.data)["signed"] = std::move(signed_version);
  (*e.data)["announced"] = std::move(announced);
  return e;
}

FailureKind failure_kind(const RpcError& error) {
  // The object check has to come before the lookup of the kind, since data may hold any JSON
  // value.
  if (!error.is(ErrorCode::update) || !error.data || !error.data->is_object())
    return FailureKind::other;
  auto it = error.data->find("kind");
  if (it == error.data->end() || !it->is_string()) return FailureKind::other;
  const auto& name = it->get_ref<const std::string&>();
  // The kind other is left out because an unmatched name ends there anyway. For "signed_version"
  // the sixth comparison matches.
  for (auto k : {FailureKind::no_platform, FailureKind::request, FailureKind::timed_out,
                 FailureKind::signature, FailureKind::wrong_kind, FailureKind::signed_version,
                 FailureKind::unsigned_version, FailureKind::install_failed}) {
    if (name == failure_kind_name(k)) return k;
  }
  return FailureKind::other;
}

std::string update_error_text(const RpcError& error, std::string_view domain) {
  std::string d(domain);
  switch (failure_kind(error)) {
    case FailureKind::no_platform:
      return tr("这台电脑的系统还没有更新。", "There is no update for this computer's system yet.");
    case FailureKind::request:
    // Both kinds share one text; the difference stays in the record for callers that ask
    // failure_kind.
    case FailureKind::timed_out:
      return tr("现在连不上 " + d + "：Rozuzover 过一会儿会再看。",
                d + " can't be reached right now: Rozuzover looks again later.");
    case FailureKind::signature:
      return tr(
          "更新被拒绝了：它没有 Rozuzover 的签名。什么都没有安装。",
          "The update was refused: it isn't signed with Rozuzover's key. Nothing was installed.");
    case FailureKind::wrong_kind:
      return tr(
          "这个更新的格式和这份安装不一致：请从 " + d + " 重新安装 Rozuzover。",
          "The update isn't in the format this installation takes: reinstall Rozuzover from " + d +
              ".");
    case FailureKind::signed_version: {
      // Data can be dereferenced here because failure_kind gives signed_version only for a record
      // whose data is an object. A missing or non-string field becomes an empty string, so the
      // sentence shows a gap instead of throwing.
      auto field = [&](const char* key) {
        auto it = error.data->find(key);
        return it != error.data->end() && it->is_string() ? it->get<std::string>() : std::string();
      };
      auto s = field("signed"), a = field("announced");
      return tr("更新被拒绝了：它是为 " + s + " 签名的，不是它声称的 " + a + "。什么都没有安装。",
                "The update was refused: it was signed for " + s + ", not the " + a +
                    " it claims to be. Nothing was installed.");
    }
    case FailureKind::unsigned_version:
      return tr(
          "更新被拒绝了：它的签名没有写明是哪个版本。什么都没有安装。",
          "The update was refused: its signature doesn't say which version it is. Nothing was "
          "installed.");
    case FailureKind::install_failed:
    case FailureKind::other:
      break;
  }
  // The component's own description, the same in both languages.
  return error.message;
}

// Takes no record, and the 2 minutes are fixed words in both languages: a different stall limit in
// the fetch options would not change them.
std::string stall_text(std::string_view domain) {
  std::string d(domain);
  return tr(
      d + " 两分钟没有发来任何数据，所以下载停了。什么都没有安装。可以按「现在检查」再试一次。",
      d + " sent nothing for 2 minutes, so the download stopped. Nothing was installed. Press "
          "Check now to try again.");
}

}  // namespace rz::update
