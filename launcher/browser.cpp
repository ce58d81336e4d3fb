/*
 * Builds an ordered list of places where a browser may be installed and picks the first one that
 * exists. Paths under the environment's root folders come first; except on Windows, fixed bundle
 * paths or a search of PATH follow. The list is made afresh on each call and may name missing
 * files: findBrowser checks them, unless the user's own choice settles the matter first.
 */
#include "browser.h"

#include "platform.h"

#ifdef _WIN32
#include <filesystem>
#else
#include <unistd.h>
#endif

namespace ondrel {

namespace {

const char* const kRoots[] = {"ProgramFiles", "ProgramFiles(x86)", "LocalAppData"};

// Joined component by component, so the platform's own separator is used.
const std::vector<std::vector<const char*>> kRelativePaths = {
    {"Microsoft", "Edge", "Application", "msedge.exe"},
    {"Google", "Chrome", "Application", "chrome.exe"},
    {"BraveSoftware", "Brave-Browser", "Application", "brave.exe"},
    {"Chromium", "Application", "chrome.exe"},
};

#ifdef _WIN32
std::string underRoot(const std::string& root, const std::vector<const char*>& components) {
  // The root is UTF-8, as is all text from getEnv; a path built from it directly would be read in
  // the system's code page.
  std::filesystem::path p = std::filesystem::u8path(root);
  for (const char* c : components) p /= c;
  return p.lexically_normal().u8string();
}
#else
// Joined with single slashes, however many the root ends with. (No std::filesystem here: it
// brings the locale machinery into the program, which costs every start about 0.2 ms.)
std::string underRoot(std::string root, const std::vector<const char*>& components) {
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  for (const char* c : components) {
    // A root of "/" keeps its slash above, so this test stops "/" from becoming "//Google".
    if (root.empty() || root.back() != '/') root += '/';
    root += c;
  }
  return root;
}
#endif

#if defined(__APPLE__)
void addPlatformBrowsers(std::vector<std::string>& out) {
  const char* const bundles[] = {
      "/Applications/Microsoft Edge.app/Contents/MacOS/Microsoft Edge",
      "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
      "/Applications/Brave Browser.app/Contents/MacOS/Brave Browser",
      "/Applications/Chromium.app/Contents/MacOS/Chromium",
  };
  for (const char* b : bundles) out.emplace_back(b);
}
#elif !defined(_WIN32)
// The first executable file of that name on PATH, or empty.
std::string onPath(const std::string& name) {
  const std::string path = getEnv("PATH");
  size_t start = 0;
  // With "/usr/bin:/bin" (13 characters) start goes 0, 9, 14, and 14 ends the loop. Empty entries
  // are skipped, not taken as the current folder.
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    const std::string dir = path.substr(start, end - start);
    if (!dir.empty()) {
      const std::string full = dir.back() == '/' ? dir + name : dir + "/" + name;
      // X_OK also holds for a folder that may be entered, hence the check for a non-directory.
      if (isNonDirectory(full) && ::access(full.c_str(), X_OK) == 0) return full;
    }
    start = end + 1;
  }
  return std::string();
}

void addPlatformBrowsers(std::vector<std::string>& out) {
  const char* const names[] = {"microsoft-edge", "google-chrome", "brave-browser", "chromium",
                               "chromium-browser"};
  for (const char* name : names) {
    for (const std::string& variant : {std::string(name), std::string(name) + "-stable"}) {
      std::string found = onPath(variant);
      if (!found.empty()) out.push_back(std::move(found));
    }
  }
}
#endif

}  // namespace

std::vector<std::string> browserCandidates() {
  std::vector<std::string> out;
  for (const char* root : kRoots) {
    const std::string value = getEnv(root);
    if (value.empty()) continue;
    for (const auto& components : kRelativePaths) out.push_back(underRoot(value, components));
  }
#ifndef _WIN32
  addPlatformBrowsers(out);
#endif
  return out;
}

std::string findBrowser() {
  std::string chosen = getEnv("ONDREL_BROWSER");
  // A path copied with Explorer's "Copy as path" comes in double quotes.
  if (chosen.size() >= 2 && chosen.front() == '"' && chosen.back() == '"') {
    // The size test keeps a lone quote from counting as both ends. A value of just two quotes
    // becomes empty and falls through to the candidates.
    chosen = chosen.substr(1, chosen.size() - 2);
  }
  // If this program cannot be started, runLauncher opens the default browser and tries no
  // candidate.
  if (!chosen.empty()) return chosen;
  for (const std::string& candidate : browserCandidates()) {
    if (isNonDirectory(candidate)) return candidate;
  }
  return std::string();
}

}  // namespace ondrel
