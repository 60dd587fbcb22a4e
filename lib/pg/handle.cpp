/*
 * Forwards each operation to the one Session the handle owns. Commands call ready() first and
 * return its error without going further, while the setters only store values on the session.
 */
#include "lib/pg/handle.h"

#include "lib/pg/session.h"

namespace pg {

Handle::Handle(std::string conninfo) : session_(std::make_unique<detail::Session>(std::move(conninfo))) {}
// The moves and destructor are defaulted here, where session.h is included, because unique_ptr
// needs the complete Session type to delete it.
Handle::Handle(Handle&& other) noexcept = default;
Handle& Handle::operator=(Handle&& other) noexcept = default;
Handle::~Handle() = default;

void Handle::set_deadline(std::chrono::steady_clock::time_point deadline) { session_->deadline = deadline; }
void Handle::clear_deadline() { session_->deadline.reset(); }
void Handle::set_memory(std::shared_ptr<budget::Lease> lease) { session_->memory = std::move(lease); }

std::expected<Statement, Error> Handle::prepare(std::string_view sql, int param_count) {
  if (auto r = session_->ready(); !r) return std::unexpected(r.error());
  // Parsed with its first run (connection id 0: on no connection yet).
  return Statement(session_.get(), session_->next_name(), std::string(sql), param_count, 0);
}

std::expected<void, Error> Handle::exec(std::string_view sql) {
  if (auto r = session_->ready(); !r) return r;
  return session_->exec(sql);
}

// The null test covers a moved-from handle, whose session_ is empty.
bool Handle::connected() const noexcept { return session_ && session_->open(); }
bool Handle::idle() const noexcept { return session_ && session_->idle(); }

std::string Handle::parameter(const char* name) const {
  if (!connected()) return {};
  const char* value = PQparameterStatus(session_->conn(), name);
  // libpq returns null for an unknown parameter, and a std::string must not be built from null.
  return value ? value : "";
}

}  // namespace pg
