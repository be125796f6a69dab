/*
 * Builds the JavaScript text of the page scripts: each builder formats a function expression and
 * passes its arguments through jsLiteral. In the templates a doubled brace is fmt's escape for one
 * brace and a lone pair is a slot, so a new script line must keep that doubling. Nothing here
 * talks to the browser; the caller evaluates the returned string and reads its boolean.
 */
#include "browser/e2e_scripts.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace vandu::browser {

// Works rune by rune, so a multi-byte character is copied whole. For example, the three characters
// a"b come out as "a\"b" with the outer quotes included.
std::string jsLiteral(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    base::Rune r = base::decodeRune(s, i);
    i += r.size;
    switch (r.value) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (r.value < 0x20) out += fmt::format("\\u{:04x}", static_cast<unsigned>(r.value));
        else base::appendRune(out, r.value);
    }
  }
  return out + "\"";
}

namespace {

// Sets an element's value the way a typing user does, so frameworks that watch the value setter
// and the input/change events see the change.
constexpr const char* kFillElement =
    "const fillEl = (el, value) => {"
    " el.focus();"
    " const proto = el.tagName === 'TEXTAREA' ? HTMLTextAreaElement.prototype"
    " : el.tagName === 'SELECT' ? HTMLSelectElement.prototype : HTMLInputElement.prototype;"
    " const desc = Object.getOwnPropertyDescriptor(proto, 'value');"
    " if (desc && desc.set) { desc.set.call(el, value); } else { el.value = value; }"
    " el.dispatchEvent(new Event('input', { bubbles: true }));"
    " el.dispatchEvent(new Event('change', { bubbles: true }));"
    " };";

}  // namespace

// A selector the browser cannot parse makes querySelector throw, so the script then ends in an
// exception instead of false.
std::string jsClickSelector(std::string_view selector) {
  return fmt::format(
      "((sel) => {{ const el = document.querySelector(sel); if (!el) return false; el.click(); return true; }})({})",
      jsLiteral(selector));
}

// Takes the first match in document order: "save" also clicks "Save draft" if that comes first.
std::string jsClickByText(std::string_view text) {
  return fmt::format(
      "((want) => {{"
      " want = want.toLowerCase();"
      " const els = document.querySelectorAll('button, a, [role=\"button\"], [type=\"submit\"]');"
      " for (const el of els) {{"
      " const label = (el.innerText || el.value || '').trim().toLowerCase();"
      " if (label.includes(want)) {{ el.click(); return true; }}"
      " }}"
      " return false;"
      " }})({})",
      jsLiteral(text));
}

// fmt does not scan inserted text again, so kFillElement keeps its single braces.
std::string jsFill(std::string_view selector, std::string_view value) {
  return fmt::format(
      "((sel, value) => {{ {}"
      " const el = document.querySelector(sel); if (!el) return false; fillEl(el, value); return true;"
      " }})({}, {})",
      kFillElement, jsLiteral(selector), jsLiteral(value));
}

// A matching label that leads to no field does not end the search: the loop tries the next label,
// and placeholders are tried once no label has given a field.
std::string jsFillByLabel(std::string_view label, std::string_view value) {
  return fmt::format(
      "((want, value) => {{ {}"
      " want = want.toLowerCase();"
      " let target = null;"
      " for (const lab of document.querySelectorAll('label')) {{"
      " if (!(lab.innerText || '').trim().toLowerCase().includes(want)) continue;"
      " const forId = lab.getAttribute('for');"
      " target = forId ? document.getElementById(forId) : lab.querySelector('input, textarea, select');"
      " if (target) break;"
      " }}"
      " if (!target) {{"
      " for (const el of document.querySelectorAll('input[placeholder], textarea[placeholder]')) {{"
      " if ((el.getAttribute('placeholder') || '').toLowerCase().includes(want)) {{ target = el; break; }}"
      " }}"
      " }}"
      " if (!target) return false;"
      " fillEl(target, value); return true;"
      " }})({}, {})",
      kFillElement, jsLiteral(label), jsLiteral(value));
}

std::string jsHasText(std::string_view text) {
  return fmt::format(
      "((want) => {{ const t = document.body ? document.body.innerText : '';"
      " return t.toLowerCase().includes(want.toLowerCase()); }})({})",
      jsLiteral(text));
}

// An element under display:none has no offset parent; neither does the body, hence its exception.
std::string jsIsVisible(std::string_view selector) {
  return fmt::format(
      "((sel) => {{ const el = document.querySelector(sel); if (!el) return false;"
      " if (el.offsetParent === null && el !== document.body) return false;"
      " const r = el.getBoundingClientRect(); return r.width > 0 && r.height > 0; }})({})",
      jsLiteral(selector));
}

}  // namespace vandu::browser
