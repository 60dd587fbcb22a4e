// Feeds arbitrary template text through the whole engine: parse (as one or
// two files of a set), contextual escaping of every template defined, and
// execution against one of a few page data shapes into a sink that drops
// the bytes. Work and depth are bounded so no input can hang or exhaust
// the stack.
//
// Input: the first byte picks the data; the rest is template text, split
// into two files at the first NUL byte.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/tmpl/tmpl.h"

namespace {

struct Row {
  int64_t id;
  std::string title;
  std::string content;
};

const tmpl::RecordType kRow{
    "fuzz.Row",
    {{"ID", [](const void* p) { return tmpl::Value::integer(static_cast<const Row*>(p)->id); }},
     {"Title", [](const void* p) { return tmpl::Value::text_ref(static_cast<const Row*>(p)->title); }},
     {"Content",
      [](const void* p) { return tmpl::Value::text_ref(static_cast<const Row*>(p)->content, tmpl::Kind::HTML); }}}};

const Row kRows[] = {{1, "a <b> & \"c\"", "<p>x</p>"}, {2, "javascript:alert(1)", "<script>y</script>"}};

tmpl::Value page_data(uint8_t selector) {
  tmpl::Map m;
  switch (selector % 4) {
    case 0: break;
    case 1:
      m["s"] = tmpl::Value::string("it's <a href=\"x\">&amp;</a>");
      m["i"] = tmpl::Value::integer(-3);
      m["f"] = tmpl::Value::floating(2.5);
      m["b"] = tmpl::Value::boolean(true);
      m["n"] = tmpl::Value::nil();
      m["l"] = tmpl::Value::list({tmpl::Value::integer(1), tmpl::Value::string("x"), tmpl::Value::nil()});
      m["m"] = tmpl::Value::map(tmpl::Map{{"k", tmpl::Value::string("v")}, {"z", tmpl::Value::integer(0)}});
      break;
    case 2:
      m["title"] = tmpl::Value::string("T\xC3\xA9st \xE2\x80\xA8 \xff");
      m["articles"] = tmpl::Value::list({tmpl::Value::record(&kRow, &kRows[0]), tmpl::Value::record(&kRow, &kRows[1])});
      m["article"] = tmpl::Value::record(&kRow, &kRows[1]);
      m["t"] = tmpl::Value::time(tmpl::Time{1647241509, 5, 3600, "", false});
      break;
    default:
      m["h"] = tmpl::Value::string("<b>", tmpl::Kind::HTML);
      m["u"] = tmpl::Value::string("javascript:x", tmpl::Kind::URL);
      m["j"] = tmpl::Value::string("a+b", tmpl::Kind::JS);
      m["c"] = tmpl::Value::string("red", tmpl::Kind::CSS);
      m["deep"] = tmpl::Value::list({tmpl::Value::list({tmpl::Value::map(tmpl::Map{{"x", tmpl::Value::integer(1)}})})});
      break;
  }
  return tmpl::Value::map(std::move(m));
}

class Discard final : public tmpl::Sink {
 public:
  bool write(std::string_view b) override {
    total_ += b.size();
    return total_ < (1u << 20);
  }

 private:
  std::size_t total_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  tmpl::Value page = page_data(data[0]);
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<tmpl::SourceFile> files;
  std::size_t nul = text.find('\0');
  files.emplace_back("a.html", std::string(text.substr(0, nul)));
  if (nul != std::string_view::npos) files.emplace_back("b.html", std::string(text.substr(nul + 1)));

  auto set = tmpl::Set::parse(files);
  if (!set) return 0;
  const tmpl::ExecLimits limits{20000};
  for (const std::string& name : set->names()) {
    Discard out;
    (void)set->execute(name, page, out, limits);
    Discard text_out;
    (void)set->execute_text(name, page, text_out, limits);
  }
  return 0;
}
