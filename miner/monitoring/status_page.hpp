#pragma once
// The status page: one self-contained HTML document (no external script, font
// or style), which refreshes itself from /status and /history.

#include <string>

namespace quenmar {

// The page's bytes, from status_page.html at build time.
const std::string& status_page_html();

}  // namespace quenmar
