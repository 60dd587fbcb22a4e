// Where rendered template output goes. The engine knows nothing of HTTP: the
// caller adapts its response (or a string, or stdout) to this interface.
// A Sink is used by one execution at a time.
#pragma once

#include <string>
#include <string_view>

namespace tmpl {

class Sink {
 public:
  virtual ~Sink() = default;
  // Appends bytes to the output. Returns false once the destination has
  // failed (a closed connection, say); execution then stops early.
  virtual bool write(std::string_view bytes) = 0;
};

// Collects output in memory (tools, tests, intermediate escaper results).
class StringSink final : public Sink {
 public:
  bool write(std::string_view bytes) override {
    out.append(bytes);
    return true;
  }
  std::string out;
};

}  // namespace tmpl
