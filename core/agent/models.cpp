// Custom models: models.save / models.delete, the readers the other users
// go through, models.test and the model menu of agent.models.
#include "core/agent/models.h"

#include <chrono>
#include <shared_mutex>

#include "agent/error.h"
#include "agent/summary.h"
#include "base/lang.h"
#include "base/text.h"
#include "core/agent/agent.h"
#include "core/claude_accounts/accounts.h"
#include "core/claude_accounts/custom_model_rows.h"
#include "core/runtime/core.h"
#include "core/runtime/secret_rows.h"
#include "core/runtime/vault.h"
#include "seal/random.h"

namespace rz {

namespace {

// Stores custom models, tests them and turns them into the environment of a child program. A model
// is a JSON record under its id plus a sealed key kept apart from it, under the name built here,
// and the record says only whether a key exists. models_save writes the key first and then the
// record, and load_custom_model joins the two into an endpoint. base_url_takes_key decides
// wherever a key is saved, loaded or sent in a test. models_test lays typed values over the saved
// endpoint and records the outcome when it holds for the saved model.
std::string key_name(std::string_view id) { return "model_key:" + std::string(id); }

// Gives the fallback when `obj` is not an object, the member is missing or it is not a string, so
// damaged records do not throw.
std::string string_or(const Json& obj, std::string_view key, std::string fallback = {}) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(std::string(key));
  return it != obj.end() && it->is_string() ? it->get<std::string>() : fallback;
}

bool is_string_member(const Json& obj, std::string_view key) {
  return text_member_ptr(obj, key) != nullptr;
}

std::optional<Json> find_record(const std::vector<Json>& all, std::string_view id) {
  for (const auto& m : all)
    if (is_string_member(m, "id") && m["id"].get<std::string>() == id) return m;
  return std::nullopt;
}

// From user:pw@host:8443/v1 after the scheme, the path goes first, then the part up to the last
// '@', then the port, leaving host. Cutting the path first keeps an '@' in a path or query from
// being taken for a login. An IPv6 host keeps its brackets, and one without its closing bracket
// gives an empty host, as does a URL without "://".
std::string_view url_host(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (rest.starts_with('[')) return rest.substr(0, rest.find(']') + 1);
  return rest.substr(0, rest.find(':'));
}

bool is_loopback_host(std::string_view host) {
  std::string h = to_ascii_lower(host);
  if (h == "localhost" || h == "[::1]") return true;
  if (!h.starts_with("127.")) return false;
  // Digits and dots alone are accepted after the 127. prefix, because a name such as 127.example
  // can resolve to any machine.
  for (char c : h)
    if (!is_ascii_digit(c) && c != '.') return false;
  return true;
}

bool has_http_scheme(std::string_view url) {
  return istarts_with(url, "http://") || istarts_with(url, "https://");
}

}  // namespace

// The scheme is matched at the very start, so callers trim first. An empty address gives false,
// and load_custom_model and probe treat that case separately.
bool base_url_takes_key(std::string_view base_url) {
  if (istarts_with(base_url, "https://")) return !url_host(base_url).empty();
  if (istarts_with(base_url, "http://")) return is_loopback_host(url_host(base_url));
  return false;
}

std::vector<Json> list_custom_models(Core& core) { return custom_model_rows(*core.store); }

// A key that is missing or cannot be opened leaves api_key empty without an error, so the caller
// still gets the address and the model.
Result<agent::ApiEndpoint> load_custom_model(Core& core, std::string_view id) {
  auto rec = find_record(list_custom_models(core), id);
  if (!rec)
    return fail(RpcError::make(ErrorCode::not_found, tr("没有这个模型", "Model not found")));
  agent::ApiEndpoint ep;
  ep.base_url = string_or(*rec, "baseUrl");
  ep.model = string_or(*rec, "model");
  // A record written before the address rules existed may name a plain
  // http host elsewhere: its key stays here.
  if (base_url_takes_key(trim_space(ep.base_url)) || trim_space(ep.base_url).empty()) {
    // The same name finds the row and is handed to the vault for opening, just as models_save
    // handed it over for sealing. A change to key_name would cut off the keys already stored.
    std::string name = key_name(id);
    if (auto sealed = secret_read(*core.store, name))
      if (auto key = open_sealed_text(core.vault, *sealed, name)) ep.api_key = std::move(*key);
  }
  return ep;
}

Result<Json> models_save(const CorePtr& core, const Ctx&, const ReadParams& params) {
  // The record's fields come from the nested "model" object, while apiKey is read from the outer
  // parameters.
  const ReadParams in = params.object("model");
  std::string id = in.text("id").value_or(seal::new_id());
  std::string name(trim_space(in.text("name").value_or("")));
  if (name.empty())
    return fail(RpcError::make(ErrorCode::bad_request, tr("请填模型名称", "Enter a model name")));
  std::string base(trim_space(in.text("baseUrl").value_or("")));
  if (!has_http_scheme(base) || url_host(base).empty())
    return fail(RpcError::make(
        ErrorCode::bad_request,
        tr("Base URL 要以 http(s):// 开头", "The base URL must start with http(s)://")));
  // The scheme and the host have been checked above, so what fails here is plain http to another
  // machine, which gets its own message.
  if (!base_url_takes_key(base))
    return fail(RpcError::make(
        ErrorCode::bad_request,
        tr("API key 只能通过 https 发送（明文 http 只允许本机地址）",
           "An API key is only sent over https (plain http only to this computer)")));
  std::string model(trim_space(in.text("model").value_or("")));
  if (model.empty())
    return fail(RpcError::make(ErrorCode::bad_request, tr("请填模型 ID", "Enter the model ID")));

  // Three cases: no apiKey keeps the stored key, an empty one deletes it, and any other text
  // replaces it. All checks of the input lie above, so a refused request leaves the stored key
  // alone.
  const std::optional<std::string> given_key = params.text("apiKey");
  const bool key_given = given_key.has_value();
  if (key_given) {
    const std::string& key = *given_key;
    std::string kn = key_name(id);
    if (!key.empty()) {
      auto sealed = seal_sym_b64(
          core->vault, std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()),
          kn);
      if (auto w = secret_write(*core->store, kn, sealed); !w) return fail(w.error());
    } else if (auto d = delete_secret(*core->store, kn); !d) {
      return fail(d.error());
    }
  }
  auto prev = find_record(list_custom_models(*core), id);
  // The "\x01" fallback makes a missing member differ from the new value. A given key counts as a
  // change even if it equals the stored one, since sealed text is not compared.
  bool unchanged = prev && string_or(*prev, "baseUrl", "\x01") == base &&
                   string_or(*prev, "model", "\x01") == model && !key_given;
  // Read back after the write or deletion above, so it describes what is stored now and not what
  // the request contained.
  bool has_key = secret_read(*core->store, key_name(id)).has_value();
  std::string runner;
  // Any value other than "claude" becomes "direct". Without a value the previous record decides,
  // and a new model starts as "direct".
  if (auto given = in.text("runner"))
    runner = *given == "claude" ? "claude" : "direct";
  else
    runner = prev && string_or(*prev, "runner") == "claude" ? "claude" : "direct";
  std::string auth_env;
  // A given value is reduced to one of the two names, a missing one keeps what the record had. For
  // a new model the address decides: the API's own host gets ANTHROPIC_API_KEY, others
  // ANTHROPIC_AUTH_TOKEN.
  if (auto given = in.text("authEnv"))
    auth_env = *given == "ANTHROPIC_API_KEY" ? "ANTHROPIC_API_KEY" : "ANTHROPIC_AUTH_TOKEN";
  else if (prev && is_string_member(*prev, "authEnv"))
    auth_env = (*prev)["authEnv"].get<std::string>();
  else
    auth_env = base.find(agent::kPublicApiHost) != std::string::npos ? "ANTHROPIC_API_KEY"
                                                                     : "ANTHROPIC_AUTH_TOKEN";
  bool tested = false;
  Json last_error = nullptr;
  // A rename leaves address, model and key as they were, so the old test result still holds and
  // the request's own "tested" is ignored. After a change the old error is dropped and "tested"
  // comes from the request, or is false.
  if (unchanged) {
    auto t = prev->find("tested");
    tested = t != prev->end() && t->is_boolean() && t->get<bool>();
    if (auto e = prev->find("lastError"); e != prev->end()) last_error = *e;
  } else if (auto given = in.flag("tested")) {
    tested = *given;
  }
  Json rec = Json::object();
  rec["id"] = id;
  rec["name"] = name;
  rec["baseUrl"] = base;
  rec["model"] = model;
  rec["hasKey"] = has_key;
  rec["runner"] = runner;
  rec["authEnv"] = auth_env;
  rec["tested"] = tested;
  rec["lastError"] = last_error;
  auto w = save_custom_model(*core->store, id, rec);
  if (!w) return fail(w.error());
  return rec;
}

// The record goes first. If deleting the key then fails, no listed model is left that says it has
// a key but lost it.
Result<void> models_delete(const CorePtr& core, const Ctx&, const std::string& id) {
  if (auto d = delete_custom_model(*core->store, id); !d) return fail(d.error());
  if (auto d = delete_secret(*core->store, key_name(id)); !d) return fail(d.error());
  return {};
}

namespace {

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

// Replaces an error by advice about the address when address or reply point to the OpenAI
// protocol, and returns it untouched otherwise. The result is an invalid_response whatever kind
// came in, with the old text kept in brackets.
agent::AgentError with_openai_hint(const std::string& base_url, agent::AgentError err) {
  std::string addr = to_ascii_lower(base_url);
  // Tested before the hints, so an address that already has /anthropic in it is not told to use
  // one, even if it also contains "compatible-mode".
  if (contains(addr, "/anthropic") || contains(addr, agent::kPublicApiHost)) return err;
  bool hint = contains(addr, "compatible-mode") || contains(addr, "api.openai.com") ||
              contains(addr, "/openai") || contains(addr, "/chat/completions");
  if (auto* inv = std::get_if<agent::AgentError::InvalidResponse>(&err.kind))
    hint = hint || contains(inv->cause, "\"choices\"") || contains(inv->cause, "chat.completion");
  // A 404 saying "Not Found" suggests a wrong path and earns the hint. A message that starts with
  // "model:" is about the model, so the address is not blamed.
  if (auto* h = std::get_if<agent::AgentError::Http>(&err.kind))
    hint = hint || ((h->status == 404 || h->status == 405) &&
                    (h->message.size() < 6 || !h->message.starts_with("model:")));
  if (!hint) return err;
  std::string text = tr(
      "这个地址看起来是 OpenAI 协议的地址，而 Rozuzover 只支持 Anthropic 协议：请改用服务商的 "
      "Anthropic 兼容地址，"
      "通常以 /anthropic 结尾，例如 https://api.example.com/anthropic",
      "This address looks like one of the OpenAI protocol, and Rozuzover speaks only the Anthropic "
      "protocol: use the provider's Anthropic-compatible address instead, which usually ends in "
      "/anthropic, for example https://api.example.com/anthropic");
  return agent::AgentError::invalid_response(text + " (" + err.text() + ")");
}

// Sends one tiny message and gives the milliseconds until the whole reply was read and parsed.
// Success means a JSON object with a "content" array; the text in it is not looked at.
Task<std::expected<std::int64_t, agent::AgentError>> probe(agent::ApiEndpoint ep) {
  if (trim_space(ep.model).empty())
    co_return std::unexpected(agent::AgentError::config("model name is empty"));
  // Applies only when there is a key and an address: a test without a key may go to a plain http
  // host.
  if (!ep.api_key.empty() && !trim_space(ep.base_url).empty() &&
      !base_url_takes_key(trim_space(ep.base_url)))
    co_return std::unexpected(agent::AgentError::config(
        "an API key is only sent over https (plain http only to this computer)"));
  Json body = Json::object();
  body["model"] = std::string(trim_space(ep.model));
  // A few tokens are enough, as only the shape of the reply counts.
  body["max_tokens"] = 16;
  Json msg = Json::object();
  msg["role"] = "user";
  msg["content"] = "Reply with: ok";
  body["messages"] = Json::array({msg});
  auto started = std::chrono::steady_clock::now();
  auto resp =
      co_await agent::anthropic_request(std::chrono::seconds(30), ep, std::move(body), false);
  if (!resp) co_return std::unexpected(resp.error());
  auto text = co_await resp->read_all();
  if (!text) co_return std::unexpected(agent::AgentError::network(text.error()));
  // Made valid UTF-8 first, because parts of the reply may be quoted in the errors below.
  std::string t = utf8_lossy(*text);
  auto v = parse_json(t);
  if (!v)
    co_return std::unexpected(agent::AgentError::invalid_response(
        "not an Anthropic Messages endpoint (got: " + agent::ellipsize(trim_space(t), 160) + ")"));
  auto c = v->is_object() ? v->find("content") : v->end();
  // The object test has to come first: for any other JSON value `c` is a mere placeholder and must
  // not be read.
  if (!v->is_object() || c == v->end() || !c->is_array())
    co_return std::unexpected(agent::AgentError::invalid_response(
        "not an Anthropic Messages response: " + agent::ellipsize(t, 200)));
  auto elapsed = std::chrono::steady_clock::now() - started;
  co_return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
}

}  // namespace

Task<Result<Json>> models_test(CorePtr core, Ctx, ReadParams params) {
  agent::ApiEndpoint ep;
  std::optional<std::string> id = params.text("id");
  std::optional<Json> saved;
  if (id) {
    // An unknown id is no error: `saved` stays empty, the test runs on the typed values alone and
    // nothing is stored.
    saved = find_record(list_custom_models(*core), *id);
    if (saved)
      if (auto loaded = load_custom_model(*core, *id)) ep = std::move(*loaded);
  }
  // Copied before the typed values overwrite `ep`. The comparisons below need the saved address
  // and model.
  const std::string saved_base = ep.base_url;
  const std::string saved_model = ep.model;
  const std::optional<std::string> typed_key = params.filled_text("apiKey");
  const bool new_key = typed_key.has_value();
  if (auto base = params.text("baseUrl")) ep.base_url = std::string(trim_space(*base));
  if (auto model = params.text("model")) ep.model = std::string(trim_space(*model));
  if (new_key) ep.api_key = *typed_key;
  // The saved key belongs to the saved address: a test of another address
  // goes without it unless a key for that test was typed.
  if (!new_key && trim_space(ep.base_url) != trim_space(saved_base)) ep.api_key.clear();
  // True only if what is tested is exactly what is stored. With a typed model that differs from
  // the saved one, the result is reported but not written to the record.
  bool tested_saved = saved && !new_key && trim_space(ep.base_url) == trim_space(saved_base) &&
                      trim_space(ep.model) == trim_space(saved_model);

  auto outcome = co_await probe(ep);
  if (!outcome) outcome = std::unexpected(with_openai_hint(ep.base_url, outcome.error()));
  std::optional<std::string> error;
  if (!outcome) error = outcome.error().text();
  if (id && tested_saved) {
    // A failure to store the outcome is logged and does not replace the answer to the test.
    log_if_failed(save_custom_model_test(*core->store, *id, outcome.has_value(), error),
                  "storing the test outcome of model " + *id);
  }
  // A failed test is still a successful call: `ok` is false, `latencyMs` null and `error` holds
  // the text.
  Json out = Json::object();
  out["ok"] = outcome.has_value();
  out["latencyMs"] = outcome ? Json(*outcome) : Json(nullptr);
  out["error"] = error ? Json(*error) : Json(nullptr);
  co_return out;
}

agent::EnvPairs custom_model_env(const Json& record, std::string_view key) {
  auto text = [&](const char* name) -> std::string {
    if (!record.is_object()) return {};
    auto it = record.find(name);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // Trailing slashes go, so "/anthropic//" ends as "/anthropic" and a path appended later does not
  // begin with a double slash.
  std::string base(trim_space(text("baseUrl")));
  while (base.ends_with('/')) base.pop_back();
  const std::string model(trim_space(text("model")));
  std::string variable = "ANTHROPIC_AUTH_TOKEN";
  auto auth = record.is_object() ? record.find("authEnv") : record.end();
  // A missing or null authEnv lets the host decide. Any other value counts as a choice, so one
  // that is not a string, or names something else, keeps ANTHROPIC_AUTH_TOKEN.
  if (auth == record.end() || auth->is_null()) {
    if (base.find(agent::kPublicApiHost) != std::string::npos) variable = "ANTHROPIC_API_KEY";
  } else if (auth->is_string() && auth->get_ref<const std::string&>() == "ANTHROPIC_API_KEY") {
    variable = "ANTHROPIC_API_KEY";
  }
  // Both pairs are present even when their values are empty.
  agent::EnvPairs out{{"ANTHROPIC_BASE_URL", base}, {variable, std::string(trim_space(key))}};
  if (!model.empty())
    for (const char* alias : {"ANTHROPIC_MODEL", "ANTHROPIC_DEFAULT_OPUS_MODEL",
                              "ANTHROPIC_DEFAULT_SONNET_MODEL", "ANTHROPIC_DEFAULT_HAIKU_MODEL"})
      out.emplace_back(alias, model);
  return out;
}

}  // namespace rz
