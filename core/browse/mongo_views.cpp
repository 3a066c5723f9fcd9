// The MongoDB views: a collection's documents a page at a time, the parts
// of a typed shell statement, and the pipelines saved on a collection.
//
// A find page runs as one shell statement through run_for_caller, so it
// takes the same road as every other read of the front end: the access
// check, the read-only verdict, the row cap and its history row, and its
// history keeps the boxes as they were typed. Each of the person's filter,
// projection and sort is first read on its own as exactly one document,
// and the joined statement must read back as that find with those
// documents, or it doesn't run.
#include <bson/bson.h>

#include <algorithm>
#include <limits>

#include "base/lang.h"
#include "base/text.h"
#include "core/access/permit.h"
#include "core/browse/browse.h"
#include "core/browse/run.h"
#include "core/records/app_state.h"
#include "core/runtime/core.h"
#include "core/runtime/params.h"
#include "core/runtime/spaces.h"
#include "core/workspace/conn_errors.h"
#include "core/workspace/object_access.h"
#include "core/workspace/records.h"
#include "core/workspace/scope.h"
#include "core/workspace/store.h"
#include "core/workspace/workspace.h"
#include "engines/mongo/bson_json.h"
#include "engines/mongo/classify.h"
#include "engines/mongo/mongo_results.h"
#include "engines/mongo/shell.h"
#include "engines/ops.h"
#include "seal/random.h"

namespace rz {

namespace {

constexpr std::uint64_t kDefaultPage = 50;
// Skips past this are refused by servers anyway; keeping below it keeps
// the number an exact integer in the statement text.
constexpr std::uint64_t kMaxSkip = std::uint64_t{1} << 53;

bool empty_document(const BsonValue& v) {
  return v.is_document() && v.raw().value.v_doc.data_len <= 5;
}

// A typed box as text: a JSON string as typed, any other JSON value (a
// front end that sends an object) as its JSON text, absent or null as "".
std::string typed_text(const ReadParams& params, std::string_view key) {
  const Json* v = params.value(key);
  if (!v) return "";
  return v->is_string() ? v->get<std::string>() : to_text(*v);
}

// One typed box: its document, and its text ready to stand as one
// argument of the statement (none when the document is empty: a blank box
// or comments only). A trailing line comment is closed by a line break.
struct TypedDocument {
  BsonValue value;
  std::optional<std::string> text;
};

Result<TypedDocument> typed_document(const ReadParams& params, std::string_view key) {
  std::string text = typed_text(params, key);
  auto value = parse_relaxed_document(text);
  if (!value) {
    EngineError e = std::move(value.error());
    e.message = std::string(key) + ": " + e.message;
    return fail(connect_error(std::move(e)));
  }
  if (!value->is_document()) {
    return fail(connect_error(EngineError::parse(std::string(key) + " must be a document, got " +
                                                 std::string(bson_type_alias(value->type())))));
  }
  TypedDocument out{std::move(*value), std::nullopt};
  if (!empty_document(out.value)) {
    std::string arg(trim_ascii(text));
    if (arg.find('/') != std::string::npos) arg += '\n';
    out.text = std::move(arg);
  }
  return out;
}

struct FindStatements {
  std::string page;
  std::string count;
};

// True when `text` reads back as the find (and count) that was meant: a
// box whose text reads alone as one document may still reach past its
// argument (a block comment left open swallows the rest of the line), and
// the joined statement is then refused rather than run as something else.
bool reads_back(const std::string& text, const std::string& coll,
                const std::vector<BsonValue>& find_args, const std::optional<BsonValue>& sort,
                const std::vector<std::string>& cursor, bool with_count) {
  auto parsed = parse_mongo_shell(text);
  if (!parsed || parsed->size() != (with_count ? 2u : 1u)) return false;
  const auto* find = std::get_if<MongoStatement::CollectionOp>(&(*parsed)[0].kind);
  if (!find || (*parsed)[0].database || find->collection != coll || find->operation != "find" ||
      find->args != find_args || find->cursor.size() != cursor.size()) {
    return false;
  }
  for (std::size_t i = 0; i < cursor.size(); ++i) {
    if (find->cursor[i].method != cursor[i]) return false;
  }
  if (sort && find->cursor[0].args != std::vector<BsonValue>{*sort}) return false;
  if (!with_count) return true;
  const auto* count = std::get_if<MongoStatement::CollectionOp>(&(*parsed)[1].kind);
  return count && !(*parsed)[1].database && count->collection == coll &&
         count->operation == "countDocuments" && count->args.size() == 1 &&
         count->args[0] == find_args[0] && count->cursor.empty();
}

Result<FindStatements> find_statements(const ReadParams& params, const std::string& coll,
                                       std::uint64_t offset, std::uint64_t limit, bool with_count) {
  auto filter = typed_document(params, "filter");
  if (!filter) return fail(filter.error());
  auto projection = typed_document(params, "projection");
  if (!projection) return fail(projection.error());
  auto sort = typed_document(params, "sort");
  if (!sort) return fail(sort.error());
  const std::string target = "db.getCollection(" + to_text(Json(coll)) + ")";
  const std::string where = filter->text.value_or("{}");
  std::vector<BsonValue> find_args{filter->value};
  std::vector<std::string> cursor;
  FindStatements out;
  out.page = target + ".find(" + where;
  if (projection->text) {
    out.page += ", " + *projection->text;
    find_args.push_back(projection->value);
  }
  out.page += ")";
  if (sort->text) {
    out.page += ".sort(" + *sort->text + ")";
    cursor.push_back("sort");
  }
  if (offset > 0) {
    out.page += ".skip(" + std::to_string(offset) + ")";
    cursor.push_back("skip");
  }
  out.page += ".limit(" + std::to_string(limit) + ")";
  cursor.push_back("limit");
  out.count = target + ".countDocuments(" + where + ")";
  const std::string whole = with_count ? out.page + ";\n" + out.count : out.page;
  const std::optional<BsonValue> sort_value =
      sort->text ? std::optional<BsonValue>(sort->value) : std::nullopt;
  if (!reads_back(whole, coll, find_args, sort_value, cursor, with_count)) {
    return fail(connect_error(EngineError::parse(
        "filter, projection and sort must each be one document that ends where its box ends")));
  }
  return out;
}

// A connection's kind must be MongoDB.
Result<void> require_mongo_kind(std::string_view kind, std::string_view op) {
  if (kind == "mongo") return {};
  auto parsed = engine_kind_of(std::string(kind));
  if (!parsed) return fail(parsed.error());
  return fail(connect_error(not_available(op, *parsed)));
}

// The kind of a connection's read part must be MongoDB.
Result<void> require_mongo(const WorkspaceObject& conn, std::string_view op) {
  std::string kind;
  if (conn.read && conn.read->is_object()) kind = conn.read->value("kind", "");
  return require_mongo_kind(kind, op);
}

// The permit of a view of a connection's saved pipelines, on one version
// of the call's workspace: a connection this person can see, of the
// MongoDB kind.
Result<AccessPermit> pipelines_permit(const WorkspaceSnapshot& ws, const TrustedRole& role,
                                      const Ctx& ctx, std::string_view conn_id,
                                      std::string_view op) {
  auto permit = permit_or_answer(
      access_permit(ws, role, request_origin(ctx, std::nullopt), conn_id, {PermitDoor::pipelines}));
  if (!permit) return fail(std::move(permit.error()));
  if (auto mongo = require_mongo_kind(permit->conn.body.kind, op); !mongo)
    return fail(mongo.error());
  return permit;
}

RpcError no_write_access() {
  return RpcError::msg(ErrorCode::forbidden, tr("你对这个连接没有写权限",
                                                "You don't have write access to this connection"));
}

// A saved pipeline as the views show it; none for an object that isn't
// one or whose read part this computer can't open.
std::optional<Json> pipeline_entry(const WorkspaceObject& obj) {
  if (obj.type != "pipeline" || !obj.read || !obj.read->is_object()) return std::nullopt;
  const Json& r = *obj.read;
  auto text_of = [&r](const char* key) {
    auto it = r.find(key);
    return it != r.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  return Json{{"id", obj.id},
              {"name", text_of("name")},
              {"connId", text_of("connId")},
              {"db", text_of("db")},
              {"coll", text_of("coll")},
              {"pipeline", text_of("pipeline")},
              {"updatedAt", obj.updated_at.empty() ? Json(nullptr) : Json(obj.updated_at)}};
}

// The stages as typed must read as an array of documents.
Result<void> check_stages(const std::string& text) {
  auto value = parse_relaxed_document(text);
  if (!value) {
    EngineError e = std::move(value.error());
    e.message = "pipeline: " + e.message;
    return fail(connect_error(std::move(e)));
  }
  if (!value->is_array()) {
    return fail(connect_error(EngineError::parse("pipeline must be an array of stages, got " +
                                                 std::string(bson_type_alias(value->type())))));
  }
  BsonView stages(*value);
  bson_iter_t it;
  if (!bson_iter_init(&it, stages.get())) return {};
  for (std::size_t i = 0; bson_iter_next(&it); ++i) {
    if (!BSON_ITER_HOLDS_DOCUMENT(&it)) {
      return fail(connect_error(EngineError::parse(
          "pipeline stage " + std::to_string(i + 1) + " must be a document, got " +
          std::string(bson_type_alias(bson_iter_type(&it))))));
    }
  }
  return {};
}

Json statement_parts(const MongoStatement& st) {
  Json out = Json::object();
  out["text"] = st.text;
  out["op"] = st.op_name();
  out["database"] = st.database ? Json(*st.database) : Json(nullptr);
  out["collection"] = nullptr;
  Json args = Json::array();
  Json cursor = Json::array();
  auto values = [](const std::vector<BsonValue>& list) {
    Json a = Json::array();
    for (const auto& v : list) a.push_back(bson_to_json(v));
    return a;
  };
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, MongoStatement::ShowDbs>) {
          out["kind"] = "showDbs";
        } else if constexpr (std::is_same_v<K, MongoStatement::ShowCollections>) {
          out["kind"] = "showCollections";
        } else if constexpr (std::is_same_v<K, MongoStatement::Use>) {
          out["kind"] = "use";
          out["database"] = k.database;
        } else if constexpr (std::is_same_v<K, MongoStatement::DbMethod>) {
          out["kind"] = "db";
          args = values(k.args);
        } else {
          out["kind"] = "collection";
          out["collection"] = k.collection;
          args = values(k.args);
          for (const auto& c : k.cursor) {
            cursor.push_back(Json{{"method", c.method}, {"args", values(c.args)}});
          }
        }
      },
      st.kind);
  out["args"] = std::move(args);
  out["cursor"] = std::move(cursor);
  StatementVerdict verdict = classify_mongo_statement(st);
  out["write"] = verdict.write;
  out["reason"] = verdict.reason ? Json(*verdict.reason) : Json(nullptr);
  return out;
}

}  // namespace

Task<Result<Json>> mongo_find(CorePtr core, Ctx ctx, ReadParams params) {
  auto conn_id = params.need_text("connId");
  if (!conn_id) co_return fail(conn_id.error());
  auto coll = params.need_text("coll");
  if (!coll) co_return fail(coll.error());
  if (coll->empty()) co_return fail(RpcError::msg(ErrorCode::bad_request, "missing coll"));
  std::uint64_t offset = std::min(params.count("offset").value_or(0), kMaxSkip);
  std::uint64_t limit = params.count("limit").value_or(kDefaultPage);
  ctx = with_workspace_snapshot(core->spaces, ctx);
  // Without access the run itself refuses the find and records that.
  auto permit = view_permit(core, ctx, *conn_id);
  const bool visible = permit || !permit.error().by_rule;
  std::shared_ptr<const AccessPermit> held;
  if (permit) held = std::make_shared<const AccessPermit>(std::move(*permit));
  {
    auto ws = current_workspace(core->spaces, ctx);
    if (const WorkspaceObject* conn = find_object(ws->objects, *conn_id);
        visible && conn && conn->type == "connection") {
      if (auto mongo = require_mongo(*conn, "mongo_find"); !mongo) co_return fail(mongo.error());
    }
    limit = std::min(limit, std::max<std::uint64_t>(ws->settings.max_rows, 1));
  }
  const bool with_count = params.flag("count", true);
  auto statements = find_statements(params, *coll, offset, limit, with_count);
  if (!statements) co_return fail(statements.error());

  // Named, not temporaries inside the awaited call (g++ 12 mishandles those).
  std::string page_stmt = statements->page;
  std::optional<std::string> count_stmt;
  if (with_count) count_stmt = statements->count;
  std::optional<std::string> db = params.filled_text("db"), tab = params.filled_text("tabId");
  auto record =
      co_await run_page(core, ctx, std::move(db), std::move(tab), *conn_id, std::move(page_stmt),
                        std::move(count_stmt), limit, "mongo.find", std::move(held));
  if (!record) co_return fail(record.error());
  Json& results = (*record)["results"];
  Json page = std::move(results[0]);
  page["total"] = with_count && results.size() > 1 ? results[1]["total"] : Json(nullptr);
  page["offset"] = offset;
  page["limit"] = limit;
  page["historyId"] = (*record)["historyId"];
  co_return page;
}

Result<Json> mongo_parse(const Ctx&, const std::string& text) {
  Json out{{"statements", Json::array()}, {"error", nullptr}};
  auto parsed = parse_mongo_shell(text);
  if (!parsed) {
    out["error"] = parsed.error().message;
    return out;
  }
  for (const auto& st : *parsed) out["statements"].push_back(statement_parts(st));
  return out;
}

Result<Json> mongo_pipelines(const CorePtr& core, const Ctx& ctx, const std::string& conn_id,
                             const std::string& db, const std::string& coll) {
  auto ws = current_workspace(core->spaces, ctx);
  auto permit =
      pipelines_permit(ws.snapshot(), trusted_role(*core, *ws), ctx, conn_id, "mongo_pipelines");
  if (!permit) return fail(std::move(permit.error()));
  std::vector<Json> list;
  for (const auto& obj : permit->ws->objects) {
    auto entry = pipeline_entry(obj);
    if (!entry || (*entry)["connId"] != conn_id || (*entry)["db"] != db ||
        (*entry)["coll"] != coll) {
      continue;
    }
    list.push_back(std::move(*entry));
  }
  std::stable_sort(list.begin(), list.end(), [](const Json& a, const Json& b) {
    return a["name"].get<std::string>() < b["name"].get<std::string>();
  });
  return Json(std::move(list));
}

Task<Result<Json>> mongo_pipelines_save(CorePtr core, Ctx ctx, ReadParams params) {
  auto conn_id = params.need_text("connId");
  if (!conn_id) co_return fail(conn_id.error());
  auto db = params.need_text("db");
  if (!db) co_return fail(db.error());
  auto coll = params.need_text("coll");
  if (!coll) co_return fail(coll.error());
  auto name = params.need_text("name");
  if (!name) co_return fail(name.error());
  if (trim_ascii(*name).empty()) {
    co_return fail(
        RpcError::msg(ErrorCode::bad_request, tr("请填写名称", "Give the pipeline a name")));
  }
  if (coll->empty()) co_return fail(RpcError::msg(ErrorCode::bad_request, "missing coll"));
  auto pipeline = params.need_text("pipeline");
  if (!pipeline) co_return fail(pipeline.error());
  if (auto ok = check_stages(*pipeline); !ok) co_return fail(ok.error());

  std::optional<std::string> id = params.filled_text("id");
  std::string env_id;
  {
    auto ws = current_workspace(core->spaces, ctx);
    const TrustedRole role = trusted_role(*core, *ws);
    auto permit = pipelines_permit(ws.snapshot(), role, ctx, *conn_id, "mongo_pipelines_save");
    if (!permit) co_return fail(std::move(permit.error()));
    if (permit->access != Access::write) co_return fail(no_write_access());
    // A saved pipeline changes only where its present connection allows it.
    if (id) {
      const WorkspaceObject* old = find_object(permit->ws->objects, *id);
      if (!old || old->type != "pipeline") {
        co_return fail(RpcError::msg(ErrorCode::not_found, tr("没有这个对象", "Not found")));
      }
      if (usable_object_access(*permit->ws, role, *old) != Access::write)
        co_return fail(no_write_access());
    }
    env_id = permit->conn.env.id;
  }
  if (!id) id = seal::new_id();
  Json read{
      {"name", *name}, {"connId", *conn_id}, {"db", *db}, {"coll", *coll}, {"pipeline", *pipeline}};
  auto saved = co_await save_edited_object(core, ctx, env_id, *id, "pipeline", read, std::nullopt);
  if (!saved) co_return fail(std::move(saved.error()));
  if (auto r = co_await tree_refresh(core, ctx); !r) co_return fail(std::move(r.error()));
  auto ws = current_workspace(core->spaces, ctx);
  const WorkspaceObject* obj = find_object(ws->objects, *id);
  auto entry = obj ? pipeline_entry(*obj) : std::nullopt;
  if (!entry)
    co_return fail(
        RpcError::msg(ErrorCode::internal, "mongo.pipelines.save: the pipeline was not stored"));
  co_return std::move(*entry);
}

}  // namespace rz
