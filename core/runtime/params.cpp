// Parameter kinds of the dispatcher.
#include "core/runtime/params.h"

#include <cmath>

namespace rz {

const Json* param_value(const Json& params, std::string_view key) { return member(params, key); }

Result<std::string> param_str(const Json& params, std::string_view key) {
  const Json* v = param_value(params, key);
  if (!v || !v->is_string()) return fail(missing_param(key));
  return v->get<std::string>();
}

Result<std::string> param_take_str(Json& params, std::string_view key) {
  if (params.is_object()) {
    if (auto it = params.find(key); it != params.end() && it->is_string()) {
      return std::move(it->get_ref<std::string&>());
    }
  }
  return fail(missing_param(key));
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

}  // namespace rz
