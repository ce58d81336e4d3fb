// Finding an installed Chromium-based browser.
#pragma once

#include <string>
#include <vector>

namespace ondrel {

// Where browsers are looked for, in order: Edge, Chrome, Brave and Chromium under ProgramFiles,
// then under ProgramFiles(x86), then under LocalAppData (roots that are unset or empty are
// skipped). On Linux and macOS the browsers installed the usual way there follow.
std::vector<std::string> browserCandidates();

// ONDREL_BROWSER when it is set and non-empty, unchecked and unchanged but for a pair of double
// quotes around the whole value, which is removed; otherwise the first candidate that exists and
// is not a directory; otherwise empty.
std::string findBrowser();

}  // namespace ondrel
