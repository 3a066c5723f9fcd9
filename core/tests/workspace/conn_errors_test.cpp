// The error records of engine and tunnel failures: codes, messages in both
// languages, texts passed through, and the data the trust flow reads.
#include "core/workspace/conn_errors.h"

#include <gtest/gtest.h>

#include "base/lang.h"

namespace rz {
namespace {

// Holds the UI language for one scope. The destructor puts back zh, whatever was set before, so
// guards don't nest: after an inner one ends, the rest of the outer scope runs in zh.
struct LangGuard {
  explicit LangGuard(Lang l) { set_ui_lang(l); }
  ~LangGuard() { set_ui_lang(Lang::zh); }
};

TEST(ConnErrors, EngineErrorsBecomeTheirRecords) {
  struct Case {
    EngineError error;
    Lang lang;
    // Compared as text with the serialised record, so the order of the keys counts too, and a
    // record without data must leave out the "data" key rather than write null.
    const char* wire;
  };
  // Adjacent raw literals join into one string, so a space just before a closing )" belongs to the
  // expected message.
  const Case cases[] = {
      {EngineError::timeout(), Lang::en, R"({"code":"timeout","message":"Timed out"})"},
      {EngineError::timeout(), Lang::zh, R"({"code":"timeout","message":"超时"})"},
      // The engine's own text passes unchanged, whatever the language.
      {EngineError::query("关系 t 不存在 / relation t missing"), Lang::en,
       R"({"code":"query","message":"关系 t 不存在 / relation t missing"})"},
      {EngineError::auth("password authentication failed"), Lang::zh,
       R"({"code":"auth","message":"password authentication failed"})"},
      {EngineError::read_only("INSERT is a write"), Lang::en,
       R"({"code":"read_only","message":"INSERT is a write"})"},
      {EngineError::cert_unknown("ab12", "CN=db", true), Lang::en,
       R"({"code":"cert_unknown","message":"The server certificate isn't trusted: check its )"
       R"(fingerprint and trust it on first connect","data":{"fingerprint":"ab12","subject":)"
       R"("CN=db","selfSigned":true}})"},
      {EngineError::cert_changed("aa", "bb"), Lang::zh,
       R"({"code":"cert_changed","message":"服务器证书指纹变了——可能有中间人，已拒绝连接",)"
       R"("data":{"expected":"aa","got":"bb"}})"},
      {EngineError::tls_required(), Lang::en,
       R"({"code":"tls_required","message":"This environment requires TLS, but the server )"
       R"(offers no encrypted connection"})"},
  };
  for (const auto& c : cases) {
    // Set before the record is built, because the messages for timeouts, certificates and TLS
    // depend on the language; each turn of the loop sets its own.
    LangGuard lang(c.lang);
    EXPECT_EQ(to_text(connect_error(c.error).to_json()), c.wire);
  }
}

TEST(ConnErrors, TunnelErrorsBecomeTheirRecords) {
  using tunnel::TunnelError;
  struct Case {
    TunnelError error;
    // The error itself carries no tunnel id, so the caller passes one. It shows up only in the
    // data of the host key records, and an empty id stays there as "".
    const char* id;
    const char* wire;
  };
  // Failed connects, failed forwards and dropped sessions share the code "connect"; only the words
  // before the detail tell them apart.
  const Case cases[] = {
      {TunnelError::connect("refused"), "t1",
       R"({"code":"connect","message":"SSH connection failed: refused"})"},
      {TunnelError::auth("denied"), "t1",
       R"({"code":"auth","message":"SSH sign-in failed: denied"})"},
      {TunnelError::forward("no route"), "t1",
       R"({"code":"connect","message":"SSH port forwarding failed: no route"})"},
      {TunnelError::dropped("the connection is gone"), "t1",
       R"({"code":"connect","message":"The SSH tunnel failed: the connection is gone"})"},
      {TunnelError::host_key_unknown("SHA256:x"), "",
       R"({"code":"hostkey_unknown","message":"First connection to this SSH server: check the )"
       R"(host key fingerprint and trust it","data":{"fingerprint":"SHA256:x","tunnelId":""}})"},
      {TunnelError::host_key_changed("SHA256:a", "SHA256:b"), "t2",
       R"({"code":"hostkey_changed","message":"The SSH host key changed — possible )"
       R"(man-in-the-middle; connection refused","data":{"expected":"SHA256:a","got":)"
       R"("SHA256:b","tunnelId":"t2"}})"},
  };
  LangGuard lang(Lang::en);
  for (const auto& c : cases) {
    EXPECT_EQ(to_text(tunnel_error_to_rpc(c.error, c.id).to_json()), c.wire);
  }
  // Only the prefix is translated: the detail "denied" stays as it was given. The guard above
  // still ends in zh.
  set_ui_lang(Lang::zh);
  EXPECT_EQ(tunnel_error_to_rpc(TunnelError::auth("denied"), "t").message, "SSH 登录失败：denied");
}

}  // namespace
}  // namespace rz
