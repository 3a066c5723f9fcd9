// Parameter kinds of the dispatcher.
#include "core/runtime/params.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "base/lang.h"

namespace rz {

namespace {

// A whole number as a signed value; none for a fraction, a non-number or
// a value beyond the signed range (which no declared range reaches).
std::optional<std::int64_t> whole_value(const Json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::numeric_limits<std::int64_t>::max();
    }
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d) || std::floor(d) != d) return std::nullopt;
    if (d >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    if (d <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

bool has_type(Type type, const Json& v) {
  switch (type) {
    case Type::any:
      return true;
    case Type::text:
      return v.is_string();
    case Type::switch_:
      return v.is_boolean();
    case Type::whole:
      return whole_value(v).has_value();
    case Type::integer:
      return v.is_number_integer();
    case Type::object:
      return v.is_object();
    case Type::list:
      return v.is_array();
    case Type::texts:
      if (!v.is_array()) return false;
      for (const auto& e : v) {
        if (!e.is_string()) return false;
      }
      return true;
  }
  return false;
}

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    auto at = text.find(sep);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

bool allowed(const Field& f, std::string_view text) {
  for (auto v : split(f.allowed(), '|')) {
    if (v == text) return true;
  }
  return false;
}

std::string list_words(std::string_view values, std::string_view last_join) {
  auto words = split(values, '|');
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += i + 1 == words.size() ? last_join : std::string_view(", ");
    out += words[i];
  }
  return out;
}

// What the value should have been, for the message.
std::string expected(const Field& f) {
  if (!f.allowed().empty()) {
    return tr("取值为 " + list_words(f.allowed(), " 或 ") + " 之一",
              "one of " + list_words(f.allowed(), " or "));
  }
  switch (f.type) {
    case Type::text:
      if (f.max_length) {
        return tr("不超过 " + std::to_string(f.max_length) + " 个字符的文本",
                  "a text of at most " + std::to_string(f.max_length) + " characters");
      }
      return tr("文本", "a text");
    case Type::switch_:
      return tr("true 或 false", "true or false");
    case Type::whole:
      if (f.has_range) {
        return tr("从 " + std::to_string(f.min) + " 到 " + std::to_string(f.max) + " 的整数",
                  "a whole number from " + std::to_string(f.min) + " to " + std::to_string(f.max));
      }
      return tr("整数", "a whole number");
    case Type::integer:
      if (f.has_range) {
        return tr("从 " + std::to_string(f.min) + " 到 " + std::to_string(f.max) +
                      " 的整数（不带小数点或指数）",
                  "a whole number from " + std::to_string(f.min) + " to " + std::to_string(f.max) +
                      ", written without a fraction or exponent");
      }
      return tr("整数（不带小数点或指数）",
                "a whole number written without a fraction or exponent");
    case Type::object:
      return tr("对象", "an object");
    case Type::list:
      return tr("列表", "a list");
    case Type::texts:
      if (f.max_length) {
        return tr(
            "文本列表，每项不超过 " + std::to_string(f.max_length) + " 个字符",
            "a list of texts of at most " + std::to_string(f.max_length) + " characters each");
      }
      return tr("文本列表", "a list of texts");
    case Type::any:
      break;
  }
  return tr("JSON 值", "a JSON value");
}

// A required text sent as another form: it is there, so "missing" would
// send the caller looking for a member it did send.
RpcError missing_or_not_text(const Json* v, std::string_view key) {
  if (!v || v->is_null()) return missing_param(key);
  return RpcError::make(ErrorCode::bad_request,
                        std::string(key) + tr("：应为文本", ": expected a text"));
}

RpcError bad_form(std::string_view path, const Field& f) {
  return RpcError::make(ErrorCode::bad_request,
                        std::string(path) + tr("：应为", ": expected ") + expected(f));
}

// Whether the value breaks the field's length, range or allowed values.
bool out_of_bounds(const Field& f, const Json& v) {
  if (f.has_range) {
    auto n = whole_value(v);
    if (n && f.clamped && *n >= 0) return false;
    if (n && (*n < f.min || *n > f.max)) return true;
  }
  if (!f.allowed().empty() && v.is_string() && !allowed(f, v.get_ref<const std::string&>())) {
    return true;
  }
  return false;
}

bool too_long(const Field& f, const Json& v) {
  if (!f.max_length) return false;
  if (v.is_string()) return text_length(v.get_ref<const std::string&>()) > f.max_length;
  if (f.type == Type::texts && v.is_array()) {
    for (const auto& e : v) {
      if (e.is_string() && text_length(e.get_ref<const std::string&>()) > f.max_length) {
        return true;
      }
    }
  }
  return false;
}

// A key of the caller's own as a message shows it: a long one is cut, so
// that an error never echoes unbounded input.
std::string shown_key(std::string_view key) {
  constexpr std::size_t kShown = 64;
  std::size_t chars = 0, at = 0;
  for (; at < key.size(); ++at) {
    if ((static_cast<unsigned char>(key[at]) & 0xC0) != 0x80 && chars++ == kShown) break;
  }
  if (at >= key.size()) return std::string(key);
  return std::string(key.substr(0, at)) + "…";
}

RpcError unknown_member(const std::string& path) {
  return RpcError::make(ErrorCode::bad_request,
                        path + tr("：不是可用的成员", ": not a known member"));
}

// The members of the parameters that a declaration names: the first
// segment of each key, and the members an account target or an approval
// answer reads from the whole parameters.
bool declared_top(std::span<const Field> fields, std::span<const Field> members,
                  std::string_view key) {
  for (const std::span<const Field> list : {fields, members}) {
    for (const Field& f : list) {
      switch (f.kind) {
        case Kind::whole:
          continue;
        case Kind::account:
          if (key == "account" || key == "workspaceId") return true;
          continue;
        case Kind::approval:
          if (key == "decision" || key == "typedEnvName" || key == "signature") return true;
          continue;
        default:
          break;
      }
      std::string_view first = f.key().substr(0, f.key().find('.'));
      if (first.ends_with("[]")) first.remove_suffix(2);
      if (first == key) return true;
    }
  }
  return false;
}

struct Checker {
  std::vector<const Field*> fields;  // every declaration of the method, for objects
                                     // whose members are declared
  std::optional<RpcError> error;

  void value(const Field& f, const Json* v, const std::string& path) {
    if (error) return;
    if (v && v->is_null() && f.null_refused) {
      error = bad_form(path, f);
      return;
    }
    const bool absent = !v || v->is_null() || reads_as_absent(f, *v);
    if (absent) {
      // A wrong form read as absent still says nothing of a too-long text.
      if (v && too_long(f, *v)) {
        error = bad_form(path, f);
      } else if (f.required && f.kind != Kind::required_text) {
        // A required text is the arm's to report, in the order the arm
        // reads its fields (an approval answer before its id).
        error = f.type == Type::text ? missing_or_not_text(v, path) : missing_param(path);
      }
      return;
    }
    if (!has_type(f.type, *v) || out_of_bounds(f, *v) || too_long(f, *v)) {
      error = bad_form(path, f);
      return;
    }
    if (v->is_object() && !f.others_taken && has_children(f.key())) {
      for (const auto& [key, member] : v->items()) {
        if (!declared_child(f.key(), key)) {
          error = unknown_member(path + "." + shown_key(key));
          return;
        }
      }
    }
  }

  // The declarations one level below `parent`: the segment after it, for
  // every field whose key goes on under it.
  template <typename Visit>
  void each_child(std::string_view parent, Visit visit) const {
    for (const Field* other : fields) {
      std::string_view k = other->key();
      if (k.size() > parent.size() + 1 && k.starts_with(parent) && k[parent.size()] == '.') {
        std::string_view rest = k.substr(parent.size() + 1);
        if (visit(rest.substr(0, rest.find('.')))) return;
      }
    }
  }

  bool has_children(std::string_view parent) const {
    bool any = false;
    each_child(parent, [&](std::string_view) { return any = true; });
    return any;
  }

  // Whether `key` is a declared member of the object at `parent`; a `*`
  // declaration takes every member.
  bool declared_child(std::string_view parent, std::string_view key) const {
    bool found = false;
    each_child(parent, [&](std::string_view seg) {
      if (seg.ends_with("[]")) seg.remove_suffix(2);
      return found = seg == "*" || seg == key;
    });
    return found;
  }

  // Walks the path's segments from `node`; `path` is what the message
  // shows of the way so far.
  void walk(const Field& f, const Json* node, std::span<const std::string_view> rest,
            const std::string& path) {
    if (error) return;
    if (rest.empty()) {
      value(f, node, path);
      return;
    }
    std::string_view seg = rest.front();
    const std::string sep = path.empty() ? "" : ".";
    if (seg == "*") {
      if (!node || !node->is_object()) return;
      for (const auto& [key, member] : node->items()) {
        walk(f, &member, rest.subspan(1), path + sep + shown_key(key));
      }
      return;
    }
    if (seg.ends_with("[]")) {
      seg.remove_suffix(2);
      const Json* list = node && node->is_object() ? rz::member(*node, seg) : nullptr;
      if (!list || !list->is_array()) return;
      for (std::size_t i = 0; i < list->size(); ++i) {
        walk(f, &(*list)[i], rest.subspan(1),
             path + sep + std::string(seg) + "[" + std::to_string(i) + "]");
      }
      return;
    }
    const Json* next = node && node->is_object() ? rz::member(*node, seg) : nullptr;
    walk(f, next, rest.subspan(1), path + sep + std::string(seg));
  }

  void field(const Field& f, const Json& params) {
    if (f.kind == Kind::whole || f.kind == Kind::account || f.kind == Kind::approval) return;
    auto segs = split(f.key(), '.');
    walk(f, &params, segs, "");
  }
};

}  // namespace

std::size_t text_length(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

bool reads_as_absent(const Field& f, const Json& v) {
  if (f.odd != Odd::absent) return false;
  return !has_type(f.type, v) || out_of_bounds(f, v);
}

Result<void> check_fields(std::span<const Field> fields, std::span<const Field> members,
                          const Json& params) {
  Checker c;
  for (const Field& f : fields) c.fields.push_back(&f);
  for (const Field& f : members) c.fields.push_back(&f);
  for (const Field* f : c.fields) c.field(*f, params);
  if (c.error) return fail(std::move(*c.error));
  return {};
}

Result<void> check_params(const MethodEntry& entry, const Json& params) {
  // A member no declaration names is refused first: a misspelt name is
  // the likeliest cause of whatever else the call then lacks.
  if (params.is_object() && entry.ignores.empty()) {
    for (const auto& [key, value] : params.items()) {
      if (!declared_top(entry.params, entry.members, key)) {
        return fail(unknown_member(shown_key(key)));
      }
    }
  }
  return check_fields(entry.params, entry.members, params);
}

const Json* param_value(const Json& params, std::string_view key) { return member(params, key); }

Result<std::string> param_str(const Json& params, std::string_view key) {
  const Json* v = param_value(params, key);
  if (!v || !v->is_string()) return fail(missing_or_not_text(v, key));
  return v->get<std::string>();
}

Result<std::string> param_take_str(Json& params, std::string_view key) {
  if (params.is_object()) {
    if (auto it = params.find(key); it != params.end() && it->is_string()) {
      return std::move(it->get_ref<std::string&>());
    }
  }
  return fail(missing_or_not_text(param_value(params, key), key));
}

std::optional<std::string> param_opt_str(const Json& params, std::string_view key) {
  const Json* v = param_value(params, key);
  if (!v || !v->is_string()) return std::nullopt;
  const auto& s = v->get_ref<const std::string&>();
  if (s.empty()) return std::nullopt;
  return s;
}

std::optional<std::string> param_text(const Json& params, std::string_view key) {
  const Json* v = param_value(params, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

bool param_switch(const Json& params, std::string_view key, bool fallback) {
  return param_opt_switch(params, key).value_or(fallback);
}

std::optional<bool> param_opt_switch(const Json& params, std::string_view key) {
  const Json* v = param_value(params, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<std::uint64_t> param_count(const Json& params, std::string_view key) {
  const Json* v = param_value(params, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer()) {
    auto i = v->get<std::int64_t>();
    if (i < 0) return std::nullopt;
    return static_cast<std::uint64_t>(i);
  }
  if (v->is_number_float()) {
    // A float that holds an integer (1e3) counts; fractions do not.
    double d = v->get<double>();
    if (d >= 0 && d <= 18446744073709551615.0 && std::floor(d) == d) {
      if (d >= 18446744073709551615.0) return std::nullopt;
      return static_cast<std::uint64_t>(d);
    }
  }
  return std::nullopt;
}

Json param_copy(const Json& params, std::string_view key) { return member_or_null(params, key); }

// ---- ReadParams ----

ReadParams::ReadParams(ReadParams&& other) noexcept
    : fields_(other.fields_),
      members_(other.members_),
      prefix_(other.prefix_),
      own_(std::move(other.own_)),
      node_(other.node_ == &other.own_ ? &own_ : other.node_) {
  other.node_ = &other.own_;
}

ReadParams& ReadParams::operator=(ReadParams&& other) noexcept {
  if (this == &other) return *this;
  fields_ = other.fields_;
  members_ = other.members_;
  prefix_ = other.prefix_;
  own_ = std::move(other.own_);
  node_ = other.node_ == &other.own_ ? &own_ : other.node_;
  other.node_ = &other.own_;
  return *this;
}

std::string ReadParams::path(std::string_view key) const {
  if (prefix_.empty()) return std::string(key);
  return std::string(prefix_) + "." + std::string(key);
}

const Field& ReadParams::declared(std::string_view key, std::initializer_list<Type> forms) const {
  auto names = [&](const Field& f) {
    std::string_view k = f.key();
    if (f.kind == Kind::whole || f.kind == Kind::account || f.kind == Kind::approval) return false;
    if (prefix_.empty()) return k == key;
    return k.size() == prefix_.size() + 1 + key.size() && k.starts_with(prefix_) &&
           k[prefix_.size()] == '.' && k.ends_with(key);
  };
  for (const std::span<const Field> list : {fields_, members_}) {
    for (const Field& f : list) {
      if (!names(f)) continue;
      if (forms.size() == 0) return f;
      for (Type t : forms) {
        if (f.type == t) return f;
      }
      throw std::logic_error(path(key) + ": read in another form than declared");
    }
  }
  throw std::logic_error(path(key) + ": read but not declared");
}

const Json* ReadParams::at(std::string_view key) const {
  const Json* v = node_;
  for (std::string_view seg : split(key, '.')) {
    v = v && v->is_object() ? rz::member(*v, seg) : nullptr;
  }
  return v;
}

const Json* ReadParams::present(const Field& f, const Json* v) const {
  if (!v || v->is_null() || reads_as_absent(f, *v) || !has_type(f.type, *v)) return nullptr;
  return v;
}

std::optional<std::string> ReadParams::text(std::string_view key) const {
  const Json* v = present(declared(key, {Type::text}), at(key));
  if (!v) return std::nullopt;
  return v->get<std::string>();
}

std::optional<std::string> ReadParams::filled_text(std::string_view key) const {
  auto t = text(key);
  if (t && t->empty()) return std::nullopt;
  return t;
}

Result<std::string> ReadParams::need_text(std::string_view key) const {
  (void)declared(key, {Type::text});
  const Json* v = at(key);
  if (!v || !v->is_string()) return fail(missing_or_not_text(v, path(key)));
  return v->get<std::string>();
}

std::optional<bool> ReadParams::flag(std::string_view key) const {
  const Json* v = present(declared(key, {Type::switch_}), at(key));
  if (!v) return std::nullopt;
  return v->get<bool>();
}

std::optional<std::int64_t> ReadParams::number(std::string_view key) const {
  const Field& f = declared(key, {Type::whole, Type::integer});
  const Json* v = present(f, at(key));
  if (!v) return std::nullopt;
  auto n = whole_value(*v);
  if (n && f.clamped) n = std::clamp(*n, f.min, f.max);
  return n;
}

std::optional<std::uint64_t> ReadParams::count(std::string_view key) const {
  const Field& f = declared(key, {Type::whole, Type::integer});
  if (!f.has_range || f.min < 0) {
    throw std::logic_error(path(key) + ": read as a count without a range from 0");
  }
  // A float past the largest count is no count, as for a count parameter.
  if (const Json* v = present(f, at(key));
      v && v->is_number_float() && v->get<double>() >= 18446744073709551615.0) {
    return std::nullopt;
  }
  auto n = number(key);
  if (!n || *n < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*n);
}

const Json* ReadParams::value(std::string_view key) const {
  return present(declared(key, {}), at(key));
}

bool ReadParams::sent(std::string_view key) const {
  (void)declared(key, {});
  return at(key) != nullptr;
}

ReadParams ReadParams::object(std::string_view key) const {
  const Field& f = declared(key, {Type::object, Type::any});
  return ReadParams(*this, f.key(), present(f, at(key)));
}

std::vector<std::pair<std::string, const Json*>> ReadParams::entries(std::string_view key) const {
  const Field& object = declared(key, {Type::object});
  const Field& each = declared(std::string(key) + ".*", {});
  std::vector<std::pair<std::string, const Json*>> out;
  const Json* v = present(object, at(key));
  if (!v) return out;
  for (const auto& [name, member] : v->items()) out.emplace_back(name, present(each, &member));
  return out;
}

std::vector<ReadParams> ReadParams::elements(std::string_view key) const {
  const Field& list = declared(key, {Type::list});
  const std::string element_key = std::string(key) + "[]";
  const Field& element = declared(element_key, {});
  std::vector<ReadParams> out;
  const Json* v = present(list, at(key));
  if (!v) return out;
  for (const Json& e : *v) {
    if (const Json* item = present(element, &e))
      out.push_back(ReadParams(*this, element.key(), item));
  }
  return out;
}

}  // namespace rz
