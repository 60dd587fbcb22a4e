#include "internal/server/render.h"

#include <utility>

#include "lib/tmpl/sink.h"

namespace server {
namespace {

// The engine's output interface over the response: writes pass straight
// through, and a failed connection stops the execution early.
class ResponseSink final : public tmpl::Sink {
 public:
  explicit ResponseSink(http::ResponseWriter& w) : w_(w) {}
  bool write(std::string_view bytes) override { return w_.write(bytes); }

 private:
  http::ResponseWriter& w_;
};

}  // namespace

std::expected<void, Error> render(const tmpl::Set& set, std::string_view name, const tmpl::Map& data,
                                  http::ResponseWriter& w, std::chrono::steady_clock::time_point write_deadline) {
  ResponseSink sink(w);
  tmpl::ExecLimits limits;
  if (write_deadline != std::chrono::steady_clock::time_point::max()) limits.deadline = write_deadline - kRenderMargin;
  auto done = set.execute(name, tmpl::Value::map_ref(&data), sink, limits);
  if (!done) return std::unexpected(Error{std::move(done.error().message)});
  return {};
}

}  // namespace server
