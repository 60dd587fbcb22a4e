// The escaper table: names, the uniform-signature wrappers, and fused chains.
#include <algorithm>
#include <vector>

#include "lib/tmpl/escape/escapers.h"
#include "lib/tmpl/format/print.h"

namespace tmpl {

// Single-pass forms of common chains (escape_url.cpp).
void url_filter_normalize_attr(std::string_view s, Kind k, Sink& out);
void url_normalize_attr(std::string_view s, Kind k, Sink& out);

namespace {

using TextFn = void (*)(std::string_view, Kind, Sink&);

void write_nothing(std::string_view, Kind, Sink&) {}

void url_escape_attr(std::string_view s, Kind k, Sink& out) {
  // Escaped URL text holds no byte an attribute needs escaped, except what a
  // trusted URL keeps as it is.
  if (k == Kind::URL) {
    url_normalize_attr(s, k, out);
  } else {
    escape_url(s, k, out);
  }
}

// Calls `fn` on the text of `args` without copying a single text argument.
template <TextFn Fn>
void on_text(std::span<const Value> args, Sink& out) {
  if (args.size() == 1 && is_text(args[0].kind())) {
    Fn(args[0].str(), args[0].kind(), out);
    return;
  }
  EscText t;
  stringify(args, t);
  Fn(t.s, t.kind, out);
}

void eval_args(std::span<const Value> args, Sink& out) {
  if (args.size() == 1 && is_text(args[0].kind())) {
    out.write(args[0].str());
    return;
  }
  std::string s;
  append_sprint(s, args);
  out.write(s);
}

struct Entry {
  std::string_view name;
  EscaperFn fn;
};

constexpr Entry kEscapers[kEscaperCount] = {
    {"_html_template_htmlescaper", on_text<escape_html>},
    {"_html_template_attrescaper", on_text<escape_attr>},
    {"_html_template_rcdataescaper", on_text<escape_rcdata>},
    {"_html_template_nospaceescaper", on_text<escape_nospace>},
    {"_html_template_htmlnamefilter", on_text<filter_html_name>},
    {"_html_template_commentescaper", on_text<write_nothing>},
    {"_html_template_jsvalescaper", escape_js_value},
    {"_html_template_jsstrescaper", on_text<escape_js_str>},
    {"_html_template_jsregexpescaper", on_text<escape_js_regexp>},
    {"_html_template_cssescaper", on_text<escape_css>},
    {"_html_template_cssvaluefilter", on_text<filter_css_value>},
    {"_html_template_urlfilter", on_text<filter_url>},
    {"_html_template_urlnormalizer", on_text<normalize_url>},
    {"_html_template_urlescaper", on_text<escape_url>},
    {"_html_template_srcsetescaper", on_text<escape_srcset>},
    {"_eval_args_", eval_args},
};

// Scratch buffers for the stages of a generic chain: escapers never call
// back into the engine, so one set per thread suffices.
StringSink& stage_buffer(std::size_t i) {
  thread_local StringSink buffers[4];
  return buffers[i];
}

// A chain run stage by stage, each stage's output plain text to the next.
template <Escaper First, Escaper... Rest>
void chain(std::span<const Value> args, Sink& out) {
  if constexpr (sizeof...(Rest) == 0) {
    kEscapers[static_cast<int>(First)].fn(args, out);
  } else {
    constexpr std::size_t kDepth = sizeof...(Rest);
    StringSink& buf = stage_buffer(kDepth - 1);
    buf.out.clear();
    kEscapers[static_cast<int>(First)].fn(args, buf);
    Value v = Value::text_ref(buf.out);
    chain<Rest...>(std::span<const Value>(&v, 1), out);
    // One huge value should not pin its buffer to the thread for good.
    if (buf.out.capacity() > (std::size_t{1} << 16)) std::string().swap(buf.out);
  }
}

struct Fused {
  Fused(std::initializer_list<Escaper> c, EscaperFn f) : n(c.size()), fn(f) { std::copy(c.begin(), c.end(), chain); }
  std::span<const Escaper> escapers() const { return {chain, n}; }
  Escaper chain[3];
  std::size_t n;
  EscaperFn fn;
};

using enum Escaper;

// The chains the escaper appends (a context's escaper, then the attribute
// delimiter's), with their fused forms.
const Fused kFused[] = {
    {{UrlFilter, UrlNormalizer, Attr}, on_text<url_filter_normalize_attr>},
    {{UrlNormalizer, Attr}, on_text<url_normalize_attr>},
    {{UrlEscaper, Attr}, on_text<url_escape_attr>},
    {{UrlFilter, UrlNormalizer}, chain<UrlFilter, UrlNormalizer>},
    {{UrlFilter, UrlNormalizer, Nospace}, chain<UrlFilter, UrlNormalizer, Nospace>},
    {{UrlFilter, Css}, chain<UrlFilter, Css>},
    {{UrlFilter, Css, Nospace}, chain<UrlFilter, Css, Nospace>},
    {{UrlNormalizer, Nospace}, chain<UrlNormalizer, Nospace>},
    {{UrlEscaper, Nospace}, chain<UrlEscaper, Nospace>},
    {{Css, Nospace}, chain<Css, Nospace>},
    {{JsVal, Attr}, chain<JsVal, Attr>},
    {{JsVal, Nospace}, chain<JsVal, Nospace>},
    {{JsStr, Nospace}, chain<JsStr, Nospace>},
    {{JsRegexp, Nospace}, chain<JsRegexp, Nospace>},
    {{CssValue, Attr}, chain<CssValue, Attr>},
    {{CssValue, Nospace}, chain<CssValue, Nospace>},
    {{Srcset, Attr}, chain<Srcset, Attr>},
    {{Srcset, Nospace}, chain<Srcset, Nospace>},
};

}  // namespace

void stringify(std::span<const Value> args, EscText& t) {
  if (args.size() == 1 && is_text(args[0].kind())) {
    t.s = args[0].str();
    t.kind = args[0].kind();
    return;
  }
  t.kind = Kind::String;
  t.buf.clear();
  // Untyped nils print nothing here, not "<nil>".
  if (args.size() == 1) {
    if (!args[0].is_nil()) append_value(t.buf, args[0]);
  } else {
    std::vector<Value> kept;
    for (const Value& v : args) {
      if (!v.is_nil()) kept.push_back(v);
    }
    append_sprint(t.buf, kept);
  }
  t.s = t.buf;
}

std::string_view escaper_name(Escaper e) noexcept { return kEscapers[static_cast<int>(e)].name; }

EscaperFn escaper_fn(Escaper e) noexcept { return kEscapers[static_cast<int>(e)].fn; }

EscaperFn fused_escaper_fn(std::span<const Escaper> c) noexcept {
  if (c.size() == 1) return escaper_fn(c[0]);
  for (const Fused& f : kFused) {
    auto fc = f.escapers();
    if (std::equal(fc.begin(), fc.end(), c.begin(), c.end())) return f.fn;
  }
  return nullptr;
}

void run_escaper(Escaper e, std::span<const Value> args, Sink& out) { escaper_fn(e)(args, out); }

}  // namespace tmpl
