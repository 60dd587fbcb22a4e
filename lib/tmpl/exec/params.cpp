/*
 * Names parameter types for error text, matches evaluated values against them and checks argument
 * counts, with no state shared between the three functions.
 */
#include "lib/tmpl/exec/params.h"

namespace tmpl {

std::string_view param_type_name(ParamType p) noexcept {
  switch (p) {
    case ParamType::Any: return "interface {}";
    case ParamType::Int: return "int";
    case ParamType::Duration: return "time.Duration";
    case ParamType::String: return "string";
    case ParamType::Time: return "time.Time";
  }
  // Reached only if p holds a value outside the enumerators, as each case returns.
  return "?";
}

bool accepts(ParamType p, const Value& v) noexcept {
  switch (p) {
    case ParamType::Any: return true;
    // Kind::Int also covers durations, so the kind alone would let a Duration pass as an int.
    case ParamType::Int: return v.kind() == Kind::Int && v.int_type() == IntType::Int;
    case ParamType::Duration: return v.kind() == Kind::Int && v.int_type() == IntType::Duration;
    case ParamType::String: return v.kind() == Kind::String;
    case ParamType::Time: return v.kind() == Kind::Time;
  }
  return false;
}

std::optional<std::string> arity_error(std::string_view name, std::span<const ParamType> params, bool variadic,
                                       std::size_t got) {
  // An empty result means the count fits; with two fixed parameters, three arguments pass only
  // when variadic.
  if (variadic ? got >= params.size() : got == params.size()) return std::nullopt;
  return "wrong number of args for " + std::string(name) + ": want " + (variadic ? "at least " : "") +
         std::to_string(params.size()) + " got " + std::to_string(got);
}

}  // namespace tmpl
