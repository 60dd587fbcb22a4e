/*
 * Names contexts, classifies their states and settles undecided ones for the walker in escape.cpp.
 * The walker keys its working trees and output contexts by the mangled name, so a template called
 * in two different contexts can be escaped separately for each. It nudges a context before
 * choosing an action's escapers, and again when two branches end differently. The functions share
 * nothing but constant name tables.
 */
#include "lib/tmpl/escape/context.h"

#include <array>

namespace tmpl {

namespace {

// Entries here and in the tables below follow the order of their enum, whose value to_string uses
// as an unchecked index.
constexpr std::array<std::string_view, 27> kStateNames = {
    "stateText",       "stateTag",      "stateAttrName", "stateAfterName",  "stateBeforeValue", "stateHTMLCmt",
    "stateRCDATA",     "stateAttr",     "stateURL",      "stateSrcset",     "stateJS",          "stateJSDqStr",
    "stateJSSqStr",    "stateJSBqStr",  "stateJSRegexp", "stateJSBlockCmt", "stateJSLineCmt",   "stateCSS",
    "stateCSSDqStr",   "stateCSSSqStr", "stateCSSDqURL", "stateCSSSqURL",   "stateCSSURL",      "stateCSSBlockCmt",
    "stateCSSLineCmt", "stateError",    "stateDead",
};
constexpr std::array<std::string_view, 4> kDelimNames = {"delimNone", "delimDoubleQuote", "delimSingleQuote",
                                                         "delimSpaceOrTagEnd"};
constexpr std::array<std::string_view, 4> kUrlPartNames = {"urlPartNone", "urlPartPreQuery", "urlPartQueryOrFrag",
                                                           "urlPartUnknown"};
constexpr std::array<std::string_view, 3> kJsCtxNames = {"jsCtxRegexp", "jsCtxDivOp", "jsCtxUnknown"};
constexpr std::array<std::string_view, 6> kAttrNames = {"attrNone",  "attrScript", "attrScriptType",
                                                        "attrStyle", "attrURL",    "attrSrcset"};
constexpr std::array<std::string_view, 5> kElementNames = {"elementNone", "elementScript", "elementStyle",
                                                           "elementTextarea", "elementTitle"};

}  // namespace

// Leaves the error's line at 0, by which walk_text knows that the position is still to be filled
// in. Walker::fail copies the error to add it, as the shared one is const.
Context Context::error(std::string message) {
  Context c;
  c.state = State::Error;
  auto e = std::make_shared<EscapeError>();
  e->message = std::move(message);
  c.err = std::move(e);
  return c;
}

std::string_view to_string(State s) noexcept { return kStateNames[static_cast<int>(s)]; }
std::string_view to_string(Delim d) noexcept { return kDelimNames[static_cast<int>(d)]; }
std::string_view to_string(UrlPart u) noexcept { return kUrlPartNames[static_cast<int>(u)]; }
std::string_view to_string(JsCtx j) noexcept { return kJsCtxNames[static_cast<int>(j)]; }
std::string_view to_string(AttrKind a) noexcept { return kAttrNames[static_cast<int>(a)]; }
std::string_view to_string(Element e) noexcept { return kElementNames[static_cast<int>(e)]; }

std::string to_string(const Context& c) {
  std::string s = "{";
  s += to_string(c.state);
  s += ' ';
  s += to_string(c.delim);
  s += ' ';
  s += to_string(c.url_part);
  s += ' ';
  s += to_string(c.js_ctx);
  s += ' ';
  s += to_string(c.attr);
  s += ' ';
  s += to_string(c.element);
  s += ' ';
  s += c.err ? c.err->message : std::string("<nil>");
  s += '}';
  return s;
}

// Each field's names carry their own prefix (delim, urlPart, jsCtx), so leaving out defaults
// cannot make one field look like another. With state Attr, delim DoubleQuote and the rest
// default, "d0" becomes d0$htmltemplate_stateAttr_delimDoubleQuote.
std::string mangle(const Context& c, std::string_view tmpl) {
  std::string s(tmpl);
  if (c.state == State::Text) return s;
  s += "$htmltemplate_";
  s += to_string(c.state);
  if (c.delim != Delim::None) (s += '_') += to_string(c.delim);
  if (c.url_part != UrlPart::None) (s += '_') += to_string(c.url_part);
  if (c.js_ctx != JsCtx::Regexp) (s += '_') += to_string(c.js_ctx);
  if (c.attr != AttrKind::None) (s += '_') += to_string(c.attr);
  if (c.element != Element::None) (s += '_') += to_string(c.element);
  return s;
}

bool is_in_script_literal(State s) noexcept {
  return s == State::JSDqStr || s == State::JSSqStr || s == State::JSBqStr || s == State::JSRegexp;
}

bool is_comment(State s) noexcept {
  return s == State::HTMLCmt || s == State::JSBlockCmt || s == State::JSLineCmt || s == State::CSSBlockCmt ||
         s == State::CSSLineCmt;
}

bool is_in_tag(State s) noexcept {
  switch (s) {
    case State::Tag:
    case State::AttrName:
    case State::AfterName:
    case State::BeforeValue:
    case State::Attr: return true;
    default: return false;
  }
}

State attr_start_state(AttrKind a) noexcept {
  switch (a) {
    case AttrKind::Script: return State::JS;
    case AttrKind::Style: return State::CSS;
    case AttrKind::URL: return State::URL;
    case AttrKind::Srcset: return State::Srcset;
    case AttrKind::None:
    case AttrKind::ScriptType: break;
  }
  return State::Attr;
}

// No state produced here is itself nudged further, so a second call changes nothing; the recursion
// in Walker::join ends because of that.
Context nudge(Context c) noexcept {
  switch (c.state) {
    case State::Tag: c.state = State::AttrName; break;
    case State::BeforeValue:
      // Reads attr before it is cleared below. A URL attribute gives state URL with SpaceOrTagEnd,
      // for which walk_action adds Nospace after the URL escapers.
      c.state = attr_start_state(c.attr);
      c.delim = Delim::SpaceOrTagEnd;
      c.attr = AttrKind::None;
      break;
    case State::AfterName:
      c.state = State::AttrName;
      // The earlier name got no value, so a new attribute starts and the old kind must not carry
      // over to it.
      c.attr = AttrKind::None;
      break;
    default: break;
  }
  return c;
}

}  // namespace tmpl
