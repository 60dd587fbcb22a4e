/*
 * Runs each request in the input through its own reader and gathers the answers in one string.
 */
#include "lib/http/serve_bytes.h"

#include "lib/http/exchange.h"
#include "lib/http/response.h"

namespace http {

std::string serve_bytes(std::string_view input, const Handler& handler, const ReadLimits& limits) {
  std::string out;
  StringOutput sink(out);
  while (!input.empty()) {
    RequestReader reader(limits);
    // Drops only the bytes this reader took, so a pipelined request stays for the next one.
    input.remove_prefix(reader.feed(input));
    switch (reader.state()) {
      case RequestReader::State::NeedMore: return out;  // the input ended inside a request: the peer went away
      case RequestReader::State::Failed: write_read_error(sink, reader); return out;
      case RequestReader::State::Complete:
        // On false, any input still left goes unanswered.
        if (!serve_request(reader, sink, handler)) return out;
        break;
    }
  }
  return out;
}

}  // namespace http
