// Browser discovery with fake install roots in a real temporary directory.
#include "browser.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "platform.h"

namespace {

namespace fs = std::filesystem;

// SetUp clears each of these and TearDown puts them back, so a test that sets a variable not
// listed here would leak it into the tests that run after it.
const char* const kVars[] = {"ProgramFiles", "ProgramFiles(x86)", "LocalAppData", "ONDREL_BROWSER",
                             "PATH"};

// Relative to an install root, in the order the tests expect within one root. Chrome and Chromium
// share the file name chrome.exe, so only the directories tell them apart.
const char* const kEdge = "Microsoft/Edge/Application/msedge.exe";
const char* const kChrome = "Google/Chrome/Application/chrome.exe";
const char* const kBrave = "BraveSoftware/Brave-Browser/Application/brave.exe";
const char* const kChromium = "Chromium/Application/chrome.exe";

class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVars) {
      const char* old = getenv(v);
      // Only variables that were set get an entry, even when their value is empty. A missing entry
      // therefore means "was unset" to TearDown. The text is copied before unsetenv can invalidate
      // the pointer.
      if (old) saved_[v] = old;
      unsetenv(v);
    }
    std::string templ = (fs::temp_directory_path() / "discovery-XXXXXX").string();
    // mkdtemp fills in the X's inside templ itself, so root_ may take the path only afterwards.
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    root_ = templ;
    // An empty search path, so browsers installed on this machine stay out of the picture.
    fs::create_directories(root_ / "emptybin");
    setenv("PATH", (root_ / "emptybin").c_str(), 1);
  }

  void TearDown() override {
    for (const char* v : kVars) {
      auto it = saved_.find(v);
      if (it != saved_.end()) {
        setenv(v, it->second.c_str(), 1);
      } else {
        // The test may have set a variable that did not exist before it.
        unsetenv(v);
      }
    }
    // With an error code, a failed removal does not throw out of TearDown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Only builds the path. A variable set to it may name a folder that does not exist.
  fs::path root(const std::string& name) { return root_ / name; }

  // Creates a file (or a directory) at root/rel.
  std::string install(const std::string& rootName, const std::string& rel,
                      bool asDirectory = false) {
    const fs::path p = root_ / rootName / rel;
    if (asDirectory) {
      fs::create_directories(p);
    } else {
      fs::create_directories(p.parent_path());
      // The temporary stream closes at the end of this statement, so the file is complete before
      // its permissions change.
      std::ofstream(p) << "#!/bin/sh\n";
      fs::permissions(p, fs::perms::owner_all);
    }
    return p.string();
  }

  std::map<std::string, std::string> saved_;
  fs::path root_;
};

// Nothing is installed here, so all 12 paths (3 roots times 4 browsers) must be listed without a
// check that they exist.
TEST_F(DiscoveryTest, CandidatesAreRootFirstThenBrowserInOrder) {
  setenv("ProgramFiles", root("pf").c_str(), 1);
  setenv("ProgramFiles(x86)", root("pf86").c_str(), 1);
  setenv("LocalAppData", root("local").c_str(), 1);
  std::vector<std::string> expected;
  for (const char* r : {"pf", "pf86", "local"}) {
    for (const char* rel : {kEdge, kChrome, kBrave, kChromium}) {
      expected.push_back((root(r) / rel).string());
    }
  }
  EXPECT_EQ(ondrel::browserCandidates(), expected);
}

TEST_F(DiscoveryTest, EmptyRootsAreSkippedAndTrailingSeparatorsDoNotDouble) {
  setenv("ProgramFiles", "", 1);
  setenv("LocalAppData", (root("local").string() + "/").c_str(), 1);
  const auto candidates = ondrel::browserCandidates();
  // ProgramFiles is empty and the (x86) variable is still unset from SetUp, so the 4 come from
  // LocalAppData alone. A fatal check, because the indexes below rely on the size.
  ASSERT_EQ(candidates.size(), 4u);
  EXPECT_EQ(candidates[0], (root("local") / kEdge).string());
  EXPECT_EQ(candidates[3], (root("local") / kChromium).string());
  for (const auto& c : candidates) EXPECT_EQ(c.find("//"), std::string::npos) << c;
}

TEST_F(DiscoveryTest, NothingSetMeansNoCandidatesAndNoBrowser) {
  EXPECT_TRUE(ondrel::browserCandidates().empty());
  EXPECT_EQ(ondrel::findBrowser(), "");
}

TEST_F(DiscoveryTest, FindBrowserCases) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // root, relative path
    std::vector<std::pair<std::string, std::string>> dirs;
    // Leaves both ProgramFiles variables unset, though files may still be installed under "pf".
    bool onlyLocal;
    std::string expectedRoot;  // empty: expect no browser
    std::string expectedRel;
  };
  const Case cases[] = {
      {"edge before chrome in the same root",
       {{"pf", kChrome}, {"pf", kEdge}},
       {},
       false,
       "pf",
       kEdge},
      {"any browser under ProgramFiles before one under (x86)",
       {{"pf86", kEdge}, {"pf", kChromium}},
       {},
       false,
       "pf",
       kChromium},
      {"a directory where the program should be is skipped",
       {{"pf", kChrome}},
       {{"pf", kEdge}},
       false,
       "pf",
       kChrome},
      {"only LocalAppData set: only per-user locations",
       {{"pf", kEdge}, {"local", kBrave}},
       {},
       true,
       "local",
       kBrave},
      {"nothing installed", {}, {{"pf", kEdge}}, false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one root_. Without this, Edge left in "pf" by the first case would win over
    // the Chromium expected in the second.
    fs::remove_all(root("pf"));
    fs::remove_all(root("pf86"));
    fs::remove_all(root("local"));
    for (const auto& [r, rel] : c.files) install(r, rel);
    for (const auto& [r, rel] : c.dirs) install(r, rel, true);
    if (c.onlyLocal) {
      // The previous case's values are still in the environment, so they have to be removed here.
      unsetenv("ProgramFiles");
      unsetenv("ProgramFiles(x86)");
    } else {
      setenv("ProgramFiles", root("pf").c_str(), 1);
      setenv("ProgramFiles(x86)", root("pf86").c_str(), 1);
    }
    setenv("LocalAppData", root("local").c_str(), 1);
    const std::string expected =
        c.expectedRoot.empty() ? "" : (root(c.expectedRoot) / c.expectedRel).string();
    EXPECT_EQ(ondrel::findBrowser(), expected);
  }
}

// Edge is installed so that the empty value has something to fall back to, and so that the other
// values are seen to win over an installed browser although no such files are created.
TEST_F(DiscoveryTest, OndrelBrowserIsReturnedUncheckedAndEmptyMeansUnset) {
  const std::string edge = install("pf", kEdge);
  setenv("ProgramFiles", root("pf").c_str(), 1);

  setenv("ONDREL_BROWSER", "", 1);
  EXPECT_EQ(ondrel::findBrowser(), edge);

  for (const char* value : {"/no/such/browser", "my-browser", "  spaced name  "}) {
    setenv("ONDREL_BROWSER", value, 1);
    EXPECT_EQ(ondrel::findBrowser(), value);
  }
}

// One pair goes, and only when the value both begins and ends with a quote: "a"b" becomes a"b. A
// lone quote is not a pair, and outer spaces keep the quotes in place.
TEST_F(DiscoveryTest, OndrelBrowserInDoubleQuotesLosesThemAndOnlyThem) {
  // As Explorer's "Copy as path" gives it.
  const std::string edge = install("pf", kEdge);
  setenv("ProgramFiles", root("pf").c_str(), 1);
  const std::pair<const char*, const char*> cases[] = {
      {"\"C:\\Program Files\\Microsoft\\Edge\\Application\\msedge.exe\"",
       "C:\\Program Files\\Microsoft\\Edge\\Application\\msedge.exe"},
      {"\"/opt/my browser/chrome\"", "/opt/my browser/chrome"},
      {"\"a\"b\"", "a\"b"},
      {"\"unclosed", "\"unclosed"},
      {"unopened\"", "unopened\""},
      {"\"", "\""},
      {" \"spaced\" ", " \"spaced\" "},
  };
  for (const auto& [value, expected] : cases) {
    setenv("ONDREL_BROWSER", value, 1);
    EXPECT_EQ(ondrel::findBrowser(), expected) << value;
  }
  // Nothing inside the quotes: as if unset.
  setenv("ONDREL_BROWSER", "\"\"", 1);
  EXPECT_EQ(ondrel::findBrowser(), edge);
}

// On the search path only programs that are present and executable become candidates, unlike the
// install roots, whose paths are listed unchecked.
TEST_F(DiscoveryTest, BrowsersOnTheSearchPathFollowTheWindowsLocations) {
  const fs::path bin = root("bin");
  fs::create_directories(bin);
  for (const char* name : {"chromium", "google-chrome-stable", "not-a-browser"}) {
    std::ofstream(bin / name) << "#!/bin/sh\n";
    fs::permissions(bin / name, fs::perms::owner_all);
  }
  // Not executable: passed over.
  std::ofstream(bin / "microsoft-edge") << "text";
  fs::permissions(bin / "microsoft-edge", fs::perms::owner_read);
  // The missing folder and the empty entry between the colons must add no candidates.
  setenv("PATH", ("/nonexistent::" + bin.string()).c_str(), 1);

  const auto onPathOnly = ondrel::browserCandidates();
  // Chrome comes first although chromium was created first: the order does not follow creation.
  EXPECT_EQ(onPathOnly, (std::vector<std::string>{(bin / "google-chrome-stable").string(),
                                                  (bin / "chromium").string()}));

  // Chromium is last within an install root, yet it must still win over Chrome on the search path.
  const std::string local = install("local", kChromium);
  setenv("LocalAppData", root("local").c_str(), 1);
  EXPECT_EQ(ondrel::findBrowser(), local);
}

}  // namespace
