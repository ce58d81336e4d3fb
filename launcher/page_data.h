// The page build's outputs, embedded at build time.
#pragma once

#include <string_view>

namespace ondrel {

// The page document.
std::string_view pageDocument();
// The Content-Security-Policy of the page's reply: it allows the page's own scripts and styles by
// their hashes, the heartbeat script among them, and nothing from elsewhere.
std::string_view pagePolicy();
// The heartbeat script element put into the page in browser-tab mode.
std::string_view heartbeatScript();

}  // namespace ondrel
