// The method table's rows and the generated arms that hand a call to its
// handler.
//
// A generated arm reads its declared fields in order; the first field that
// fails ends the call before any handler runs. Handlers that do
// asynchronous work are awaited inside the call. A handler's JSON value is
// the answer unchanged; a handler that yields anything else (nothing, a
// yes/no) is answered with {}. The hand-written arms and the methods the
// core carries out itself live in methods.cpp.
#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/access/access.h"
#include "core/account/account.h"
#include "core/agent/agent.h"
#include "core/agent/conversation.h"
#include "core/browse/browse.h"
#include "core/claude_accounts/accounts.h"
#include "core/entry/app_overview.h"
#include "core/entry/methods.h"
#include "core/mcp/mcp.h"
#include "core/records/app_state.h"
#include "core/runtime/method_table.h"
#include "core/runtime/params.h"
#include "core/share/share.h"
#include "core/signin/signin.h"
#include "core/speech/speech.h"
#include "core/tablets/tablets.h"
#include "core/team/team.h"
#include "core/workspace/workspace.h"

namespace rz {

namespace {

// ---- Declaring fields ----

// The form each kind checks, and how it reads a value of another form:
// a required text of another form is refused as not a text, the other read
// kinds read it as absent, as the dispatcher always has; a field says strict() where
// that reading would widen access, lose data or answer ok for nothing.
constexpr Type type_of(Kind kind) {
  // The grouping goes by the form a value is sent in, not by how it is read afterwards: the three
  // text kinds share one form and differ in what read_field hands on. The result is what a field
  // starts with, and a row can still narrow it, as prefs.set does when it turns its `value` field
  // into an object with type_is.
  switch (kind) {
    case Kind::required_text:
    case Kind::optional_text:
    case Kind::text:
      return Type::text;
    case Kind::switch_:
      return Type::switch_;
    // A count has the form of a whole number. Its bounds are not part of the form: field() adds
    // the widest ones and a row narrows them with range().
    case Kind::count:
      return Type::whole;
    case Kind::texts:
      return Type::texts;
    // The kinds left over (value, whole, account, approval and member) can carry more than one
    // form, so the check starts out open. For a member that is a passing state, since mem() puts
    // the declared type in its place at once.
    default:
      return Type::any;
  }
}

// Builds the Field that rows use as a template argument. That is why the key is copied into an
// array inside the Field: the language does not let a template argument point at a string literal.
// The function is consteval, so a bad declaration stops the build and costs nothing at run time.
template <std::size_t N>
consteval Field field(const char (&key)[N], Kind kind) {
  // N counts the literal's closing zero, so the longest key that fits has one character less than
  // key_text has room for, and its zero still fits behind it.
  static_assert(N <= sizeof(Field{}.key_text), "parameter key too long");
  Field f;
  // The bound i + 1 < N leaves the closing zero out. For "id", N is 3 and the loop copies
  // positions 0 and 1; the rest of key_text stays as a fresh Field has it.
  for (std::size_t i = 0; i + 1 < N; ++i) f.key_text[i] = key[i];
  f.kind = kind;
  f.type = type_of(kind);
  // A required text is the one kind that is needed by its nature. Another kind becomes needed when
  // the row says need(), as team.roles.save does for its role.
  f.required = kind == Kind::required_text;
  // The mild reading is the starting point for fields made here: a value of another form counts as
  // not sent. A row that cannot live with that says strict(), and mem() starts from the opposite
  // end with Odd::refuse.
  f.odd = Odd::absent;
  // A count has bounds from the start, because read_count compares with F.min and F.max without
  // asking whether a row set them. A row with a tighter limit overwrites both, as mcp.configure
  // does with 0 to 65535 for its port.
  if (kind == Kind::count) {
    f.has_range = true;
    f.min = 0;
    // The top is the largest signed 64-bit number although counts are read as unsigned ones.
    // Together with the check in read_count this makes a count of 2^63 or more read as absent, so
    // a handler can turn what it gets into a signed number without overflow.
    f.max = std::numeric_limits<std::int64_t>::max();
  }
  return f;
}

// A member of the whole parameters that the handler reads: checked by the
// table, refused when of another form unless it says lenient().
template <std::size_t N>
consteval Field mem(const char (&key)[N], Type type) {
  // The key may be a path into the parameters: "conn.port" is the member port of the object conn,
  // "filters[]" stands for an element of a list, and "members.*" for a member under whatever name
  // it has. The length limit of field() applies to the whole path.
  Field f = field(key, Kind::member);
  f.type = type;
  // A member starts out refused when its form is wrong, the reverse of field(). The handler reads
  // these members itself out of the parameters, so a value dropped without a word would look to it
  // like one that was not sent.
  f.odd = Odd::refuse;
  return f;
}

// req("key"), or text("key", "default"), count("key", 200): a field of one
// kind, with the default where one is named. The table's rows read best
// short: req is a required text, opt an optional one, sw a switch.
template <Kind K>
struct FieldOf {
  // The kind sits in the type of the object, so req, opt and the others are empty constants that
  // are called like functions. This form names no default, and for text, count and switch kinds
  // the handler then gets an optional, which tells "not given" from a given value.
  template <std::size_t N>
  consteval Field operator()(const char (&key)[N]) const {
    return field(key, K);
  }
  // The default is taken by reference so that a string literal keeps its array type; std::extent_v
  // can then tell its length. Taken by value it would arrive as a plain pointer and the length
  // would be lost.
  template <std::size_t N, typename D>
  consteval Field operator()(const char (&key)[N], const D& fallback) const {
    Field f = field(key, K);
    // This flag changes the type the handler receives, not just the value: read_field picks the
    // branch that gives a plain std::string or std::uint64_t instead of an optional. Adding a
    // default to a row, or taking it away, therefore means changing the handler's signature with
    // it.
    f.has_default = true;
    // A default exists here for counts and texts; naming one for another kind, such as opt or req,
    // fails the assertion below. Switches get theirs through sw() instead.
    if constexpr (K == Kind::count) {
      f.count_default = fallback;
    } else {
      // The extent includes the closing zero, as for keys: "export" needs 7 places in
      // text_default. A default that is too long stops the build rather than being cut.
      static_assert(K == Kind::text && std::extent_v<D> <= sizeof(Field{}.text_default));
      for (std::size_t i = 0; i + 1 < std::extent_v<D>; ++i) f.text_default[i] = fallback[i];
    }
    return f;
  }
};
// The handler gets a plain std::string, since a call without this text ends before the handler
// runs. An empty text is still a text, so a handler that needs content has to check for it itself.
constexpr FieldOf<Kind::required_text> req;
constexpr FieldOf<Kind::optional_text> opt;
// Without a default the handler gets an optional text; with one, as in text("do", "status"), it
// gets a plain text and cannot tell the default from the same word sent by the caller.
constexpr FieldOf<Kind::text> text;
constexpr FieldOf<Kind::count> count;
constexpr FieldOf<Kind::value> value;
// A list of texts is read strictly by read_texts: a list that is missing or holds something else
// ends the call, although the field is not marked as required.
constexpr FieldOf<Kind::texts> texts;
// A switch with no default: none unless given.
constexpr FieldOf<Kind::switch_> maybe_sw;

// A switch that is false unless given.
template <std::size_t N>
consteval Field sw(const char (&key)[N], bool fallback = false) {
  // A switch made here has a default in every case, so its handler gets a plain bool. Where "not
  // given" must stay apart from false, as for `enabled` in mcp.configure, the row uses maybe_sw
  // and the handler gets an optional bool.
  Field f = field(key, Kind::switch_);
  f.has_default = true;
  f.switch_default = fallback;
  return f;
}
// The key is empty because the field stands for the parameters themselves. A row with such a field
// gives up moving texts out (see may_take), since the handler may look at the members again.
consteval Field whole() { return field("", Kind::whole); }
// The whole parameters, handed to the handler as the view that reads the
// members the row declares.
consteval Field read() { return whole().as_view(); }
// The key names the member for the table and the reference, but read_field does not read by it:
// account_target gets the whole parameters and works out which account is meant. It can fail, and
// then the call ends with its error.
consteval Field account_field() { return field("account", Kind::account); }
// As with the account, the key is there for the table, and parse_approval_answer reads the answer
// from the whole parameters. In approval.answer this field stands before the id, so a malformed
// answer is reported before a missing id.
consteval Field approval_field() { return field("decision", Kind::approval); }

// ---- Reading fields ----

Result<std::vector<std::string>> read_texts(const Json& params, std::string_view key) {
  // The list is copied and the parameters are left as they were, so other fields of the row can
  // still read the same member. That is affordable for what uses it, the short list of ids in
  // env.reorder.
  Json list = param_copy(params, key);
  // A single text is not taken for a list of one: ids: "a" ends the call with "ids: expected a
  // list of texts, found string". The message uses the JSON library's own name for the type found.
  if (!list.is_array()) {
    return fail(invalid_data_error(std::string(key) + ": expected a list of texts, found " +
                                   list.type_name()));
  }
  std::vector<std::string> out;
  // One wrong element fails the whole list, and the texts gathered so far are dropped with it. For
  // an order of ids a shortened list would mean something else than what was sent. An empty list
  // passes and gives an empty vector.
  for (const auto& v : list) {
    if (!v.is_string()) {
      return fail(
          invalid_data_error(std::string(key) + ": expected a text, found " + v.type_name()));
    }
    out.push_back(v.get<std::string>());
  }
  return out;
}

// A count within the field's range; one outside it reads as absent (the
// table has refused it already where the field is strict).
template <Field F>
std::optional<std::uint64_t> read_count(const Json& params) {
  // The result is an optional even for fields with a default; read_field puts the default in
  // afterwards. That way a count out of range and a count not sent end up at the same default.
  auto n = param_count(params, F.key());
  // The upper bound has to be checked first. It is compared as unsigned numbers, and once it
  // holds, the value is at most the largest signed number, so the cast in the next check cannot
  // turn it negative. With the limit of history.list, 2^63 is above the maximum, reads as absent
  // and becomes 200.
  if (n && *n > static_cast<std::uint64_t>(F.max)) return std::nullopt;
  // This one is compared as signed numbers because F.min is signed. With the usual minimum of 0 it
  // lets everything through; it matters for a row that asks for at least 1 or more.
  if (n && static_cast<std::int64_t>(*n) < F.min) return std::nullopt;
  return n;
}

// The value of one field, or the error that ends the call. A required
// text is moved out of the parameters where no other field of the row
// reads that member (`take`), so that a statement is held once.
template <Field F, bool take = false>
auto read_field(const CorePtr& core, const Ctx& ctx, ReadParams& view) {
  // The field is a template argument, so its key, kind and default are known while compiling, and
  // each field gets a reader of its own with no choice left to make at run time.
  constexpr std::string_view key = F.key();
  // This is a reference into the view, not a copy. A branch that moves something out changes what
  // the fields read after it will find, and may_take and the order of the fields in a row exist to
  // keep that from mattering.
  Json& params = view.sent_json();
  // The branches return different types, which works because `if constexpr` drops the ones not
  // chosen before the return type is deduced. The order counts too: a branch with a further
  // condition (take, viewed, has_default) must stand before the plain branch of its kind, which
  // would otherwise catch its fields.
  if constexpr (F.kind == Kind::required_text && take) {
    return param_take_str(params, key);
  } else if constexpr (F.kind == Kind::required_text) {
    // Taken when the text has to stay in the parameters, because another field reads the same
    // member or the row hands the parameters on. It must give the same value type as the moving
    // branch, since read_into stores both in the same place.
    return param_str(params, key);
  } else if constexpr (F.kind == Kind::value && F.viewed) {
    // The handler gets a view of this one member instead of a copy of its JSON, and reads the
    // members that the row lists with with_members. For `run`, that is how confirm.token and
    // confirm.envName are reached.
    return Result<ReadParams>(view.object(key));
  } else if constexpr (F.kind == Kind::whole && F.viewed) {
    // The view itself is moved out here, so a field read after this one would find the parameters
    // gone. In a row the whole view must therefore come last, as in app.saveDialog, where
    // defaultName is read first and read() follows.
    return Result<ReadParams>(std::move(view));
  } else if constexpr (F.kind == Kind::optional_text) {
    return Result<std::optional<std::string>>(param_opt_str(params, key));
  } else if constexpr (F.kind == Kind::text && F.has_default) {
    // The default stands in for a text that was not sent and for one that reads as absent. An
    // empty text that was sent is not replaced at this point unless param_text itself reads it as
    // absent.
    return Result<std::string>(param_text(params, key).value_or(std::string(F.default_text())));
  } else if constexpr (F.kind == Kind::text) {
    return Result<std::optional<std::string>>(param_text(params, key));
  } else if constexpr (F.kind == Kind::switch_ && F.has_default) {
    return Result<bool>(param_switch(params, key, F.switch_default));
  } else if constexpr (F.kind == Kind::switch_) {
    // Three outcomes reach the handler: true, false and not given. For mcp.configure that is what
    // allows a call that names just the port without also saying something about `enabled`.
    return Result<std::optional<bool>>(param_opt_switch(params, key));
  } else if constexpr (F.kind == Kind::count && F.has_default) {
    // A count beyond the field's bounds gets the default too, not the nearest bound. The clamping
    // that members can ask for with clamps() is a different rule and does not happen here.
    return Result<std::uint64_t>(read_count<F>(params).value_or(F.count_default));
  } else if constexpr (F.kind == Kind::count) {
    return Result<std::optional<std::uint64_t>>(read_count<F>(params));
  } else if constexpr (F.kind == Kind::value) {
    return Result<Json>(param_copy(params, key));
  } else if constexpr (F.kind == Kind::texts) {
    return read_texts(params, key);
  } else if constexpr (F.kind == Kind::whole) {
    // As with the view above, the JSON is moved away and not copied, so this field also has to be
    // the last one of its row.
    return Result<Json>(std::move(params));
  } else if constexpr (F.kind == Kind::account) {
    // What account_target answers on success becomes the type of the handler's argument through
    // FieldValue, so the handlers of accounts.signIn, accounts.signOut and accounts.status receive
    // the account already resolved and do no lookup of their own.
    return account_target(core, ctx, params);
  } else {
    // The last branch is pinned to its kind, so a kind added without a branch of its own stops the
    // build here instead of being read as an approval. The same happens when a member made with
    // mem() is put among a method's fields; members belong in with_members.
    static_assert(F.kind == Kind::approval);
    // The lambda is called on the spot and exists to give both outcomes one type: the parser's
    // error is first turned into the call's error, while the function around it deduces its return
    // type from a single variable.
    Result<ApprovalAnswer> out = [&]() -> Result<ApprovalAnswer> {
      auto answer = parse_approval_answer(params, ctx.repeated_params);
      // Besides the parameters the parser gets ctx.repeated_params, which the parsed JSON is
      // passed alongside. Its complaint is wrapped as an invalid-data error, so the caller sees it
      // the same way as a field of the wrong form.
      if (!answer) return fail(invalid_data_error(answer.error()));
      return std::move(*answer);
    }();
    return out;
  }
}

// The type a field has in the handler's signature, worked out from read_field itself without
// calling it. An optional text gives std::optional<std::string>, a switch with a default gives
// bool. Changing what a branch of read_field returns therefore changes the signature that the rows
// using it demand.
template <Field F>
using FieldValue =
    typename decltype(read_field<F>(std::declval<const CorePtr&>(), std::declval<const Ctx&>(),
                                    std::declval<ReadParams&>()))::value_type;

// Whether the row's field `i` may be moved out of the parameters: a
// required text whose member no other field reads, in a row that hands
// nothing of the parameters on whole.
template <std::size_t N>
consteval bool may_take(const std::array<Field, N>& fields, std::size_t i) {
  // Other kinds are read without moving a single member out, so the question arises for required
  // texts alone. In `run` both connId and stmt qualify, and a long statement travels to the
  // handler without a second copy.
  if (fields[i].kind != Kind::required_text) return false;
  // The row is looked at as a whole, later fields as well as earlier ones. The rule is thus
  // stricter than the reading order requires, but it stays right when someone reorders the fields
  // of a row.
  for (std::size_t j = 0; j < N; ++j) {
    const Field& f = fields[j];
    // These three kinds look at the parameters beyond their own key, so a text moved out would be
    // missing for them. In approval.answer the id is read in place for this reason, because the
    // approval field beside it reads the whole parameters.
    if (f.kind == Kind::whole || f.kind == Kind::account || f.kind == Kind::approval) return false;
    // Two fields may name the same member; moving it for one would leave the other with nothing.
    // The test j != i keeps a field from being compared with itself, which would rule out every
    // move.
    if (j != i && f.key() == fields[i].key()) return false;
  }
  return true;
}

// Joins one field to the arm: the value goes to its place in the tuple, or the error to the one
// shared slot, and the answer says whether to go on. The bool is what lets the arm chain the
// fields with && and stop at the first failure.
template <Field F, bool take>
bool read_into(const CorePtr& core, const Ctx& ctx, ReadParams& params, FieldValue<F>& out,
               std::optional<RpcError>& error) {
  auto r = read_field<F, take>(core, ctx, params);
  if (!r) {
    // The slot is written at most once in a call, since the arm reads no further field after a
    // false. Nothing is put in `out` then, so it keeps its default value, and the arm ends before
    // anybody looks at it.
    error = std::move(r.error());
    return false;
  }
  out = std::move(*r);
  return true;
}

// Tells handlers that must be awaited from those that answer directly. The general case says no,
// and the specialisation below says yes for a Task of whatever type.
template <typename T>
struct IsTask : std::false_type {};
template <typename T>
struct IsTask<Task<T>> : std::true_type {};

// What a handler yields once it is done. A plain result is wrapped in Task first so that
// ::value_type exists on both paths: Task<Result<Json>> gives Result<Json>, and Result<Json>
// becomes Task<Result<Json>> and gives Result<Json> again. Asking R directly for its value_type
// would take the Result apart as well.
template <typename R>
using Outcome = typename std::conditional_t<IsTask<R>::value, R, Task<R>>::value_type;

// Removes the Result, if there is one, so that method() can ask one question about every handler:
// is the value JSON? Result<Json> and a bare Json both give Json, and Result<bool> gives bool.
template <typename T>
struct Answered {
  using type = T;
};
template <typename T>
struct Answered<Result<T>> {
  using type = T;
};

// The handler's JSON value is the answer; any other value is not answered.
template <typename T>
Result<Json> reply(Result<T> outcome) {
  // The error goes through first and unchanged, so the code and message the handler chose are what
  // the caller sees. Reading the value before this check would be reading a result that has none.
  if (!outcome) return fail(std::move(outcome.error()));
  // The choice is made while compiling, so a Result<void>, which has no value to move, never meets
  // the line that moves one.
  if constexpr (std::is_same_v<T, Json>) {
    return std::move(*outcome);
  } else {
    // A yes or no from a handler is dropped: true and false both answer {}. A handler whose
    // outcome the caller has to know must return JSON, or fail with an error.
    return Json::object();
  }
}
// A handler that cannot fail.
inline Result<Json> reply(Json value) { return value; }

// Asks the compiler what the handler returns when it is given the core, the context and then the
// row's fields in their order. This is where a row and its handler are held together: a field too
// many, too few or of another type leaves no such call, and the build fails.
template <auto Handler, Field... Fs>
using HandlerResult = std::invoke_result_t<decltype(Handler), CorePtr, Ctx, FieldValue<Fs>...>;

// One constant array for each distinct list of fields, kept for the whole run of the program. The
// table's entry is built from it and may_take reads it, so what is checked, what is documented and
// what is read come from the same declaration.
template <Field... Fs>
inline constexpr std::array<Field, sizeof...(Fs)> kFields{{Fs...}};

// One such function exists for each pair of handler and field list, and its address goes into the
// row. The parameters are taken by value on purpose: this is a coroutine, and a reference to the
// caller's objects could outlive them while the handler is being awaited.
template <auto Handler, Field... Fs>
Task<Result<Json>> generated_arm(CorePtr core, Ctx ctx, ReadParams params) {
  // The values are made empty first and filled in one by one, since a field's result is known only
  // after the fields before it were read. It means that a field's type needs a default constructor
  // and assignment.
  std::tuple<FieldValue<Fs>...> values;
  std::optional<RpcError> error;
  // The fold over && runs from left to right and stops at the first false, which gives both the
  // order and the early end. For conn.trustCert it reads connId, and only if that worked,
  // fingerprint. A row without fields folds to true and reads nothing.
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)(read_into<Fs, may_take(kFields<Fs...>, I)>(core, ctx, params, std::get<I>(values),
                                                      error) &&
           ...);
  }
  (std::make_index_sequence<sizeof...(Fs)>{});
  // The error slot is the one sign of failure, as the fold's own result is thrown away. Past this
  // line every place in the tuple holds a value that was read.
  if (error) co_return fail(std::move(*error));
  // Calling this lambda uses up the core pointer, the context and the values, since it moves them
  // all on. It has to run exactly once, and both branches below call it once.
  auto call = [&] {
    return std::apply(
        [&](auto&... v) {
          // A handler that takes its arguments by value gets them moved into its own storage. One
          // that takes them by const reference is bound to this arm's variables, which stay alive
          // until the arm has answered, also while a task is being awaited. Arguments copied into
          // temporaries inside the lambda would be gone by then.
          return std::invoke(Handler, std::move(core), std::move(ctx), std::move(v)...);
        },
        values);
  };
  if constexpr (IsTask<HandlerResult<Handler, Fs...>>::value) {
    // The arm stays suspended until the handler's task is done, and the call is answered after
    // that. Work that a handler wants to go on after the answer, such as an agent's turn, has to
    // be started separately by the handler.
    auto task = call();
    auto outcome = co_await std::move(task);
    co_return reply(std::move(outcome));
  } else {
    // A handler that is no task runs to its end right here, on whatever thread runs the arm. The
    // matching reply is picked by type: the overload for Json when the handler cannot fail, the
    // template for a Result.
    co_return reply(call());
  }
}

// A method whose arm is generated from its fields. A handler without a JSON
// value is answered with {}, and must be declared so.
template <auto Handler, Field... Fs>
consteval MethodEntry method(std::string_view name, Owner owner, Built built,
                             std::string_view answer, std::optional<Record> changes = {}) {
  using Value = typename Answered<Outcome<HandlerResult<Handler, Fs...>>>::type;
  // The throw is never carried out: this function runs while compiling, and reaching a throw there
  // is a build error. Only the start of the text is compared, so that a row can add a remark, as
  // app.locale does after its "{}". The check goes one way and does not stop a JSON handler from
  // being described as "{}".
  if (!std::is_same_v<Value, Json> && !answer.starts_with("{}")) {
    throw "the answer of a handler without a JSON value is {}";
  }
  // The row holds the address of an arm made for precisely this handler and these fields. The
  // calls chained after it in the table, such as with_members or tablets, add to the entry, which
  // is why each of them can be part of a constant.
  return {name, owner, built, kFields<Fs...>, answer, &generated_arm<Handler, Fs...>, changes};
}

// A method with a hand-written arm; its fields document what the arm reads.
template <Arm A, Field... Fs>
consteval MethodEntry custom(std::string_view name, Owner owner, Built built,
                             std::string_view answer, std::optional<Record> changes = {}) {
  // The arm A is stored as it is and not built from Fs, so generated_arm, read_field and may_take
  // have no part in such a method. When a field of the row changes, the arm has to be changed by
  // hand with it, and the answer's text is not compared with what the arm returns.
  return {name, owner, built, kFields<Fs...>, answer, A, changes};
}

// ---- Handlers whose signature differs from what the method hands over ----

Result<Json> mongo_parse_text(const CorePtr&, const Ctx& ctx, const std::string& text) {
  // The generated arm hands the core to every handler first, and mongo_parse has no use for it.
  // This function takes it and drops it, so that the method needs no hand-written arm.
  return mongo_parse(ctx, text);
}

// Allowing and denying are two methods with one function behind them; the flag is fixed here and
// not read from the call. A caller can therefore not turn one into the other by sending a
// parameter.
Result<Json> tablets_allow(const CorePtr& core, const Ctx& ctx, const std::string& id) {
  return tablets_decide(core, ctx, id, true);
}

Result<Json> tablets_deny(const CorePtr& core, const Ctx& ctx, const std::string& id) {
  return tablets_decide(core, ctx, id, false);
}

// The audit listing, its filter read by its declared members.
Task<Result<Json>> team_audit_read(CorePtr core, Ctx ctx, ReadParams filter) {
  // This is a plain function and not a coroutine: the filter is read at once, while the view is
  // still alive, and the task of team_audit is returned for the arm to await.
  return team_audit(std::move(core), std::move(ctx), audit_filter(filter));
}

// Removing a member; withdrawing an invitation is team.cancelInvite.
Task<Result<Json>> team_remove_member(CorePtr core, Ctx ctx, std::string member_id) {
  // The last argument is fixed to false, so that this method removes members and nothing a caller
  // sends can make it withdraw an invitation.
  return team_remove(std::move(core), std::move(ctx), std::move(member_id), false);
}

// Shared by the five rows that answer with this status: tablets.status, enable, allow, deny and
// revoke. A member added to the status needs to be written down once.
constexpr std::string_view kTabletsStatus =
    "{enabled, signedIn, running, connected, relay, name, hostId, fingerprint, "
    "fingerprintDigits, error, screens, pairings}";

// What the reference says of the methods most callers need first: the keys
// their handlers read, and the shapes of their answers.
constexpr std::string_view kConnEntry =
    "the connection's tree entry {id, envId, name, kind, host, port, database, tunnelId, tls, "
    "options, readUser, writeUser, hasReadPassword, hasWritePassword, softReadOnly, pinnedCert, "
    "hasEsApiKey, mine, owner, share, sharedWithMe, access}; secrets never come back";
// An unreachable server is a successful call with ok: false, so a caller has to look at `ok` and
// cannot rely on the absence of an error. The error path is left for tests that were not even
// tried.
constexpr std::string_view kConnTestAnswer =
    "{ok: true, info: {kind, version, major, minor, tls, caps, viaTunnel, account}, latencyMs}, "
    "or {ok: false, error: {code, message}} when the server was not reached; a test refused "
    "before any attempt is an error";
constexpr std::string_view kTableRowsAnswer =
    "one page as a result of `run` with offset, limit and historyId";
// A write takes two calls. The first answers needs_confirm with a token, and the second sends the
// same statement again with that token in `confirm`. The members are declared in kRunConfirm, so a
// change of their names has to be made here as well.
constexpr std::string_view kRunNote =
    "`confirm` is {`token`, `envName`} from the `needs_confirm` error of a write, to run it; "
    "`autoLimit` adds the editor's row limit to reads";
constexpr std::string_view kRunAnswer =
    "{results, account, elapsedMs, limited, historyId} with one result per statement: "
    "{columns: [{name, typeName}], rows: [[cell, ...]], docs, text, affected, total, truncated, "
    "elapsedMs, statement, write, limited}; a write first answers the error needs_confirm with "
    "data {token, statement, estimate, protected, envName, account, statements}";
// The two ways of export exclude each other: with `inline` the content comes back in the answer
// and `path` is ignored, otherwise `path` has to be there. That is why the row declares `path` as
// an optional text and leaves the requirement to this note and the arm.
constexpr std::string_view kExportNote =
    "`format` is csv or json; `path` is required (`bad_request` \"missing path\") unless "
    "`inline` is true: then the file is answered, not written, and `path` is not read (`name` "
    "defaults to export.csv or export.json); a relative `path` is refused before anything runs";
constexpr std::string_view kSignInNote =
    "Opens the site's sign-in page in the browser (through xdg-open; when nothing can open it, "
    "the event \"open\" carries the address) and waits up to 300 s for the browser to come "
    "back: `timeout` after that, `cancelled` when the program ends first";
// The numbers make gaps visible: if a page shows the records 4 and 7 of one device, `missing`
// names first 5 and last 6. With a filter by environment, source, result or kind such a gap can
// simply be records that were filtered out, so the answer is null and not an empty list, which
// would claim that nothing is missing.
constexpr std::string_view kAuditAnswer =
    "{records, more, missing}: records newest first, each {id, at, memberEmail, envName, envId, "
    "connName, source, result, reason, rows, statement, kind, screen, approvedOn, memberId, "
    "deviceId, seq, differs, signature}, with what the record's seal says where it says it, each "
    "device's records in the order of their numbers (seq), differs the members the cloud's plain "
    "copy changed (null: nothing sealed to check), and signature \"valid\" (signed by a device "
    "verified here as one of the member's it names), \"invalid\" (not, or unsigned although "
    "numbered above a signed record of its device), \"unsigned\" (written before records were "
    "signed; it proves no author) or null (the detail does not open here); "
    "missing lists the numbers absent between two "
    "records of a device on this page, {deviceId, memberId, memberEmail, first, last}, null when "
    "the filter names an environment, source, result or kind";
constexpr std::string_view kAuditExportAnswer =
    "{rows, path, truncated, missing}; inline: {rows, truncated, missing, name, mime, size, data} "
    "with the CSV file in Base64 in data. Each run of missing numbers of a device is a row of its "
    "own with the result \"missing\" where those records would stand; missing counts them, null "
    "as for team.audit";
// Said in the reference because callers would otherwise expect to run an entry again as it stands.
// The statement comes back with "?" where its values were.
constexpr std::string_view kHistoryAnswer =
    "array of history entries; each statement is kept with its values taken out (every value, "
    "and the text of comments, written \"?\"), never as it was typed";
constexpr std::string_view kExportAnswer =
    "{rows, path, truncated, format, elapsedMs, historyId}; inline: {rows, truncated, format, "
    "elapsedMs, historyId, name, mime, size, data} with the file in Base64 in data";
// The text says that the token is shown here alone because the listing, mcp.tokens, gives back its
// prefix and settings but not the token. A caller that loses this answer has to create another
// one.
constexpr std::string_view kTokenAnswer =
    "{token, info: {id, name, prefix, envIds, readOnly, autoApproveWrites, expiresAt, "
    "createdAt, lastUsedAt, workspaceId, kind, workspace: {id, name, kind}}}; the token is "
    "shown only here";
// The cursor "0" has two meanings: sent, it starts a scan, and received, it ends one. A caller
// goes on with the cursor it was given until "0" comes back, and should not take a page without
// keys for the end, since Redis may return one in the middle of a scan.
constexpr std::string_view kRedisScanAnswer =
    "{cursor, keys: [{key, type, ttl, size}], scanned, total}; cursor \"0\" once the scan is "
    "complete";

// ---- The members that handlers read from the whole parameters ----
//
// The limits: names, labels, e-mails, user names and role names 200
// characters; hosts and database names 255; an id a call may choose 200.
using T = Type;
using I = IdOf;

// A declaration with one field more.
template <std::size_t N>
consteval std::array<Field, N + 1> and_then(const Field (&fields)[N], Field more) {
  // Arrays of fixed size cannot grow, so a longer one is made and filled while compiling. It lets
  // a method that takes another one's form plus one member follow that form without repeating it.
  std::array<Field, N + 1> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = fields[i];
  // The loop filled the places 0 to N - 1, and the new array has N + 1 places, so N is its last
  // one.
  out[N] = more;
  return out;
}

// A member that the method's own answer carries and that a call may send
// back with the rest of the record: taken, never read.
template <std::size_t N>
consteval Field answered(const char (&key)[N]) {
  // The type is any, so the member passes whatever the answer put there, null included. Without
  // such a declaration a front end would have to strip the record it was given before sending it
  // back.
  return mem(key, T::any).says("as the answer carries it; not read");
}

// A connection's form, as conn.save stores it and conn.test tries it.
constexpr Field kConnSave[] = {
    mem("conn", T::object).need().says("the connection's form"),
    mem("conn.envId", T::text).need().id(I::environment),
    mem("conn.id", T::text)
        .len(200)
        .id(I::connection)
        .says("given: that saved connection; absent: a new one"),
    mem("conn.name", T::text).len(200).says("trimmed; not empty"),
    mem("conn.kind", T::text).one_of("mysql|postgres|redis|mongo|elastic").says("default mysql"),
    mem("conn.host", T::text).len(255).says("trimmed; not empty"),
    mem("conn.port", T::whole).range(1, 65535),
    mem("conn.database", T::text).len(255),
    mem("conn.tunnelId", T::text).id(I::tunnel).says("empty: direct"),
    mem("conn.tls", T::text).one_of("prefer|require|disable").says("default prefer"),
    mem("conn.options", T::object).says("the engine's options; `apiKey` is never kept"),
    mem("conn.readUser", T::text).len(200),
    mem("conn.writeUser", T::text).len(200),
    mem("conn.pinnedCert", T::text).len(200).says("empty: the pin is removed"),
    answered("conn.hasReadPassword"),
    answered("conn.hasWritePassword"),
    answered("conn.softReadOnly"),
    answered("conn.hasEsApiKey"),
    answered("conn.mine"),
    answered("conn.owner"),
    answered("conn.share"),
    answered("conn.sharedWithMe"),
    answered("conn.access"),
    answered("conn.transferredFrom"),
    mem("secrets", T::object).says("left out: the stored ones stay; an empty text removes one"),
    mem("secrets.readPassword", T::text),
    mem("secrets.writePassword", T::text),
    mem("secrets.esApiKey", T::text),
};
// Testing takes the form that saving takes, by construction: a member added to kConnSave is
// accepted here too. The one addition picks the account, and since it is lenient, a slot of
// another form or another word means the read account, the weaker of the two.
constexpr auto kConnTest =
    and_then(kConnSave, mem("slot", T::text)
                            .lenient()
                            .says("\"write\": the read-write account; else the read account"));

// The path "members.*" covers the object's members under whatever id they have, so the table
// checks each access without knowing the team. A form other than a text, or a word outside the
// three, is refused, because a share that was misread would give somebody the wrong access.
constexpr Field kConnShare[] = {
    mem("id", T::text).need().id(I::connection),
    mem("all", T::text).says("everyone's access: none (or empty), read or write"),
    mem("members", T::object).says("member id to access; a member left out is not shared with"),
    mem("members.*", T::text).one_of("none|read|write"),
};
constexpr Field kConnCopyTo[] = {
    mem("id", T::text).need().id(I::connection),
    // Absent, the handler asks the person to pick one.
    mem("workspaceId", T::text).lenient().id(I::workspace).says("required: the team it goes to"),
    mem("envId", T::text).lenient().id(I::environment).says("required: its environment there"),
};

// The secrets stand beside the form and not inside it, as for connections. The form can then be
// sent back as the answer gave it, while a secret has three states: left out keeps the stored one,
// an empty text removes it, and another text replaces it.
constexpr Field kTunnelSave[] = {
    mem("tunnel", T::object).need().says("the tunnel's form"),
    mem("tunnel.envId", T::text).need().id(I::environment),
    mem("tunnel.id", T::text)
        .len(200)
        .id(I::tunnel)
        .says("given: that saved tunnel; absent: a new one"),
    mem("tunnel.name", T::text).len(200).says("trimmed; not empty"),
    mem("tunnel.host", T::text).len(255).says("trimmed; not empty"),
    mem("tunnel.port", T::whole).range(1, 65535).says("default 22"),
    mem("tunnel.user", T::text).len(200).says("trimmed; not empty"),
    mem("tunnel.auth", T::text).one_of("password|key").says("default password"),
    mem("tunnel.hostKey", T::text).len(200).says("empty: the pinned host key is removed"),
    answered("tunnel.hasSecret"),
    answered("tunnel.mine"),
    answered("tunnel.owner"),
    answered("tunnel.share"),
    answered("tunnel.sharedWithMe"),
    answered("tunnel.access"),
    answered("tunnel.transferredFrom"),
    mem("secrets", T::object).says("left out: the stored ones stay; an empty text removes one"),
    mem("secrets.password", T::text),
    mem("secrets.privateKey", T::text),
    mem("secrets.passphrase", T::text),
};
// Written out on its own and not derived from kTunnelSave, because it asks for less: neither the
// form nor its environment is needed, so a tunnel can be tried before it is complete. A new member
// of the tunnel's form has to be added in both places if the test should know it.
constexpr Field kTunnelTest[] = {
    mem("tunnel", T::object)
        .says("the form as tunnel.save takes it; with the `id` of a saved "
              "tunnel its stored secrets stand in for those left out"),
    mem("tunnel.envId", T::text).id(I::environment),
    mem("tunnel.id", T::text).id(I::tunnel),
    mem("tunnel.name", T::text).len(200),
    mem("tunnel.host", T::text).len(255),
    mem("tunnel.port", T::whole).range(1, 65535).says("default 22"),
    mem("tunnel.user", T::text).len(200),
    mem("tunnel.auth", T::text).one_of("password|key"),
    mem("tunnel.hostKey", T::text).len(200),
    answered("tunnel.hasSecret"),
    mem("secrets", T::object),
    mem("secrets.password", T::text),
    mem("secrets.privateKey", T::text),
    mem("secrets.passphrase", T::text),
};
// An environment's order is lenient while its `protected` and `requireTls` are not. A misread
// place in the list is harmless, but a protection switch sent as the text "true" and taken for
// absent would leave the environment less guarded than the caller asked for.
constexpr Field kEnvSave[] = {
    mem("env", T::object).need().says("the environment's form"),
    mem("env.id", T::text)
        .len(200)
        .id(I::environment)
        .says("given: that environment; else a new one"),
    mem("env.name", T::text).len(200).says("trimmed; not empty; unique in the workspace"),
    mem("env.protected", T::switch_).says("a new protected one defaults to the AI policy schema"),
    mem("env.requireTls", T::switch_),
    mem("env.aiPolicy", T::text).one_of("full|schema|off").says("default full"),
    mem("env.order", T::whole).lenient().says("its place among the environments"),
    answered("env.access"),
    answered("env.tunnels"),
    answered("env.connections"),
    answered("env.pending"),
};
// All three members are checked strictly, and for dryRun that matters most: if the text "true"
// were read as absent, a call meant as a preview would move the object.
constexpr Field kObjMove[] = {
    mem("id", T::text).need().id(I::object),
    mem("envId", T::text).need().id(I::environment).says("where it goes"),
    mem("dryRun", T::switch_).says("true: only say what would move"),
};
// The filters are strict and the sort is lenient. A dropped sort changes the order of the page,
// whereas a dropped filter would show rows the caller meant to leave out. An example of an element
// is {column: "id", op: "between", value: 1, value2: 9}; value2 is read for between alone. A limit
// beyond its bounds is brought to the nearest one and not refused.
constexpr Field kTableRows[] = {
    mem("connId", T::text).need().id(I::connection),
    mem("table", T::text).need(),
    mem("schema", T::text).lenient(),
    mem("db", T::text).lenient(),
    mem("tabId", T::text).lenient().id(I::tab),
    mem("filters", T::list)
        .says("elements {column, op, value, value2}; an empty column is "
              "skipped"),
    mem("filters[]", T::object),
    mem("filters[].column", T::text),
    mem("filters[].op", T::text)
        .one_of("=|!=|<|>|<=|>=|like|not_like|in|not_in|null|not_null|between"),
    mem("filters[].value", T::any).says("a value other than a text is compared as its JSON text"),
    mem("filters[].value2", T::any),
    mem("sort", T::object).lenient().says("{column, desc}"),
    mem("sort.column", T::text).lenient().says("empty: no order"),
    mem("sort.desc", T::switch_).lenient().says("default false"),
    mem("offset", T::whole)
        .lenient()
        .range(0, std::numeric_limits<std::int64_t>::max())
        .says("default 0"),
    mem("limit", T::whole)
        .lenient()
        .range(1, std::numeric_limits<std::int64_t>::max())
        .clamps()
        .says("default 100, at most the workspace's row cap"),
    mem("count", T::switch_).lenient().says("default true: `total` is counted"),
};
// The statement may come under either of two names, so neither of them can be marked as needed.
// The table lets a call with none of them through, and it is left to the handler to notice.
constexpr Field kWidgetData[] = {
    mem("connId", T::text).need().id(I::connection),
    mem("stmt", T::text).says("the statement (a widget's stored source says `statement`)"),
    mem("statement", T::text),
    mem("db", T::text).lenient(),
    mem("tabId", T::text).lenient().id(I::tab),
};
constexpr Field kAskList[] = {
    mem("q", T::text).lenient().says("only conversations whose title or first question holds it"),
};
// Just the id is needed. The other three are changes that may be sent one at a time, and a wrong
// form is refused, so pinned: "yes" ends the call instead of passing for a change that was left
// out. An empty title is a change as well, as it resets the title.
constexpr Field kAskUpdate[] = {
    mem("id", T::text).need().id(I::tab),
    mem("title", T::text).says("trimmed, at most 120 characters kept; empty: the title is reset"),
    mem("pinned", T::switch_),
    mem("archived", T::switch_),
};
// The filter, projection and sort have the type any because a document and the text of one are
// both welcome. Their content is checked by the handler that reads them, not by the table, so a
// malformed filter is reported later than a missing `coll`.
constexpr Field kMongoFind[] = {
    mem("connId", T::text).need().id(I::connection),
    mem("db", T::text).lenient(),
    mem("tabId", T::text).lenient().id(I::tab),
    mem("coll", T::text).need().says("not empty"),
    mem("filter", T::any).says("a document or its text in relaxed Extended JSON"),
    mem("projection", T::any),
    mem("sort", T::any),
    mem("offset", T::whole).lenient().range(0, std::numeric_limits<std::int64_t>::max()),
    mem("limit", T::whole)
        .lenient()
        .range(1, std::numeric_limits<std::int64_t>::max())
        .clamps()
        .says("default 50, at most the workspace's row cap"),
    mem("count", T::switch_).lenient().says("default true"),
};
// The pipeline is declared as a text and not as a list, so it is kept the way it was typed,
// comments and spacing included, instead of being written anew from parsed JSON.
constexpr Field kPipelineSave[] = {
    mem("connId", T::text).need().id(I::connection),
    mem("db", T::text).need(),
    mem("coll", T::text).need(),
    mem("name", T::text).need().len(200),
    mem("pipeline", T::text).need().says("the pipeline's text"),
    mem("id", T::text).lenient().len(200).id(I::object).says("given: that saved pipeline"),
};
// The count is clamped and not refused: 50000 is taken as 10000. In Redis this number is a hint
// for how much one step looks at, so a page may hold more or fewer keys than asked for.
constexpr Field kRedisScan[] = {
    mem("connId", T::text).need().id(I::connection),
    mem("db", T::text).lenient(),
    mem("cursor", T::text).lenient().says("default \"0\""),
    mem("pattern", T::text).lenient().says("default `*`"),
    mem("type", T::text).lenient(),
    mem("count", T::whole).lenient().range(1, 10000).clamps().says("default 200"),
};
// Here offset and count page through the value of one key, not through keys as in redis.scan. The
// answer's offset, total and truncated tell a caller where the next page begins and whether there
// is one.
constexpr Field kRedisKey[] = {
    mem("connId", T::text).need().id(I::connection),
    mem("key", T::text).need(),
    mem("db", T::text).lenient(),
    mem("offset", T::whole).lenient().range(0, std::numeric_limits<std::int64_t>::max()),
    mem("count", T::whole).lenient().range(1, 10000).clamps().says("default 100"),
};
// There are two ways to go on to another page. `from` skips a number of hits, and searchAfter
// takes the sort values of the last hit seen, which the answer carries as `sort` in each hit. The
// latter needs an order to be set and keeps working at depths where Elasticsearch refuses a large
// `from`.
constexpr Field kEsSearch[] = {
    mem("connId", T::text).need().id(I::connection),
    mem("index", T::text).lenient(),
    mem("text", T::text).lenient().says("a query-string search"),
    mem("filters", T::list).lenient().says("elements {field, value}"),
    mem("filters[]", T::object).lenient().says("an element of another form is left out"),
    mem("filters[].field", T::text).lenient(),
    mem("filters[].value", T::any),
    mem("sort", T::object).lenient().says("{field, desc}"),
    mem("sort.field", T::text).lenient().says("empty: no order"),
    mem("sort.desc", T::switch_).lenient().says("default false"),
    mem("searchAfter", T::any),
    mem("size", T::whole).lenient().range(1, 10000).clamps().says("default 50"),
    mem("from", T::whole).lenient().range(0, std::numeric_limits<std::int64_t>::max()),
};
// The document is stored whole and given back by tabs.load, so the table looks at no more than the
// outer form. A wrong form is refused here, because storing it would overwrite the person's open
// tabs.
constexpr Field kTabsSave[] = {
    mem("tabs", T::list)
        .says("the tabs, stored as given; absent or null: stored as null; another form is "
              "refused rather than stored in their place"),
    mem("activeId", T::any),
};
// The members of `model` and `context` are mostly of type any: both objects come from elsewhere in
// the front end and are passed along, so a new member there must not make the message fail. What
// the message itself consists of, the tab and the attachments, is held to its form.
constexpr Field kAgentSend[] = {
    mem("tabId", T::text).need().id(I::tab),
    mem("text", T::text).lenient().says("the message, trimmed; empty only with attachments"),
    // A choice is stored and sent back whole, whatever else it holds.
    mem("model", T::object).others_ignored().says("the model choice; absent: the usual one"),
    mem("model.kind", T::any).says("\"custom\": a custom model; else a Claude sign-in"),
    mem("model.name", T::any).says("the Claude model's name"),
    mem("model.id", T::any).id(I::model),
    mem("model.account", T::any).id(I::account),
    mem("attachments", T::list).says("files sent with the message"),
    // What the tab shows may carry more than the agent reads of it.
    mem("context", T::object).lenient().others_ignored().says("what the tab shows, for the agent"),
    mem("context.connId", T::any).id(I::connection),
    mem("context.db", T::any),
    mem("context.editor", T::any),
    mem("context.selection", T::any),
    mem("context.object", T::any),
    mem("context.lastError", T::any),
    mem("context.lastResult", T::any),
    mem("context.ui", T::any),
    mem("continueAnyway", T::switch_).lenient(),
};
// The action decides the shape of the answer, from {} for open to the file's data for download. A
// caller therefore has to know which one it asked for; the answer carries no mark of it.
constexpr Field kAgentFile[] = {
    mem("tabId", T::text).need().id(I::tab),
    mem("path", T::text).need().says("a file of the conversation's folder"),
    mem("action", T::text).says("default open"),
};
// The key is kept outside the model's form, and the answer says hasKey instead of showing it. A
// front end can thus save a changed name without knowing the key: with apiKey left out the stored
// one stays.
constexpr Field kModelsSave[] = {
    mem("model", T::object).need().says("{id, name, baseUrl, model, runner, authEnv, tested}"),
    mem("model.id", T::text).len(200).id(I::model).says("given: that model; else a new one"),
    mem("model.name", T::text).len(200),
    mem("model.baseUrl", T::text).len(2048),
    mem("model.model", T::text).len(200),
    mem("model.runner", T::text).says("\"claude\": through the Claude Code program; else direct"),
    mem("model.authEnv", T::text)
        .says("ANTHROPIC_API_KEY, or else ANTHROPIC_AUTH_TOKEN; absent: kept, or chosen by the "
              "address"),
    mem("model.tested", T::switch_).says("kept when the endpoint is unchanged"),
    answered("model.hasKey"),
    answered("model.lastError"),
    mem("apiKey", T::text).says("left out: the stored key stays"),
};
// Flat, unlike models.save, and with nothing marked as needed: the same call tries a saved model
// by its id or values that were just typed and not saved. With an id and a new baseUrl, the stored
// key stands in if none is sent.
constexpr Field kModelsTest[] = {
    mem("id", T::text).id(I::model).says("a saved model, whose key stands in for one left out"),
    mem("baseUrl", T::text).len(2048),
    mem("model", T::text).len(200),
    mem("apiKey", T::text),
};
// Several of these members widen access when they are missing: no readOnly means a token that may
// write, no envIds means every environment, and no expiresDays means no end. They are therefore
// refused when of another form and not read as absent. The longest life, 36500 days, is 100 years
// of 365 days.
constexpr Field kTokensCreate[] = {
    mem("name", T::text).len(200).says("trimmed; not empty"),
    mem("kind", T::text)
        .lenient()
        .says("\"cli\": the command-line token, which replaces the workspace's last one; else a "
              "personal access token"),
    mem("envIds", T::list)
        .says("environment ids; elements that are no text are left out; "
              "absent or null: every environment"),
    mem("readOnly", T::switch_).says("absent: false"),
    mem("autoApproveWrites", T::switch_).says("absent: false"),
    mem("expiresDays", T::integer)
        .range(0, 36500)
        .says("days; absent or 0: never; a fraction, a float, a negative count or a text is "
              "refused rather than read as never"),
};
// Null and an empty list differ for envIds: null opens every environment, while a list, even one
// left empty after unknown ids were dropped, names no more than what is in it. A front end must
// not send null for "nothing chosen".
constexpr Field kGrantsUpdate[] = {
    mem("id", T::text).need().id(I::grant),
    mem("envIds", T::list)
        .says("environment ids; unknown ones and non-texts are left out; "
              "null: every environment"),
    mem("readOnly", T::switch_),
    mem("autoApproveWrites", T::switch_),
    mem("state", T::text).lenient().one_of("allowed|denied"),
};
// The paths begin with "role." because they describe the inside of the row's `role` field, which
// the handler gets as a view. Under role.access the names are environment ids, and a value other
// than "read" or "write" means no access, so a misspelt word gives less and not more.
constexpr Field kRole[] = {
    mem("role.id", T::text).len(200).id(I::role).says("given: that role; else a new one"),
    mem("role.name", T::text).len(200).says("trimmed; not empty"),
    mem("role.access", T::object).says("environment id to access; absent: kept"),
    mem("role.access.*", T::any).says("\"read\" or \"write\"; any other value: none"),
    mem("role.export", T::switch_).says("the export right; absent: kept"),
    answered("role.builtin"),
};
// The two limits accept 0 and treat it as 1, so 0 does not mean "no limit". Negative numbers are
// refused by the range. A call may name a single setting, since none of the four is marked as
// needed.
constexpr Field kTeamSettings[] = {
    mem("settings.audit", T::switch_),
    mem("settings.retentionDays", T::whole).says("days the audit records are kept"),
    mem("settings.maxRows", T::whole)
        .range(0, std::numeric_limits<std::int64_t>::max())
        .says("rows per result; below 1 counts as 1"),
    mem("settings.maxExport", T::whole)
        .range(0, std::numeric_limits<std::int64_t>::max())
        .says("rows per export; below 1 counts as 1"),
};
// The members of a preferences patch that are preferences, each refused
// when of a form its reading fails on (which would drop the whole patch);
// other members are put in and ignored, and a text of another value than
// the allowed ones is stored as the default, as the merge clamps it.
constexpr Field kPrefsPatch[] = {
    mem("patch.theme", T::text).not_null().says("system, light or dark; another text: system"),
    mem("patch.lang", T::text).not_null().says("system, zh or en; another text: system"),
    mem("patch.accent", T::any),
    mem("patch.autoLimit", T::object).not_null().others_ignored().says("{on, rows}"),
    mem("patch.autoLimit.on", T::switch_).not_null().says("absent: true"),
    mem("patch.autoLimit.rows", T::integer)
        .not_null()
        .range(0, std::numeric_limits<std::int64_t>::max())
        .says("1 to 100000, a value beyond taken as the nearest; absent: 500"),
    mem("patch.agentOpen", T::switch_).not_null(),
    mem("patch.sidebarCollapsed", T::switch_).not_null(),
    mem("patch.model", T::any).says("the agent's model choice"),
    mem("patch.fastModel", T::text).not_null(),
    mem("patch.claudePath", T::text).says("null: none chosen"),
    mem("patch.mcpPort", T::integer).not_null().range(0, 65535).says("below 1024: 7466"),
    mem("patch.mcpEnabled", T::switch_).not_null(),
    mem("patch.confirmWritesInTest", T::switch_).not_null(),
    mem("patch.agentShell", T::switch_).not_null(),
    mem("patch.toolsPrompted", T::switch_).not_null(),
};
// A write's confirmation, as its needs_confirm error gave it.
constexpr Field kRunConfirm[] = {
    mem("confirm.token", T::text).lenient().says("the token of the needs_confirm error"),
    mem("confirm.envName", T::text).lenient().says("the environment's name as the person typed it"),
};
// An audit listing's filter; a member left out, empty or of another form
// filters nothing.
constexpr Field kAuditFilter[] = {
    mem("filter.member", T::text).lenient().says("a member's id"),
    mem("filter.envId", T::text).lenient().id(I::environment),
    mem("filter.source", T::text).lenient(),
    mem("filter.result", T::text).lenient(),
    mem("filter.kind", T::text).lenient(),
    mem("filter.from", T::text).lenient().says("a time"),
    mem("filter.to", T::text).lenient().says("a time"),
    mem("filter.before", T::text).lenient().says("the page before this record's time"),
    mem("filter.beforeId", T::text).lenient(),
    mem("filter.limit", T::whole)
        .lenient()
        .range(0, 500)
        .clamps()
        .says("records per page, default 100; more than 500 reads as 500"),
    mem("filter.text", T::text)
        .lenient()
        .says("only records whose statement or connection name holds it"),
};
// A file dialog's filters, in order.
constexpr Field kDialogFilters[] = {
    mem("filters", T::list).lenient().says("another form: no filters"),
    mem("filters[]", T::object)
        .lenient()
        .others_ignored()
        .says("{name, extensions}; an element that is no object is left out"),
    mem("filters[].name", T::text).lenient(),
    mem("filters[].extensions", T::list)
        .lenient()
        .says("the extensions shown, without the dot, \"*\" for every file; elements that are "
              "no text are left out"),
};
// The screen tells which window a recording belongs to. It is lenient with a fallback to "main",
// so that a front end with one window need not name it.
constexpr Field kSpeechScreen[] = {
    mem("screen", T::text).lenient().says("the window's name, \"main\" when absent"),
};
// Shared by speech.tidy and speech.cancel, which both act on a recording that speech.open began.
// The id must be the one it answered with; the length limit of 64 is the same wherever a recording
// is named.
constexpr Field kSpeechRecording[] = {
    mem("id", T::text).need().len(64).id(I::recording).says("1 to 64 ASCII letters and digits"),
    mem("screen", T::text).lenient(),
};
// A second of sound is 16000 samples of 2 bytes, so 32000 bytes, which Base64 turns into 42668
// characters. That helps to judge how much one piece should carry. A piece without sound is
// accepted, and the answer then still gives the live text.
constexpr Field kSpeechPiece[] = {
    mem("id", T::text).need().len(64).id(I::recording).says("1 to 64 ASCII letters and digits"),
    mem("pcm", T::text)
        .lenient()
        .says("base64 of 16-bit little-endian mono samples at 16 kHz; absent: none"),
    mem("screen", T::text).lenient(),
};
constexpr Field kSpeechFinish[] = {
    mem("id", T::text).need().len(64).id(I::recording),
    mem("tidy", T::switch_).lenient().says("default true: rewrite rather than only correct"),
    mem("screen", T::text).lenient(),
};
constexpr Field kSpeechTidyCancel[] = {
    mem("id", T::text).need().len(64).id(I::recording),
};
// The one way to get a transcript without an id: the recording is sent whole in a single call, so
// there is nothing to open, continue or cancel under a name.
constexpr Field kSpeechTranscribe[] = {
    mem("pcm", T::text).lenient().says("the whole recording"),
    mem("tidy", T::switch_).lenient().says("default true"),
};
// Both texts are needed because what is learnt is the difference between them. One alone would say
// nothing about which word was corrected into which.
constexpr Field kSpeechLearn[] = {
    mem("before", T::text).need().says("the text as dictated"),
    mem("after", T::text).need().says("the text as corrected"),
};
// The list is replaced as a whole, so two people editing at the same time could undo each other's
// words. The version says which list the change started from, which makes it possible to notice
// that another one was stored in between.
constexpr Field kTeamWords[] = {
    mem("words", T::list)
        .says("the team's words, replacing the list; elements that are no text are left out, "
              "also from what the site is sent"),
    mem("version", T::whole)
        .range(0, std::numeric_limits<std::int64_t>::max())
        .says("the list's version this change is based on"),
};
// No version is asked for here, unlike for the team's words: the list belongs to one person. It is
// still replaced as a whole, so a caller has to send the words that should stay along with the new
// ones.
constexpr Field kMyWords[] = {
    mem("words", T::list)
        .says("the person's words, replacing the list; elements that are no text are left out"),
};
// A learnt pair or a single word can be named, and neither is marked as needed since one of them
// will do. Which of the two was given is for the handler to find out.
constexpr Field kPromote[] = {
    mem("pairId", T::text).lenient().len(64),
    mem("word", T::text).lenient().len(200),
};
// Leaving the pair out means forgetting every pair. That is why this member is not lenient: an id
// sent as a number and read as absent would wipe the whole list instead of removing one pair.
constexpr Field kForget[] = {
    mem("pair", T::text).len(64).says("that learnt pair; absent: every pair"),
};

constexpr Built yes = Built::yes, no = Built::no;
using enum Owner;
using R = LocalOnlyReason;

// The dispatcher's order; the front end lists methods in it.
constexpr MethodEntry kMethods[] = {
    method<app_state>("app.state", records, yes,
                      "{version, platform, account, workspace, mcp, prefs, claude, vault}")
        .tablets(),
    method<prefs_set, value("patch").type_is(T::object).strict().others_ignored().as_view().says(
                          "the members to change; a preference of a form its reading fails on "
                          "is refused rather than dropping the whole patch")>(
        "prefs.set", runtime, yes, "the stored preferences (14 members), model resolved",
        Record::prefs)
        .with_members(kPrefsPatch)
        .tablets(),
    method<app_open_url, req("url")>("app.openUrl", desktop, yes, "{}").local_only(R::device),
    method<app_save_dialog, text("defaultName", "export"), read()>(
        "app.saveDialog", desktop, yes, "{path}: the chosen path or null")
        .with_members(kDialogFilters)
        .local_only(R::device),
    method<app_open_dialog, read()>("app.openDialog", desktop, yes,
                                    "{path, text}: each a text or null")
        .with_members(kDialogFilters)
        .local_only(R::device),
    method<app_locale, text("lang")>("app.locale", runtime, yes,
                                     "{}; English exactly when lang is \"en\", else Chinese",
                                     Record::locale)
        .local_only(R::device),
    method<app_copy, req("text")>("app.copy", desktop, yes, "{}").local_only(R::device),
    method<app_update, text("do", "status")>("app.update", desktop, yes, "the updater's status")
        .changing("the program, for install")
        .local_only(R::computer),
    method<account_sign_in, text("devUser")>(
        "account.signIn", account, yes,
        "the account state {signedIn, name, email, avatar, bwTeams, teams}")
        .reading(kSignInNote)
        .changing("the account record and the cloud session")
        .local_only(R::computer),
    method<account_sign_out, sw("removeDevice")>(
        "account.signOut", account, yes,
        "the account state {signedIn: false}, with deviceRevoked when the device was asked to be "
        "removed")
        .changing("the account record; this device, when asked to be removed")
        .local_only(R::pairing),
    method<sign_out_plan>(
        "account.signOutPlan", account, yes,
        "{teams: [{id, name, soleAdmin}]}: the team workspaces signing out leaves")
        .local_only(R::pairing),
    method<ws_list>("ws.list", team, yes,
                    "[{id, name, kind, scope, role, isAdmin, members, active, ...}]: every "
                    "workspace on this computer, the active one marked")
        .tablets(),
    method<switch_workspace, req("id").id(I::workspace)>(
        "ws.switch", runtime, yes, "the tree of the new workspace", Record::active_workspace)
        .tablets(),
    method<ws_create_team, req("name").len(200), sw("fromPersonal"), opt("teamId").id(I::team),
           sw("newTeam")>("ws.createTeam", team, yes,
                          "{workspace, recoveryCode}; the code is shown once")
        .changing("a new team workspace (from the personal one's objects, when asked)")
        .local_only(R::keys),
    method<account_refresh>(
        "account.refresh", team, yes,
        "the workspace list, as ws.list, after the account's teams were fetched again")
        .changing("the cached team workspaces")
        .tablets(),
    method<account_freshen>(
        "account.freshen", account, yes,
        "{fetched, signedIn} or {fetched: false, inMs} when the last fetch is too recent")
        .tablets(),
    method<accounts_list>("accounts.list", claude_accounts, yes,
                          "{spaces: [{key, kind, name, workspaceId, current, accounts}], warnings, "
                          "tokenRemoved, signedIn}")
        .tablets(),
    method<accounts_add, opt("workspaceId").id(I::workspace), req("label").len(200),
           sw("linkUsual", true)>("accounts.add", claude_accounts, yes,
                                  "the new account's entry, as accounts.status")
        .changing("the Claude Code accounts")
        .tablets(),
    method<accounts_sign_in, account_field()>(
        "accounts.signIn", claude_accounts, yes,
        "{command}: the command that signs the account in, shown to the person")
        .changing("the account's sign-in")
        .local_only(R::claude_cli),
    method<accounts_sign_out, account_field()>(
        "accounts.signOut", claude_accounts, yes,
        "the account's entry, as accounts.status, after signing out")
        .changing("the account's sign-in")
        .local_only(R::claude_cli),
    method<accounts_status, account_field()>(
        "accounts.status", claude_accounts, yes,
        "the account's entry {id, label, kind, space, spaceName, spaceKind, workspaceId, "
        "configDir, folder, loggedIn, email, plan, expectedDomains, domainMismatch, warnings, "
        "checkedAt}")
        .tablets(),
    method<accounts_rename, req("account").id(I::account), req("label").len(200)>(
        "accounts.rename", claude_accounts, yes,
        "the account's entry with its new label, as accounts.status")
        .changing("the account's label")
        .tablets(),
    method<accounts_remove, req("account").id(I::account), sw("deleteFolder")>(
        "accounts.remove", claude_accounts, yes, "{removed, folderDeleted, configDir}")
        .changing("the Claude Code accounts (and the account's folder, when asked)")
        .local_only(R::claude_cli),
    method<accounts_dismiss_note>("accounts.dismissNote", runtime, yes, "{}")
        .changing("the removed-token note")
        .tablets(),
    method<bw_teams>(
        "bw.teams", team, yes,
        "{available, teams: [{id, name, slug, role, members, canManage, workspaceId}]}")
        .tablets(),
    method<ws_rename, req("name").len(200)>(
        "ws.rename", team, yes,
        "the workspace's view {id, name, kind, scope, role, isAdmin, members}")
        .changing("the workspace's name")
        .tablets(),
    method<sync_now>("sync.now", team, yes, "{at, changed}")
        .changing("the team workspace, from the cloud")
        .tablets(),
    method<tree_get>("tree.get", workspace, yes, "the workspace tree").tablets(),
    method<env_save, read()>("env.save", workspace, yes,
                             "the environment {id, name, protected, requireTls, aiPolicy, order, "
                             "access, tunnels, connections}")
        .with_members(kEnvSave)
        .changing("the environment")
        .tablets(),
    method<env_delete, req("id").id(I::environment)>("env.delete", workspace, yes, "{}")
        .changing("the environment and its connections and tunnels")
        .tablets(),
    method<env_reorder, texts("ids").id(I::environment)>("env.reorder", workspace, yes, "{}")
        .changing("the environments' order")
        .tablets(),
    method<conn_save, read()>("conn.save", workspace, yes, kConnEntry)
        .with_members(kConnSave)
        .changing("the connection")
        .tablets(),
    method<conn_delete, req("id").id(I::connection)>("conn.delete", runtime, yes, "{}")
        .changing("the connection")
        .tablets(),
    method<conn_share, read()>("conn.share", share, yes,
                               "{rotated, changePasswords, waiting: [{memberId, email}], "
                               "connection}: connection is the tree entry")
        .with_members(kConnShare)
        .changing("the connection's share")
        .tablets_signed(),
    method<conn_share_info, req("id").id(I::connection)>(
        "conn.shareInfo", share, yes,
        "{id, name, envName, envProtected, tunnel, all, members: [{memberId, email, name, role, "
        "access, ceiling, effective, devices}], trusted, myCode, softReadOnly}")
        .tablets(),
    method<conn_test, read()>("conn.test", workspace, yes, kConnTestAnswer)
        .with_members(kConnTest)
        .reading("With the `id` of a saved connection on the same server and users, its stored "
                 "secrets stand in for those `secrets` leaves out")
        .tablets(),
    method<conn_copy_targets>("conn.copyTargets", workspace, yes,
                              "[{id, name, envs: [{id, name, access, ...}]}]: the teams and "
                              "environments a connection can be copied into")
        .tablets(),
    method<conn_copy_to, read()>("conn.copyTo", workspace, yes,
                                 "{workspace, env: {id, name, protected, aiPolicy}, connection}: "
                                 "connection is the copy's tree entry in the team")
        .with_members(kConnCopyTo)
        .changing("the team's connections")
        .tablets(),
    method<conn_trust_cert, req("connId").id(I::connection),
           req("fingerprint").len(200).says("a certificate's SHA-256 fingerprint")>(
        "conn.trustCert", workspace, yes, "{}")
        .changing("the certificate pin")
        .tablets(),
    method<tunnel_save, read()>("tunnel.save", workspace, yes,
                                "the tunnel's tree entry {id, envId, name, host, port, user, "
                                "auth, hasSecret, hostKey}; secrets never come back")
        .with_members(kTunnelSave)
        .changing("the tunnel")
        .tablets(),
    method<tunnel_delete, req("id").id(I::tunnel)>("tunnel.delete", workspace, yes, "{}")
        .changing("the tunnel")
        .tablets(),
    method<tunnel_test, read()>(
        "tunnel.test", workspace, yes,
        "{ok: true, hostKey, latencyMs}; a tunnel that fails answers its error")
        .with_members(kTunnelTest)
        .tablets(),
    method<obj_move, read()>(
        "obj.move", workspace, yes,
        "{moves: [{id, type, name}]}; a dry run adds from, fromProtected, to and toProtected")
        .with_members(kObjMove)
        .changing("the object's environment (with its tunnel)")
        .tablets(),
    method<tunnel_reconnect, req("tunnelId").id(I::tunnel)>("tunnel.connect", runtime, yes, "{}")
        .tablets(),
    method<tunnel_close, req("tunnelId").id(I::tunnel)>("tunnel.close", workspace, yes, "{}")
        .tablets(),
    method<tunnel_trust_host_key, req("tunnelId").id(I::tunnel),
           req("fingerprint").len(200).says("a host key's SHA256 fingerprint")>(
        "tunnel.trustHostKey", workspace, yes, "{}")
        .changing("the host-key pin")
        .tablets(),
    method<conn_open, req("connId").id(I::connection)>("conn.open", browse, yes,
                                                       "{databases: [name, ...]}")
        .tablets(),
    method<conn_close, req("connId").id(I::connection)>("conn.close", workspace, yes, "{}")
        .tablets(),
    method<conn_live>("conn.live", workspace, yes,
                      "{conns, tunnels}: the live state of each open connection and tunnel")
        .tablets(),
    method<table_rows, read()>("table.rows", browse, yes, kTableRowsAnswer)
        .with_members(kTableRows)
        .reading("`op` in and not_in take a comma-separated `value`, between takes `value2` too")
        .changing("the history")
        .tablets(),
    method<widget_data, read()>("widget.data", browse, yes, "one result of run with historyId")
        .with_members(kWidgetData)
        .changing("the history")
        .tablets(),
    method<ask_list, read()>(
        "ask.list", agent, yes,
        "[{id, title, updatedAt, createdAt, messages, running, pinned, archived, model, modelRef}]")
        .with_members(kAskList)
        .changing("week-old conversations are archived")
        .tablets(),
    method<ask_update, read()>("ask.update", agent, yes, "{}")
        .with_members(kAskUpdate)
        .changing("the conversation")
        .tablets(),
    method<chat_delete, req("id").id(I::tab)>("ask.delete", agent, yes, "{}")
        .changing("the conversation")
        .tablets(),
    method<conn_objects, req("connId").id(I::connection), opt("db")>("conn.objects", browse, yes,
                                                                     "[{name, kind, rows, extra}]")
        .tablets(),
    method<conn_structure, req("connId").id(I::connection), opt("db"), req("object").len(1024)>(
        "conn.structure", browse, yes,
        "the object's description: its columns, keys and indexes, as the engine gives them")
        .tablets(),
    method<conn_completions, req("connId").id(I::connection), opt("db")>(
        "conn.completions", browse, yes, "{objects, columns}: names for the editor's completion")
        .tablets(),
    method<run_call, opt("tabId").id(I::tab), req("connId").id(I::connection), opt("db"),
           req("stmt"), value("confirm").as_view(), sw("autoLimit", true)>("run", runtime, yes,
                                                                           kRunAnswer)
        .with_members(kRunConfirm)
        .reading(kRunNote)
        .changing("the database, for a confirmed write; the history")
        .tablets(),
    method<cancel_runs, req("tabId").id(I::tab)>("cancel", runtime, yes, "{}").tablets(),
    method<run_explain, req("connId").id(I::connection), opt("db"), req("stmt")>(
        "explain", browse, yes, "the plan as one result of run")
        .tablets(),
    custom<arm_export, sw("inline"), req("connId").id(I::connection), opt("db"), req("stmt"),
           req("format").one_of("csv|json").strict(), text("path"), text("name").len(255)>(
        "export", runtime, yes, kExportAnswer)
        .reading(kExportNote)
        .changing("the file at `path`; the history")
        .tablets(),
    method<history_list, opt("connId").id(I::connection), count("limit", 200)>(
        "history.list", records, yes, kHistoryAnswer)
        .tablets(),
    method<mongo_find, read()>(
        "mongo.find", browse, yes,
        "one page as a result of run with offset, limit, total and historyId")
        .with_members(kMongoFind)
        .changing("the history")
        .tablets(),
    method<mongo_parse_text, req("text")>(
        "mongo.parse", browse, yes,
        "{statements, error}: the statements read from the text, or the reader's error")
        .tablets(),
    method<mongo_pipelines, req("connId").id(I::connection), req("db"), req("coll")>(
        "mongo.pipelines", browse, yes,
        "[{id, name, connId, db, coll, pipeline}]: the collection's saved pipelines by name")
        .tablets(),
    method<mongo_pipelines_save, read()>(
        "mongo.pipelines.save", browse, yes,
        "the saved pipeline {id, name, connId, db, coll, pipeline}")
        .with_members(kPipelineSave)
        .changing("the saved pipeline")
        .tablets(),
    method<delete_from_tree, req("id").id(I::object)>("mongo.pipelines.delete", runtime, yes, "{}")
        .changing("the saved pipeline")
        .tablets(),
    method<redis_scan, read()>("redis.scan", browse, yes, kRedisScanAnswer)
        .with_members(kRedisScan)
        .tablets(),
    method<redis_key, read()>("redis.key", browse, yes,
                              "{type, ttl, size, total, value, offset, truncated}")
        .with_members(kRedisKey)
        .tablets(),
    method<es_indices, req("connId").id(I::connection), opt("pattern")>(
        "es.indices", browse, yes,
        "[{index, health, docs, size, ...}]: the indices matching the pattern")
        .tablets(),
    method<es_search, read()>(
        "es.search", browse, yes,
        "{total, took, hits: [{_index, _id, _score, _source, sort}], fields, statement, historyId}")
        .with_members(kEsSearch)
        .tablets(),
    method<tabs_load>("tabs.load", records, yes, "the stored tabs document {tabs, activeId}")
        .tablets(),
    method<tabs_save, read()>("tabs.save", records, yes, "{}", Record::tabs)
        .with_members(kTabsSave)
        .tablets(),
    method<tabs_title, req("stmt"), text("context", "")>("tabs.title", agent, yes, "{title}")
        .tablets(),
    method<agent_models>("agent.models", agent, yes,
                         "{claude, claudeLabel, models: [{id, label, kind, available, reason}], "
                         "custom, accounts, account, space: {key, kind, name, workspaceId}}")
        .tablets(),
    method<agent_send, read()>("agent.send", agent, yes,
                               "{messageId, notice}: the turn runs on and arrives as agent events")
        .with_members(kAgentSend)
        .changing("the conversation")
        .tablets(),
    method<stop_turn, req("tabId").id(I::tab)>("agent.stop", agent, yes, "{}").tablets(),
    method<agent_history, req("tabId").id(I::tab)>(
        "agent.history", agent, yes,
        "[message, ...]: the conversation's stored messages, oldest first")
        .tablets(),
    method<chat_delete, req("tabId").id(I::tab)>("agent.clear", agent, yes, "{}")
        .changing("the conversation")
        .tablets(),
    method<agent_file, read()>(
        "agent.file", agent, yes,
        "open: {}; save: {saved} (the path, or null when cancelled); preview: {dataUrl, name, "
        "mime, size}; download: {name, mime, size, data}")
        .with_members(kAgentFile)
        .tablets(),
    method<tools_status_answer>(
        "tools.status", runtime, yes,
        "{tlm, jq, python, packages, shell: {supported, enabled}, bin, installing, log}")
        .tablets(),
    method<tools_install>("tools.install", agent, yes, "the tool kit's status, as tools.status")
        .changing("the tool kit")
        .local_only(R::computer),
    method<cli_install>("cli.install", agent, yes, "the tool kit's status, as tools.status")
        .changing("the tlm command's link")
        .local_only(R::computer),
    method<cli_uninstall>("cli.uninstall", agent, yes, "the tool kit's status, as tools.status")
        .changing("the tlm command's link")
        .local_only(R::computer),
    method<cli_setup>("cli.setup", agent, yes, "the tool kit's status, as tools.status")
        .changing("the tlm profile and its token")
        .local_only(R::tokens),
    method<claude_refresh>("claude.refresh", agent, yes,
                           "the Claude Code status {installed, path, version, loggedIn, account, "
                           "subscription, authMethod, error, checkedAt, warnings}")
        .tablets(),
    method<models_save, read()>("models.save", agent, yes,
                                "the custom model {id, name, baseUrl, model, hasKey, runner, "
                                "authEnv, tested, lastError}; the key never comes back")
        .with_members(kModelsSave)
        .changing("the custom model")
        .tablets(),
    method<models_delete, req("id").id(I::model)>("models.delete", agent, yes, "{}")
        .changing("the custom model")
        .tablets(),
    method<models_test, read()>("models.test", agent, yes, "{ok, latencyMs, error}")
        .with_members(kModelsTest)
        .tablets(),
    method<mcp_status>("mcp.status", mcp, yes,
                       "{running, port, url, error, enabled, addresses, issuer}")
        .tablets(),
    method<mcp_configure, count("port").range(0, 65535).strict().says("below 1024: 7466"),
           maybe_sw("enabled").strict()>("mcp.configure", runtime, yes, "the status, as mcp.status",
                                         Record::prefs)
        .local_only(R::mcp_server),
    method<mcp_tokens_list, sw("all")>(
        "mcp.tokens", mcp, yes,
        "[{id, name, prefix, envIds, readOnly, autoApproveWrites, expiresAt, createdAt, "
        "lastUsedAt, workspaceId, kind, workspace, replaced}]; never a token itself")
        .tablets(),
    method<mcp_tokens_create, read()>("mcp.tokens.create", mcp, yes, kTokenAnswer)
        .with_members(kTokensCreate)
        .changing("the workspace's tokens")
        .local_only(R::tokens),
    method<mcp_tokens_revoke, req("id").id(I::token)>(
        "mcp.tokens.revoke", runtime, yes, "{}; an id that names no token answers not_found")
        .changing("the workspace's tokens")
        .local_only(R::tokens),
    method<list_mcp_grants, text("workspaceId").id(I::workspace)>(
        "mcp.grants", access, yes,
        "[{id, clientId, clientName, workspaceId, state, envIds, readOnly, autoApproveWrites, "
        "createdAt, decidedAt, lastUsedAt, email, workspace: {id, name}}]: the applications "
        "granted access")
        .tablets(),
    method<mcp_grants_update, read()>(
        "mcp.grants.update", access, yes,
        "the grant {id, clientId, clientName, workspaceId, state, envIds, readOnly, "
        "autoApproveWrites, createdAt, decidedAt, lastUsedAt, email, workspace: {id, name}}")
        .with_members(kGrantsUpdate)
        .changing("the grant")
        .local_only(R::tokens),
    method<mcp_grants_revoke, req("id").id(I::grant)>("mcp.grants.revoke", access, yes, "{}")
        .changing("the grant")
        .local_only(R::tokens),
    method<mcp_consent_pending>("mcp.consent.pending", access, yes,
                                "[{id, clientId, clientName, workspace, email, createdAt}]: the "
                                "consent requests waiting for an answer")
        .local_only(R::tokens),
    method<mcp_consent_answer, req("id"), sw("allow")>("mcp.consent.answer", access, yes,
                                                       "the grant as mcp.grants.update answers it")
        .changing("the grant")
        .local_only(R::tokens),
    method<approval_respond, req("id").id(I::approval), sw("allow"), text("confirmText")>(
        "approval.respond", access, yes, "{}")
        .changing("the pending approval")
        .local_only(R::unsigned_answer),
    method<approval_answer, approval_field(), req("id").id(I::approval)>(
        "approval.answer", access, yes, "the resolved approval")
        .ignoring_others("an answer's other members are ignored")
        .changing("the pending approval")
        .tablets(),
    method<approval_pending>("approval.pending", access, yes, "array of pending approvals")
        .tablets(),
    method<tablets_status>("tablets.status", tablets, yes, kTabletsStatus).local_only(R::pairing),
    method<tablets_enable, sw("on")>("tablets.enable", tablets, yes, kTabletsStatus)
        .changing("remote access")
        .local_only(R::pairing),
    method<tablets_allow, req("id").id(I::tablet)>("tablets.allow", tablets, yes, kTabletsStatus)
        .changing("the tablets' pairings")
        .local_only(R::pairing),
    method<tablets_deny, req("id").id(I::tablet)>("tablets.deny", tablets, yes, kTabletsStatus)
        .changing("the tablets' pairings")
        .local_only(R::pairing),
    method<tablets_revoke, req("id").id(I::tablet)>("tablets.revoke", tablets, yes, kTabletsStatus)
        .changing("the tablets' pairings")
        .local_only(R::pairing),
    method<tablets_log, count("limit", 200), text("screen")>("tablets.log", tablets, yes,
                                                             "array of connection-log entries")
        .local_only(R::pairing),
    method<team_members>("team.members", team, yes,
                         "[{id, userId, email, name, roleId, status, pairingCode, devices, "
                         "lastSeenAt, isMe}]; [] in the personal workspace")
        .tablets(),
    method<team_invite, req("email").len(254), req("roleId").id(I::role)>(
        "team.invite", team, yes,
        "the invited member {id, userId, email, name, roleId, status: \"invited\", pairingCode, "
        "devices, lastSeenAt, isMe: false}")
        .changing("the team's members")
        .tablets(),
    method<team_confirm_pairing, req("memberId").id(I::member), req("code").len(200)>(
        "team.confirmPairing", team, yes,
        "the member {id, email, roleId, status: \"active\", pairingCode: null, devices: 1, isMe: "
        "false, ...}")
        .changing("the member, and the keys sealed to their device")
        .local_only(R::pairing),
    method<team_cancel_invite, req("memberId").id(I::member)>("team.cancelInvite", team, yes, "{}")
        .changing("the team's members")
        .tablets(),
    method<team_set_role, req("memberId").id(I::member), req("roleId").id(I::role)>(
        "team.setRole", team, yes, "the cloud's answer for the member")
        .changing("the member's role")
        .tablets(),
    method<team_remove_member, req("memberId").id(I::member)>(
        "team.remove", team, yes,
        "{rotatedEnvs, changePasswordsIn, newRecoveryCode, transferred, deleted}, with "
        "rekeyPending and rekeyError when the key rotation is left to the next sync")
        .changing("the team's members, and the keys they held")
        .local_only(R::pairing),
    method<team_roles>(
        "team.roles", team, yes,
        "[{id, name, builtin, export, access}]: the built-in role first, the others by name")
        .tablets(),
    method<team_policy>("team.policy", team, yes,
                        "{state (ok, review or unverified), digest when state is review, changes, "
                        "safety}")
        .tablets(),
    method<team_policy_confirm, req("digest")>("team.policyConfirm", team, yes,
                                               "the review view after the confirmation")
        .changing("the trusted role policy")
        .local_only(R::keys),
    method<team_roles_save, value("role").type_is(T::object).strict().need().as_view().says(
                                "{id, name, access, export}")>(
        "team.roles.save", team, yes, "the saved role {id, name, builtin, export, access}")
        .with_members(kRole)
        .changing("the team's roles")
        .tablets(),
    method<team_roles_delete, req("id").id(I::role)>("team.roles.delete", team, yes, "{}")
        .changing("the team's roles")
        .tablets(),
    method<team_settings>("team.settings", runtime, yes,
                          "{audit, retentionDays, maxRows, maxExport}")
        .tablets(),
    method<team_settings_save,
           value("settings")
               .type_is(T::object)
               .strict()
               .need()
               .as_view()
               .says("the members to change; a member that is no setting is refused rather than "
                     "ignored")>("team.settings.save", team, yes,
                                 "the team settings {audit, retentionDays, maxRows, maxExport}")
        .with_members(kTeamSettings)
        .changing("the team's settings")
        .tablets(),
    method<team_invites>("team.invites", team, yes,
                         "[{id, workspaceId, workspaceName, invitedBy, roleName, expiresAt, "
                         "status, pairingCode, approver, teamId, manageUrl, kind}]")
        .tablets(),
    method<team_accept_invite, req("inviteId").id(I::invite)>(
        "team.acceptInvite", team, yes,
        "the invitation {id, status: \"pairing\", pairingCode, ...}, as team.invites lists it")
        .changing("the invitation")
        .local_only(R::pairing),
    method<team_audit_read, value("filter").type_is(T::object).lenient().as_view()>(
        "team.audit", share, yes, kAuditAnswer)
        .with_members(kAuditFilter)
        .tablets(),
    custom<arm_team_audit_export, sw("inline"), value("filter").type_is(T::object).lenient(),
           req("path"), text("name")>("team.audit.export", share, yes, kAuditExportAnswer)
        .with_members(kAuditFilter)
        .changing("the file at `path`")
        .tablets(),
    method<team_recovery_rotate>("team.recovery.rotate", team, yes, "{recoveryCode}")
        .changing("the team's recovery code")
        .local_only(R::keys),
    method<team_recovery_pending>(
        "team.recovery.pending", team, yes,
        "{workspaceId, recoveryCode, restoredAt}; the code null when none waits; "
        "restoredAt the time this computer last wrote its recovery "
        "wrapping back over a cloud copy someone else changed, null "
        "when it did not since the last team.recovery.seen")
        .local_only(R::keys),
    method<team_recovery_seen>("team.recovery.seen", team, yes, "{}")
        .changing("the restored note")
        .local_only(R::keys),
    method<team_recovery_use, req("workspaceId").id(I::workspace), req("code").len(200)>(
        "team.recovery.use", team, yes,
        "the workspace's view, with newRecoveryCode when a new code was issued")
        .changing("the workspace's master key and recovery code")
        .local_only(R::keys),
    method<team_leave, opt("workspaceId").id(I::workspace)>("team.leave", team, yes, "{}")
        .changing("the workspace is removed from this computer")
        .local_only(R::pairing),
    method<team_link, opt("teamId").id(I::team), opt("newTeam").len(200)>(
        "team.link", team, yes, "{teamId, teamName, manageUrl}")
        .changing("the workspace's online team")
        .tablets(),
    method<team_device_pairings>("team.devicePairings", team, yes,
                                 "[{id, memberEmail, deviceLabel, expiresAt, codeReady}]")
        .local_only(R::pairing),
    method<team_confirm_device, req("pairingId").id(I::pairing), req("code").len(200)>(
        "team.confirmDevice", team, yes, "the cloud's answer for the device pairing")
        .changing("the keys sealed to the new device")
        .local_only(R::pairing),
    method<speech_status>(
        "speech.status", speech, yes,
        "the model status {state, ...}: missing {size, packed}, downloading {done, total}, "
        "verifying, loading, ready {loaded, live, upgrade} or error {message}")
        .tablets(),
    method<speech_download>("speech.download", speech, yes, "the model status, as speech.status")
        .changing("the model set on this computer")
        .tablets(),
    method<speech_download_cancel>("speech.downloadCancel", speech, yes,
                                   "the model status, as speech.status")
        .tablets(),
    method<speech_open, read()>("speech.open", speech, yes, "{id}: the new recording's id")
        .with_members(kSpeechScreen)
        .tablets(),
    method<speech_piece, read()>(
        "speech.piece", speech, yes,
        "the live text {text, settled, partial, seconds, quiet, parts, live}")
        .with_members(kSpeechPiece)
        .tablets(),
    method<speech_tidy, read()>("speech.tidy", speech, yes, "{text, heard, tidied}")
        .with_members(kSpeechRecording)
        .tablets(),
    method<speech_tidy_cancel, read()>("speech.tidyCancel", speech, yes, "{cancelled}")
        .with_members(kSpeechTidyCancel)
        .tablets(),
    method<speech_finish, read()>("speech.finish", speech, yes,
                                  "the transcript {text, said, seconds, fixed, tidied}")
        .with_members(kSpeechFinish)
        .tablets(),
    method<speech_cancel, read()>("speech.cancel", speech, yes, "{ok: true}")
        .with_members(kSpeechRecording)
        .tablets(),
    method<speech_transcribe, read()>("speech.transcribe", speech, yes,
                                      "the transcript {text, said, seconds, fixed, tidied}")
        .with_members(kSpeechTranscribe)
        .tablets(),
    method<speech_learn, read()>(
        "speech.learn", speech, yes,
        "{pairs, candidates, stored}: stored \"site\", \"local\", \"dropped\" or null")
        .with_members(kSpeechLearn)
        .changing("the person's learnt pairs")
        .tablets(),
    method<speech_vocabulary>(
        "speech.vocabulary", speech, yes,
        "the vocabulary {team, teamVersion, canEdit, mine, pairs, where, maxWords, maxChars}")
        .tablets(),
    method<speech_team_words, read()>("speech.vocabulary.teamWords", speech, yes,
                                      "the vocabulary after the change, as speech.vocabulary")
        .with_members(kTeamWords)
        .changing("the team's words")
        .tablets(),
    method<speech_my_words, read()>("speech.vocabulary.myWords", speech, yes,
                                    "the vocabulary after the change, as speech.vocabulary")
        .with_members(kMyWords)
        .changing("the person's words")
        .tablets(),
    method<speech_promote, read()>("speech.vocabulary.promote", speech, yes,
                                   "the vocabulary after the change, as speech.vocabulary")
        .with_members(kPromote)
        .changing("the team's words")
        .tablets(),
    method<speech_forget, read()>("speech.vocabulary.forget", speech, yes,
                                  "the vocabulary after the change, as speech.vocabulary")
        .with_members(kForget)
        .changing("the person's learnt pairs")
        .tablets(),
    method<speech_licenses_answer>(
        "speech.licenses", speech,
        yes, "[[text, ...], ...]: the licence list as stored, every value a text")
        .tablets(),
};

// Walks the finished table while compiling. A row settles the matter by ending in tablets(),
// tablets_signed() or local_only(); one that calls none of them is still unset and makes the
// answer false.
consteval bool every_row_says_its_tablet_access() {
  for (const MethodEntry& e : kMethods) {
    // Unset is kept apart from a refusal, so that a forgotten decision does not pass for a
    // deliberate one in either direction.
    if (e.tablet.use == TabletAccess::Use::unset) return false;
  }
  return true;
}
// A new method without a decision on tablets does not build. The message does not name the row, so
// after adding several at once, look for the one whose chain lacks the closing call.
static_assert(every_row_says_its_tablet_access(),
              "every method says what a paired tablet may do with it");

}  // namespace

// The span points at a constant that lives as long as the program, so callers may keep it and the
// entries in it. The order is that of the table above, not the sorted one that find_method uses.
std::span<const MethodEntry> method_table() { return kMethods; }

// Finds a row by its exact name, upper and lower case told apart, and answers nullptr when there
// is none. core_call hands such a nullptr on to the dispatcher together with the name. The first
// call builds the index; C++ makes sure that happens once, even when several threads arrive
// together.
const MethodEntry* find_method(std::string_view name) {
  // Built once; the names are unique, so a sorted index answers exactly.
  static const std::vector<const MethodEntry*> index = [] {
    // The index holds pointers and not copies. The rows are constants that do not move, so the
    // pointers stay good, and the entry returned is the very one that method_table() shows.
    std::vector<const MethodEntry*> v;
    v.reserve(std::size(kMethods));
    for (const MethodEntry& e : kMethods) v.push_back(&e);
    // The table keeps the order in which methods are listed, so the sorting is done on this
    // separate list. The comparison must stay the same as the one in the search below, by name
    // alone; with two different orders the search would miss rows that exist.
    std::sort(v.begin(), v.end(),
              [](const MethodEntry* a, const MethodEntry* b) { return a->name < b->name; });
    return v;
  }();
  // The search compares a row with a bare name, hence two different parameter types: the row comes
  // first and the name second, as std::lower_bound calls it. No entry has to be made up just to
  // hold the name looked for.
  auto it = std::lower_bound(index.begin(), index.end(), name,
                             [](const MethodEntry* e, std::string_view n) { return e->name < n; });
  // The search gives the first row that is not below the name, which need not be a match:
  // "conn.sh" lands on "conn.share". The names are therefore compared once more. A name behind the
  // last row gives end(), which has to be ruled out first because it must not be read.
  if (it == index.end() || (*it)->name != name) return nullptr;
  return *it;
}

}  // namespace rz
