/*
 * Builds template values and answers the two questions that need more than a field read: a record
 * field's index and a value's truth. Each factory starts from a Missing value, then sets the kind
 * and the matching union member, which later reads select by kind. Owning factories also store a
 * shared pointer in hold_, while borrowing ones leave it empty and keep just the caller's pointer.
 */
#include "lib/tmpl/value.h"

#include <utility>

namespace tmpl {

// Linear search with exact, case-sensitive comparison; if two fields share a name, the first one
// wins.
int RecordType::find(std::string_view field_name) const noexcept {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].name == field_name) return static_cast<int>(i);
  }
  return -1;
}

Value Value::nil() noexcept {
  Value v;
  v.kind_ = Kind::Nil;
  return v;
}

Value Value::boolean(bool b) noexcept {
  Value v;
  v.kind_ = Kind::Bool;
  v.u_.b = b;
  return v;
}

Value Value::integer(int64_t i, IntType type) noexcept {
  Value v;
  v.kind_ = Kind::Int;
  v.int_type_ = type;
  v.u_.i = i;
  return v;
}

Value Value::floating(double f) noexcept {
  Value v;
  v.kind_ = Kind::Float;
  v.u_.f = f;
  return v;
}

Value Value::string(std::string s, Kind k) {
  // The string goes to the heap before its address is taken. Short strings may keep their
  // characters inside the string object, so a pointer into the parameter would dangle after
  // return; moving the shared pointer into hold_ leaves the object where it is.
  auto owned = std::make_shared<const std::string>(std::move(s));
  Value v;
  v.kind_ = k;
  v.u_.s.p = owned->data();
  v.u_.s.n = owned->size();
  v.hold_ = std::move(owned);
  return v;
}

Value Value::text_ref(std::string_view s, Kind k) noexcept {
  Value v;
  v.kind_ = k;
  v.u_.s.p = s.data();
  v.u_.s.n = s.size();
  return v;
}

Value Value::list(List items, const RecordType* elem) {
  return list(std::make_shared<const List>(std::move(items)), elem);
}

Value Value::list(std::shared_ptr<const List> items, const RecordType* elem) noexcept {
  Value v;
  v.kind_ = Kind::List;
  // The raw pointer must be read before the move below, which empties items. It must not be null,
  // because truth() and list_items() dereference it.
  v.u_.l.items = items.get();
  v.u_.l.elem = elem;
  v.hold_ = std::move(items);
  return v;
}

Value Value::list_ref(const List* items, const RecordType* elem) noexcept {
  Value v;
  v.kind_ = Kind::List;
  v.u_.l.items = items;
  v.u_.l.elem = elem;
  return v;
}

Value Value::map(Map entries) { return map(std::make_shared<const Map>(std::move(entries))); }

Value Value::map(std::shared_ptr<const Map> entries) noexcept {
  Value v;
  v.kind_ = Kind::Map;
  v.u_.m = entries.get();
  v.hold_ = std::move(entries);
  return v;
}

Value Value::map_ref(const Map* entries) noexcept {
  Value v;
  v.kind_ = Kind::Map;
  v.u_.m = entries;
  return v;
}

Value Value::record(const RecordType* type, const void* rec) noexcept {
  Value v;
  v.kind_ = Kind::Record;
  v.u_.r.type = type;
  v.u_.r.p = rec;
  return v;
}

Value Value::record(const RecordType* type, std::shared_ptr<const void> owner) noexcept {
  // Delegates with owner.get() while owner still holds the record, then takes over the ownership.
  // Copies of the value share it, so the record lives at least as long as the last copy.
  Value v = record(type, owner.get());
  v.hold_ = std::move(owner);
  return v;
}

Value Value::time(Time t) {
  auto owned = std::make_shared<const Time>(std::move(t));
  Value v;
  v.kind_ = Kind::Time;
  v.u_.t = owned.get();
  v.hold_ = std::move(owned);
  return v;
}

bool Value::truth() const noexcept {
  switch (kind_) {
    case Kind::Missing:
    case Kind::Nil: return false;
    case Kind::Bool: return u_.b;
    case Kind::Int: return u_.i != 0;
    // Negative zero is false, and NaN is true because it compares unequal to 0.
    case Kind::Float: return u_.f != 0;
    case Kind::List: return !u_.l.items->empty();
    case Kind::Map: return !u_.m->empty();
    case Kind::Record:
    case Kind::Time: return true;
    // The remaining kinds are String and the trusted text kinds, judged by length alone: "0" and "
    // " are true.
    default: return u_.s.n != 0;
  }
}

}  // namespace tmpl
