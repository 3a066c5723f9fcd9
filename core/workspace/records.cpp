// Connection and tunnel records, the form merges and the resolvers.
#include "core/workspace/records.h"

#include "base/lang.h"
#include "base/record_fields.h"
#include "base/record_reader.h"
#include "base/text.h"
#include "core/runtime/core.h"
#include "core/runtime/env_rows.h"
#include "core/runtime/spaces.h"
#include "core/workspace/object_access.h"
#include "core/workspace/scope.h"

namespace rz {

namespace {
// Lets the merges look members up without testing the type first: a null, array or text becomes
// one shared empty object. Otherwise the reference is to the caller's own value, which must
// outlive it.
const Json& as_object(const Json& v) {
  static const Json empty = Json::object();
  return v.is_object() ? v : empty;
}

bool has_key(const Json& object, std::string_view key) { return object.find(key) != object.end(); }

// A secret from the form's secrets: a string replaces (empty clears), any
// other value or none keeps the stored one.
void merge_secret(const Json& secrets, std::string_view key, std::optional<std::string>& slot,
                  bool blank_clears = false) {
  auto it = secrets.find(key);
  if (it == secrets.end() || !it->is_string()) return;
  auto text = it->get<std::string>();
  // By default only a truly empty string clears, so a password of three spaces is stored as typed.
  // With `blank_clears` the same three spaces clear the slot. The text is stored untrimmed in both
  // modes.
  if (text.empty() || (blank_clears && trim_space(text).empty())) {
    slot.reset();
  } else {
    slot = std::move(text);
  }
}

std::optional<std::uint16_t> form_port(const Json& form) {
  auto it = form.find("port");
  if (it == form.end() || !it->is_number_integer()) return std::nullopt;
  // `is_number_integer` holds for signed and unsigned values alike, so a signed value below 1 is
  // turned away here, before the cast to unsigned could make a huge number of it.
  if (!it->is_number_unsigned() && it->get<std::int64_t>() < 1) return std::nullopt;
  const std::uint64_t v = it->is_number_unsigned()
                              ? it->get<std::uint64_t>()
                              : static_cast<std::uint64_t>(it->get<std::int64_t>());
  if (v < 1 || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

}  // namespace

Result<EngineKind> engine_kind_of(std::string_view text) {
  if (auto kind = parse_engine_kind(text)) return *kind;
  return fail(
      RpcError::msg(ErrorCode::bad_request, tr("未知的数据库类型", "Unknown database type")));
}

namespace {

// One table serves both read_conn_body and conn_body_json, so a key renamed here changes both
// directions at once, and a record already stored under the old key would no longer fill that
// member.
constexpr Field<ConnBody> kConnFields[] = {
    field<&ConnBody::name>("name"),
    field<&ConnBody::kind>("kind"),
    field<&ConnBody::host>("host"),
    field<&ConnBody::port>("port"),
    field<&ConnBody::database>("database"),
    field<&ConnBody::tunnel_id>("tunnelId"),
    field<&ConnBody::tls>("tls", "prefer"),
    field<&ConnBody::options>("options"),
    field<&ConnBody::read_user>("readUser"),
    field<&ConnBody::read_password>("readPassword"),
    field<&ConnBody::soft_read_only>("softReadOnly", false),
    field<&ConnBody::write_user>("writeUser"),
    field<&ConnBody::has_write_password>("hasWritePassword", false),
    field<&ConnBody::pinned_cert>("pinnedCert"),
    field<&ConnBody::es_api_key>("esApiKey"),
};
constexpr RecordForm<ConnBody> kConnForm{"struct ConnBody", kConnFields};

// The user name also appears in ConnBody under the same key, but the read-write password has a key
// only here; the body's "hasWritePassword" just tells whether there is one.
constexpr Field<ConnWrite> kConnWriteFields[] = {
    field<&ConnWrite::write_user>("writeUser"),
    field<&ConnWrite::write_password>("writePassword"),
};
constexpr RecordForm<ConnWrite> kConnWriteForm{"struct ConnWrite", kConnWriteFields};

// A tunnel has no separate read-write part: its password, private key and passphrase sit in the
// same record as its address, and resolve_tunnel needs just that one part.
constexpr Field<TunnelBody> kTunnelFields[] = {
    field<&TunnelBody::name>("name"),
    field<&TunnelBody::host>("host"),
    field<&TunnelBody::port>("port"),
    field<&TunnelBody::user>("user"),
    field<&TunnelBody::auth>("auth"),
    field<&TunnelBody::password>("password"),
    field<&TunnelBody::private_key>("privateKey"),
    field<&TunnelBody::passphrase>("passphrase"),
    field<&TunnelBody::host_key>("hostKey"),
};
constexpr RecordForm<TunnelBody> kTunnelForm{"struct TunnelBody", kTunnelFields};

}  // namespace

Result<ConnBody> read_conn_body(const Json& value) { return kConnForm.read(value); }
Result<ConnWrite> read_conn_write(const Json& value) { return kConnWriteForm.read(value); }
Result<TunnelBody> read_tunnel_body(const Json& value) { return kTunnelForm.read(value); }
Json conn_body_json(const ConnBody& body) { return kConnForm.json(body); }
Json conn_write_json(const ConnWrite& write) { return kConnWriteForm.json(write); }
Json tunnel_body_json(const TunnelBody& body) { return kTunnelForm.json(body); }

std::optional<std::string> trimmed_text(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  auto t = trim_space(value.get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Members the form leaves out fall into two groups. Database, tunnel, TLS mode and kind are reset
// to none or their default, while options, accounts, pinned certificate and secrets keep the
// starting value. The records are taken by value, so a validation error leaves the caller's own
// objects unmerged.
Result<MergedConn> merge_conn_form(const Json& form_value, const Json& secrets_value, ConnBody body,
                                   ConnWrite write) {
  const Json& form = as_object(form_value);
  const Json& secrets = as_object(secrets_value);
  // Gives a null for a missing member, so the type tests below treat "absent" and "null" alike.
  // Where the two must differ, has_key is asked first.
  auto member = [&form](std::string_view key) -> const Json& {
    static const Json null_value;
    auto it = form.find(key);
    return it == form.end() ? null_value : *it;
  };
  // A copied read account is recomputed below unless the form gives one.
  if (body.soft_read_only) {
    body.read_user.reset();
    body.read_password.reset();
    body.soft_read_only = false;
  }
  auto name = trimmed_text(member("name"));
  if (!name)
    return fail(
        RpcError::msg(ErrorCode::bad_request, tr("连接名不能为空", "The connection needs a name")));
  body.name = std::move(*name);
  body.kind = member("kind").is_string() ? member("kind").get<std::string>() : "mysql";
  // Used only as a check: the body keeps the text, and the parsed kind is dropped.
  if (auto kind = engine_kind_of(body.kind); !kind) return fail(std::move(kind.error()));
  auto host = trimmed_text(member("host"));
  if (!host)
    return fail(RpcError::msg(ErrorCode::bad_request, tr("地址不能为空", "Host is required")));
  body.host = std::move(*host);
  auto port = form_port(form);
  if (!port) return fail(RpcError::msg(ErrorCode::bad_request, tr("端口不对", "Invalid port")));
  body.port = *port;
  // Blank, null and absent all clear the database; the tunnel below follows the same rule.
  body.database = trimmed_text(member("database"));
  body.tunnel_id = trimmed_text(member("tunnelId"));
  body.tls = member("tls").is_string() ? member("tls").get<std::string>() : "prefer";
  // The form's options replace the stored ones whole, with no merge member by member. Anything but
  // an object keeps what was there.
  if (member("options").is_object()) body.options = member("options");
  // Runs on kept options as well as new ones, so a stored "apiKey" also goes at the next save. The
  // Elasticsearch key has a slot of its own, filled from the secrets below.
  if (body.options.is_object()) body.options.erase("apiKey");
  // Sent blank or null clears the user; not sent keeps the stored one.
  if (has_key(form, "readUser")) body.read_user = trimmed_text(member("readUser"));
  if (has_key(form, "writeUser")) write.write_user = trimmed_text(member("writeUser"));
  merge_secret(secrets, "readPassword", body.read_password);
  merge_secret(secrets, "writePassword", write.write_password);
  merge_secret(secrets, "esApiKey", body.es_api_key);
  if (has_key(form, "pinnedCert")) body.pinned_cert = trimmed_text(member("pinnedCert"));
  // Must follow the merges of both the write user and the write password, since the body mirrors
  // their final state.
  body.write_user = write.write_user;
  body.has_write_password = write.write_password.has_value();
  // With no read user and no read password, reads borrow the read-write account. For example, a
  // write user "app" with a password and an empty read account gives a read user "app", that
  // password and `soft_read_only` set. A read password alone is enough to prevent the copy.
  if (!body.read_user && !body.read_password && (write.write_user || write.write_password)) {
    body.soft_read_only = true;
    body.read_user = write.write_user;
    body.read_password = write.write_password;
  }
  return MergedConn{std::move(body), std::move(write)};
}

Result<TunnelBody> merge_tunnel_form(const Json& form_value, const Json& secrets_value,
                                     TunnelBody body) {
  const Json& form = as_object(form_value);
  const Json& secrets = as_object(secrets_value);
  auto member = [&form](std::string_view key) -> const Json& {
    static const Json null_value;
    auto it = form.find(key);
    return it == form.end() ? null_value : *it;
  };
  auto name = trimmed_text(member("name"));
  if (!name)
    return fail(
        RpcError::msg(ErrorCode::bad_request, tr("隧道名不能为空", "The tunnel needs a name")));
  body.name = std::move(*name);
  auto host = trimmed_text(member("host"));
  if (!host)
    return fail(RpcError::msg(ErrorCode::bad_request, tr("地址不能为空", "Host is required")));
  body.host = std::move(*host);
  // A missing or invalid port becomes 22, the SSH default, where the connection form would be
  // refused.
  body.port = form_port(form).value_or(22);
  auto user = trimmed_text(member("user"));
  if (!user)
    return fail(
        RpcError::msg(ErrorCode::bad_request, tr("用户名不能为空", "User name is required")));
  body.user = std::move(*user);
  // Only the exact text "key" selects key login; a missing member or any other text is stored as
  // "password".
  body.auth = member("auth").is_string() && member("auth") == "key" ? "key" : "password";
  merge_secret(secrets, "password", body.password);
  // A key field holding nothing but spaces or line breaks clears the stored key, while a password
  // of spaces above is kept as typed.
  merge_secret(secrets, "privateKey", body.private_key, /*blank_clears=*/true);
  merge_secret(secrets, "passphrase", body.passphrase);
  // The stored host key survives a form that doesn't mention it; a null or blank one removes it.
  if (has_key(form, "hostKey")) body.host_key = trimmed_text(member("hostKey"));
  return body;
}

namespace {

// A team object whose parts were sealed in another environment than the
// one the team document puts it in: nothing of it is opened or used.
RpcError sealed_elsewhere() {
  return RpcError::msg(
      ErrorCode::forbidden,
      tr("这个对象被改过：它的加密内容是在另一个环境里封存的，这台电脑不会打开或使用它",
         "This object was changed: its sealed parts were sealed in another "
         "environment than the one it is in now, so this computer won't open or "
         "use it"));
}

}  // namespace

Result<ResolvedConnection> resolve_connection(const Workspace& ws, std::string_view conn_id) {
  const WorkspaceObject* obj = find_object(ws.objects, conn_id);
  if (!obj || obj->type != "connection") {
    return fail(RpcError::msg(ErrorCode::not_found, tr("没有这个连接", "Connection not found")));
  }
  const EnvRec* env = find_env(ws.envs, obj->env_id);
  if (!env)
    return fail(RpcError::msg(ErrorCode::not_found, tr("没有这个环境", "Environment not found")));
  // Must come before the test of `read`: the loader empties the parts of such an object, so it
  // would otherwise be reported as one whose key hasn't arrived.
  if (obj->sealed_in) return fail(sealed_elsewhere());
  if (!obj->read) {
    return fail(RpcError::msg(
        ErrorCode::forbidden,
        tr("这台电脑还没有这个连接的密钥：等它的创建者的 Rozuzover 上线后会自动送达",
           "This computer doesn't hold this connection's key yet: it arrives once its owner's "
           "Rozuzover is online")));
  }
  auto body = read_conn_body(*obj->read);
  if (!body) return fail(std::move(body.error()));
  ResolvedConnection out;
  out.env = *env;
  out.body = std::move(*body);
  // The read-write part is there only if this computer could open it. If it is absent or doesn't
  // read as a ConnWrite, the connection still resolves, with `write` left empty.
  if (obj->write) {
    if (auto w = read_conn_write(*obj->write)) out.write = std::move(*w);
  }
  return out;
}

Result<ResolvedConnection> resolve_connection(const CorePtr& core, const Ctx& ctx,
                                              std::string_view conn_id) {
  // The temporary hold on the workspace lasts until the call returns, which is enough because the
  // result holds copies.
  return resolve_connection(*current_workspace(core->spaces, ctx), conn_id);
}

Result<TunnelBody> resolve_tunnel(const CorePtr& core, const Ctx& ctx, std::string_view tunnel_id) {
  // Copied out inside the block, so the workspace version is let go before the record is parsed.
  Json read;
  {
    auto ws = current_workspace(core->spaces, ctx);
    const WorkspaceObject* obj = find_object(ws->objects, tunnel_id);
    if (!obj || obj->type != "tunnel") {
      return fail(RpcError::msg(ErrorCode::not_found, tr("没有这条隧道", "Tunnel not found")));
    }
    // Tested before `read`, as in resolve_connection, so that a moved tunnel isn't taken for one
    // with a missing key.
    if (obj->sealed_in) return fail(sealed_elsewhere());
    if (!obj->read) {
      return fail(RpcError::msg(
          ErrorCode::forbidden,
          tr("这台电脑还没有这条隧道的密钥：等它的创建者的 Rozuzover 上线后会自动送达",
             "This computer doesn't hold this tunnel's key yet: it arrives once its owner's "
             "Rozuzover is online")));
    }
    read = *obj->read;
  }
  return read_tunnel_body(read);
}

}  // namespace rz
