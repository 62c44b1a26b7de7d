// HTML for the pages: escaping, stored texts shown with personnel's "?" rule,
// and the frame every page shares. No page carries a script or an inline
// style: the look comes from one stylesheet, /style.css.
#pragma once

#include <string>
#include <string_view>

// Escapes a text for an element's content or a quoted attribute value. A CR
// is written as a character reference, so that it survives the parser's
// line-end folding in an input's value; every other byte passes as it is.
std::string escapeHtml(std::string_view text);
// A stored text as personnel shows it ("?" for each control character and
// each byte that is not part of valid UTF-8), escaped.
std::string shownHtml(std::string_view stored);

// A whole page: the title (also its one h1), an optional status message
// (the page's one role="status" element), and the body's HTML.
std::string page(std::string_view title, std::string_view status, std::string_view body);

// The stylesheet.
std::string_view styleSheet();
