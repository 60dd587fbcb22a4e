// The values templates compute with: page data, record fields, literals and
// the results of functions.
//
// A Value is a small immutable handle (40 bytes) that is cheap to copy. It
// either owns its content (shared, reference counted) or borrows it: a
// borrowed string, list, map or record refers to memory that the caller keeps
// alive, unchanged, for as long as the Value or any copy of it is used (in
// practice: for one render). Borrowing is what lets a handler hand the engine
// a std::vector of its own records without converting each into a map.
//
// Thread-safety: Values are never modified after construction, so any number
// of threads may read and copy the same Value at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tmpl {

class Sink;
class Value;

enum class Kind : uint8_t {
  Missing,  // no value at all: an absent map key, a JSON null read from a map
  Nil,      // the nil literal; a null element of a list
  Bool,
  Int,     // signed 64-bit
  Float,   // 64-bit IEEE
  String,  // plain text, escaped wherever it lands
  // Trusted content: text with a kind tag saying where it may go unescaped.
  HTML,
  HTMLAttr,
  JS,
  JSStr,
  CSS,
  URL,
  Srcset,
  List,
  Map,     // text keys, iterated and printed in byte order of the keys
  Record,  // fields in declaration order, described by a RecordType
  Time,
};

// The integer types a value of kind Int can have. They differ in the type
// name %T and error texts show, in which arguments they are accepted, and the
// named ones (Duration, Month, Weekday) print as text: "1h30m0s", "March",
// "Monday", while %d still shows the number (nanoseconds for a Duration).
enum class IntType : uint8_t {
  Int,       // "int": number literals, lengths, loop counters
  Int64,     // "int64": integers from page data and record fields
  Uint8,     // "uint8": a byte taken from text by index
  Duration,  // "time.Duration": nanoseconds
  Month,     // "time.Month": 1..12
  Weekday,   // "time.Weekday": 0 (Sunday)..6
};

// True for String and every trusted kind: str() is valid.
constexpr bool is_text(Kind k) noexcept { return k >= Kind::String && k <= Kind::Srcset; }
// True for the trusted kinds (HTML ... Srcset).
constexpr bool is_trusted(Kind k) noexcept { return k > Kind::String && k <= Kind::Srcset; }

using List = std::vector<Value>;
using Map = std::map<std::string, Value, std::less<>>;

// A point in time with the UTC offset it was delivered in.
struct Time {
  int64_t seconds = 0;  // whole seconds since 1970-01-01T00:00:00Z
  int32_t nanos = 0;    // 0..999'999'999 added to seconds
  int32_t offset = 0;   // seconds east of UTC of the wall clock
  std::string zone;     // zone abbreviation ("CET", "UTC"); empty: unnamed, the offset stands in
  bool zero = false;    // the zero time (0001-01-01 00:00:00 UTC); the fields above are ignored
};

// One named field of a record type. `get` receives the record pointer given
// to Value::record and returns the field's value; it may borrow from the record.
struct RecordField {
  std::string name;
  Value (*get)(const void* record);
};

// Describes a record type to the engine. Registered (constructed once, kept
// alive for as long as any template uses values of it) by the record's owner.
struct RecordType {
  std::string name;  // shown by %T and in error texts, e.g. "model.DisplayArticle"
  std::vector<RecordField> fields;

  // Index of the field called `name`, or -1.
  int find(std::string_view field_name) const noexcept;
};

// Escaper functions: the uniform signature of the functions that the
// contextual escaper appends to pipelines. `args` are the command's arguments,
// the piped value last. They write their result to `out` and never fail.
using EscaperFn = void (*)(std::span<const Value> args, Sink& out);

class Value {
 public:
  Value() noexcept : kind_(Kind::Missing) { u_.i = 0; }

  static Value missing() noexcept { return Value(); }
  static Value nil() noexcept;
  static Value boolean(bool b) noexcept;
  static Value integer(int64_t i, IntType type = IntType::Int) noexcept;
  static Value floating(double f) noexcept;
  // Text of kind `k` (String or a trusted kind). `string` copies; `text_ref` borrows.
  static Value string(std::string s, Kind k = Kind::String);
  static Value text_ref(std::string_view s, Kind k = Kind::String) noexcept;
  // A list. With `elem` it is a list of records of that one type, which %T,
  // %#v and misuse markers name as such ("[]model.DisplayArticle"); the
  // caller puts only records of that type in it.
  static Value list(List items, const RecordType* elem = nullptr);
  static Value list(std::shared_ptr<const List> items, const RecordType* elem = nullptr) noexcept;
  static Value list_ref(const List* items, const RecordType* elem = nullptr) noexcept;
  static Value map(Map entries);
  static Value map(std::shared_ptr<const Map> entries) noexcept;
  static Value map_ref(const Map* entries) noexcept;
  // A record borrowed from the caller, or kept alive by `owner`.
  static Value record(const RecordType* type, const void* rec) noexcept;
  static Value record(const RecordType* type, std::shared_ptr<const void> owner) noexcept;
  static Value time(Time t);

  Kind kind() const noexcept { return kind_; }
  // The integer type of an Int value.
  IntType int_type() const noexcept { return int_type_; }
  // Missing or Nil.
  bool is_nil() const noexcept { return kind_ == Kind::Missing || kind_ == Kind::Nil; }

  // Accessors: valid only for the matching kind.
  bool as_bool() const noexcept { return u_.b; }
  int64_t as_int() const noexcept { return u_.i; }
  double as_float() const noexcept { return u_.f; }
  std::string_view str() const noexcept { return {u_.s.p, u_.s.n}; }  // is_text(kind())
  const List& list_items() const noexcept { return *u_.l.items; }
  // The record type of every element of a typed list; null for any other list.
  const RecordType* list_elem_type() const noexcept { return u_.l.elem; }
  const Map& map_entries() const noexcept { return *u_.m; }
  const RecordType* record_type() const noexcept { return u_.r.type; }
  const void* record_ptr() const noexcept { return u_.r.p; }
  Value field(std::size_t index) const { return u_.r.type->fields[index].get(u_.r.p); }
  const Time& time_value() const noexcept { return *u_.t; }

  // Truthiness as in conditions: false, 0, empty text/list/map, nil and
  // missing are false; records and times are always true.
  bool truth() const noexcept;

 private:
  Kind kind_;
  IntType int_type_ = IntType::Int;
  union {
    bool b;
    int64_t i;
    double f;
    struct {
      const char* p;
      std::size_t n;
    } s;
    struct {
      const List* items;
      const RecordType* elem;
    } l;
    const Map* m;
    struct {
      const RecordType* type;
      const void* p;
    } r;
    const Time* t;
  } u_;
  std::shared_ptr<const void> hold_;  // owner of the content, when owned
};

}  // namespace tmpl
