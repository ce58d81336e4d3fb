// The settings store: its JSON reader and rules, the file in a real folder, and the route over
// real loopback sockets.
#include "settings.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http_client.h"
#include "platform.h"
#include "server.h"
#include "temp_folder.h"

namespace {

namespace fs = std::filesystem;
using ondrel::parseSettings;
using ondrel::Settings;
using ondrel::SettingsStore;
using testhttp::Connection;
using testhttp::Reply;

// Settings from (theme, chatter, layout), each as stored JSON text or none.
Settings settingsOf(std::optional<std::string> theme, std::optional<std::string> chatter,
                    std::optional<std::string> layout) {
  // Each value is the JSON text itself, so a word carries its quotes ("\"dark\"") and a number
  // does not ("150"). The fields are filled by position, which ties this line to the order theme,
  // chatter, layout in Settings.
  return {std::move(theme), std::move(chatter), std::move(layout)};
}

// No key set. This is a valid but empty result, which parseSettings keeps distinct from nullopt,
// its answer to text it refuses.
const Settings kNone;

// An absent header reads as the empty string, so a comparison with an expected value fails in the
// ordinary way instead of dereferencing end().
std::string field(const Reply& reply, const std::string& name) {
  const auto it = reply.headers.find(name);
  return it == reply.headers.end() ? std::string() : it->second;
}

// Used in failure messages only. It accepts nullopt so that a message can be built whether or not
// the parse succeeded.
std::string printed(const std::optional<Settings>& s) {
  return s ? ondrel::settingsJson(*s, false) : std::string("(not an object)");
}

TEST(SettingRules, KnownKeysWithAllowedValuesAreKeptAndEverythingElseDropped) {
  // 32 characters is the longest layout word accepted. The table also tries the same word with one
  // more "a", 33 characters, and expects it to be dropped.
  const std::string word32(32, 'a');
  struct Case {
    std::string text;
    Settings expected;
  };
  const Case cases[] = {
      {"{}", kNone},
      {R"({"ondrel-theme":"dark"})", settingsOf("\"dark\"", {}, {})},
      {R"( { "ondrel-theme" : "light" } )", settingsOf("\"light\"", {}, {})},
      {"\n{\r\n\t\"ondrel-theme\":\"light\"\n}\n", settingsOf("\"light\"", {}, {})},
      {R"({"ondrel-theme":"d\u0061rk"})", settingsOf("\"dark\"", {}, {})},
      {R"({"ondrel-theme":"DARK"})", kNone},
      {R"({"ondrel-theme":"blue"})", kNone},
      {R"({"ondrel-theme":""})", kNone},
      {R"({"ondrel-theme":1})", kNone},
      {R"({"ondrel-theme":true})", kNone},
      {R"({"ondrel-theme":null})", kNone},
      // The chatter threshold: one of the page's choices, as a number or as the page's text.
      {R"({"ondrel-chatter-ms":150})", settingsOf({}, "150", {})},
      {R"({"ondrel-chatter-ms":"30"})", settingsOf({}, "30", {})},
      {R"({"ondrel-chatter-ms":151})", kNone},
      {R"({"ondrel-chatter-ms":150.0})", kNone},
      {R"({"ondrel-chatter-ms":1.5e2})", kNone},
      {R"({"ondrel-chatter-ms":-60})", kNone},
      {R"({"ondrel-chatter-ms":" 60"})", kNone},
      {R"({"ondrel-chatter-ms":false})", kNone},
      // The layout: a short lower-case word, checked against the layouts by the page.
      {R"({"ondrel-kb-layout":"mac-iso"})", settingsOf({}, {}, "\"mac-iso\"")},
      {R"({"ondrel-kb-layout":"iso-60"})", settingsOf({}, {}, "\"iso-60\"")},
      {"{\"ondrel-kb-layout\":\"" + word32 + "\"}", settingsOf({}, {}, "\"" + word32 + "\"")},
      {"{\"ondrel-kb-layout\":\"" + word32 + "a\"}", kNone},
      {R"({"ondrel-kb-layout":"Mac-ISO"})", kNone},
      {R"({"ondrel-kb-layout":"mac iso"})", kNone},
      {R"({"ondrel-kb-layout":"../x"})", kNone},
      {R"({"ondrel-kb-layout":"</script>"})", kNone},
      {R"({"ondrel-kb-layout":""})", kNone},
      {R"({"ondrel-kb-layout":60})", kNone},
      // Unknown keys, keys differing only in case, and bad values beside good ones.
      {R"({"x":1,"ondrel-theme":"dark","Ondrel-Theme":"light","ondrel-chatter-ms":7})",
       settingsOf("\"dark\"", {}, {})},
      {R"({"ondrel-theme":"dark","ondrel-chatter-ms":"100","ondrel-kb-layout":"jis"})",
       settingsOf("\"dark\"", "100", "\"jis\"")},
  };
  for (const Case& c : cases) {
    const std::optional<Settings> got = parseSettings(c.text);
    // A dropped value must still give a parsed object. Stopping here also keeps the next line from
    // dereferencing an empty optional.
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(*got, c.expected) << c.text << " gave " << printed(got);
  }
}

TEST(SettingRules, AnythingButOneFlatObjectIsRefusedWhole) {
  // Each round adds one member with a trailing comma, and the last comma is then overwritten by
  // the closing brace. The result is a well-formed object of 65 members, k0 to k64, whose only
  // flaw is its size.
  std::string manyMembers = "{";
  for (int i = 0; i < 65; ++i) manyMembers += "\"k" + std::to_string(i) + "\":1,";
  manyMembers.back() = '}';
  const std::string good = R"({"ondrel-theme":"dark","ondrel-chatter-ms":150})";
  // Each text must be refused as a whole, with no settings rescued from its good part: the
  // 20-character cut of the good text, for instance, ends inside the theme's value, after "dar".
  // Where a NUL byte matters, the string is built with an explicit length, because a plain literal
  // would end at the NUL: length 8 takes the seven characters of {"a":1} and the NUL behind them.
  const std::string cases[] = {
      "",
      "   ",
      "null",
      "[]",
      R"(["ondrel-theme"])",
      R"("ondrel-theme")",
      "{",
      good.substr(0, good.size() - 1),  // cut short
      good.substr(0, 20),
      good + "}",
      good + " x",
      good + good,
      R"({"ondrel-theme":"dark",})",
      R"({,"ondrel-theme":"dark"})",
      R"({"ondrel-theme" "dark"})",
      R"({"ondrel-theme":"dark" "x":1})",
      R"({'ondrel-theme':'dark'})",
      R"({ondrel-theme:"dark"})",
      R"({"ondrel-theme":"dark","ondrel-theme":"light"})",  // which one?
      R"({"a":{}})",
      R"({"a":[1]})",
      R"({"a":01})",
      R"({"a":1.})",
      R"({"a":.5})",
      R"({"a":-})",
      R"({"a":1e})",
      R"({"a":+1})",
      R"({"a":tru})",
      R"({"a":True})",
      R"({"a":"\q"})",
      R"({"a":"\u12G4"})",
      R"({"a":"\ud800"})",
      R"({"a":"\udc00"})",
      R"({"a":"\ud800\u0041"})",
      R"({"a":"tab	inside"})",
      std::string("{\"a\":\"nul\0inside\"}", 19),
      std::string("{\"a\":1}\0", 8),
      "{\"a\":\"unended}",
      "\xEF\xBB\xBF{}",  // a byte-order mark is not JSON text
      manyMembers,
  };
  for (const std::string& text : cases) {
    EXPECT_FALSE(parseSettings(text)) << text << " gave " << printed(parseSettings(text));
  }
  // The last comma stands before "k64", so erasing from it to the end removes that member and the
  // closing brace. With a new brace, k0 to k63 remain: exactly 64 members, the most that is
  // accepted.
  manyMembers.erase(manyMembers.rfind(','));
  manyMembers += "}";
  EXPECT_TRUE(parseSettings(manyMembers)) << "64 members are allowed";
  // Escapes that are JSON, in keys and values, and a pair of surrogates.
  EXPECT_TRUE(parseSettings(R"({"\/\b\f\n\r\t\"\\\ud83d\ude00":"\u00e9"})"));
}

TEST(SettingRules, TheWrittenTextReadsBackAsTheSameSettings) {
  const Settings cases[] = {kNone, settingsOf("\"dark\"", {}, {}),
                            settingsOf({}, "150", "\"mac-iso\""),
                            settingsOf("\"light\"", "30", "\"ansi-tkl\"")};
  for (const Settings& s : cases) {
    for (bool multiline : {false, true}) {
      // The left side is an optional, and an empty one equals no Settings value. Text that the
      // parser refused would therefore fail here just like text that read back differently.
      EXPECT_EQ(parseSettings(ondrel::settingsJson(s, multiline)), s) << printed(s);
    }
  }
  // The round trip would pass with any spacing, so the exact layout of the multi-line form is
  // pinned here: two-space indents, the fixed key order, a bare number and a final newline.
  EXPECT_EQ(ondrel::settingsJson(settingsOf("\"dark\"", "150", "\"mac-iso\""), true),
            "{\n  \"ondrel-theme\": \"dark\",\n  \"ondrel-chatter-ms\": 150,\n"
            "  \"ondrel-kb-layout\": \"mac-iso\"\n}\n");
}

TEST(SettingRules, TheElementCannotBeClosedByItsText) {
  EXPECT_EQ(ondrel::jsonString("</script><!--&\"\\\n\x01"),
            R"("\u003c/script\u003e\u003c!--\u0026\"\\\u000a\u0001")");
  EXPECT_EQ(ondrel::settingsElement(settingsOf("\"dark\"", "60", {})),
            R"(<script type="application/json" id="settings">)"
            R"({"ondrel-theme":"dark","ondrel-chatter-ms":60}</script>)");
}

// A fresh folder per test, removed with everything in it.
void writeText(const fs::path& p, const std::string& text) {
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the caller goes on. An existing file is truncated, and a link is written through
  // to its target.
  std::ofstream(p, std::ios::binary) << text;
}

// A file that cannot be opened reads as empty, so a test that expects an empty file does not by
// itself show that the file exists.
std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // The stream-buffer iterators copy every byte, whitespace included, which the exact comparisons
  // of file text depend on.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const std::string kGoodFile =
    R"({"ondrel-theme":"dark","ondrel-chatter-ms":150,"ondrel-kb-layout":"mac-iso"})";
// What kGoodFile must parse to. The two constants have to be changed together.
const Settings kGood = settingsOf("\"dark\"", "150", "\"mac-iso\"");

TEST(SettingsFile, ReadAtStartAndAnythingUnusableMeansTheDefaults) {
  TempFolder tmp("ondrel-settings-");
  const fs::path folder = tmp.root / "ondrel";
  // Each check builds a new store over the folder, so no settings held by an earlier store can
  // hide what the file now gives.
  EXPECT_EQ(SettingsStore(folder.string()).current(), kNone) << "no folder";
  fs::create_directory(folder);
  const fs::path file = folder / ondrel::kSettingsFileName;
  EXPECT_EQ(SettingsStore(folder.string()).current(), kNone) << "no file";
  writeText(file, kGoodFile);
  EXPECT_EQ(SettingsStore(folder.string()).current(), kGood);

  std::string atLimit = kGoodFile;
  // Padding with spaces brings the file to exactly kSettingsFileBytes while it stays valid JSON.
  // The "too large" case adds one more space, so only its size can be the reason it is refused.
  atLimit.append(ondrel::kSettingsFileBytes - atLimit.size(), ' ');
  writeText(file, atLimit);
  EXPECT_EQ(SettingsStore(folder.string()).current(), kGood) << "a file of the largest size read";

  struct Case {
    const char* name;
    std::string text;
    Settings expected;
  };
  // The expected value is kNone in all but the last case, where the allowed theme survives
  // although 61 is not one of the chatter choices. The huge case ends in good settings after 1 MiB
  // of spaces, so reading it through to the end would show up as a wrong result.
  const Case cases[] = {
      {"empty", "", kNone},
      {"cut short", kGoodFile.substr(0, kGoodFile.size() / 2), kNone},
      {"zeros, as a crash can leave", std::string(64, '\0'), kNone},
      {"not JSON", "theme=dark\n", kNone},
      {"too large", atLimit + " ", kNone},
      {"huge", std::string(1 << 20, ' ') + kGoodFile, kNone},
      {"only foreign keys", R"({"theme":"dark","ondrel-colour":"red"})", kNone},
      {"wrong types", R"({"ondrel-theme":1,"ondrel-chatter-ms":"fast","ondrel-kb-layout":true})",
       kNone},
      {"some good, some bad", R"({"ondrel-theme":"dark","ondrel-chatter-ms":61})",
       settingsOf("\"dark\"", {}, {})},
  };
  for (const Case& c : cases) {
    writeText(file, c.text);
    EXPECT_EQ(SettingsStore(folder.string()).current(), c.expected) << c.name;
  }

  // Something other than a plain file in its place.
  fs::remove(file);
  // The target holds good settings, so following the link would give kGood and be noticed. With a
  // bad target the check would pass either way.
  const fs::path elsewhere = tmp.root / "elsewhere.json";
  writeText(elsewhere, kGoodFile);
  fs::create_symlink(elsewhere, file);
  EXPECT_EQ(SettingsStore(folder.string()).current(), kNone) << "a link is not followed";
  // This removes the link and not its target. The name has to be free before a directory, and
  // after that a pipe, can take it.
  fs::remove(file);
  fs::create_directory(file);
  EXPECT_EQ(SettingsStore(folder.string()).current(), kNone) << "a directory";
  fs::remove(file);
  // Opening a FIFO for reading normally waits until some process opens it for writing. Nothing
  // does so here, so a store that opened it in blocking mode would hang the test instead of
  // failing it.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_EQ(SettingsStore(folder.string()).current(), kNone) << "a pipe, which must not block";
}

TEST(SettingsFile, SavedForThisUserAloneMakingTheFoldersAndReplacingWhateverWasThere) {
  TempFolder tmp("ondrel-settings-");
  // Neither the configuration folder nor Ondrel's in it exist yet.
  const fs::path folder = tmp.root / "config" / "ondrel";
  // The store is built while its folder is still missing, so the folders checked below can only
  // have come from save().
  SettingsStore store(folder.string());
  EXPECT_EQ(store.save(R"({"ondrel-theme":"dark"})"), SettingsStore::SaveResult::Saved);
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // The mask 07777 takes in the setuid, setgid and sticky bits along with the permissions, so the
  // mode must be 0700 exactly.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(folder.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  const fs::path file = folder / ondrel::kSettingsFileName;
  // lstat describes the name itself. With stat, a link to a regular file would pass the next check
  // as well.
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Only keys that are set are written; the other two are left out and not stored as null.
  EXPECT_EQ(readText(file), "{\n  \"ondrel-theme\": \"dark\"\n}\n");

  // Changes are laid over what is there; what is not allowed changes nothing.
  EXPECT_EQ(store.save(R"({"ondrel-chatter-ms":"150","x":"y","ondrel-theme":"blue"})"),
            SettingsStore::SaveResult::Saved);
  // The refused theme "blue" does not clear the stored "dark", the unknown key x is not kept, and
  // the text "150" is stored as a number.
  EXPECT_EQ(parseSettings(readText(file)), settingsOf("\"dark\"", "150", {}));
  EXPECT_EQ(store.save("{\"ondrel-theme\":"), SettingsStore::SaveResult::Malformed);
  EXPECT_EQ(parseSettings(readText(file)), settingsOf("\"dark\"", "150", {}));

  // A damaged file is replaced by a good one.
  writeText(file, "{\"ondrel-the");
  EXPECT_EQ(store.save(R"({"ondrel-kb-layout":"jis"})"), SettingsStore::SaveResult::Saved);
  // The damaged file could supply neither the theme nor the chatter value, so both come from what
  // the store still held in memory.
  EXPECT_EQ(parseSettings(readText(file)), settingsOf("\"dark\"", "150", "\"jis\""));

  // A link planted in the file's place is replaced, and what it pointed to is left alone.
  const fs::path target = tmp.root / "target.txt";
  // This text is not settings, so "150" and "jis" in the last check again have to come from the
  // store's memory and not through the link.
  writeText(target, "not yours");
  fs::remove(file);
  fs::create_symlink(target, file);
  EXPECT_EQ(store.save(R"({"ondrel-theme":"light"})"), SettingsStore::SaveResult::Saved);
  EXPECT_EQ(readText(target), "not yours");
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(parseSettings(readText(file)), settingsOf("\"light\"", "150", "\"jis\""));

  // Nothing but the file is left in the folder.
  std::vector<std::string> names;
  // Any temporary file that the saves above failed to rename or remove would appear here as a
  // second name.
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{ondrel::kSettingsFileName});
}

TEST(SettingsFile, ASaveRemovesNewFilesThatALauncherEndedBeforeRenaming) {
  TempFolder tmp("ondrel-settings-");
  const std::string name = ondrel::kSettingsFileName;
  // What a launcher killed between writing and renaming leaves: name and six characters.
  const auto leftover = [&](const std::string& suffix, int ageSeconds) {
    const fs::path path = tmp.root / (name + "." + suffix);
    writeText(path, "{}");
    const timespec times[2] = {{::time(nullptr) - ageSeconds, 0},
                               {::time(nullptr) - ageSeconds, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    return path;
  };
  // Both conditions for removal hold here: a suffix of six characters and an age of an hour. Each
  // of the next two files fails one of them: Cd4wXy is too new, and notours.bak is old enough but
  // its suffix is too long.
  const fs::path stale = leftover("Ab3xYz", 3600);
  const fs::path writing = leftover("Cd4wXy", 0);  // another launcher's, being written now
  const fs::path other = leftover("notours.bak", 3600);
  // The link's name has the matching six-character form and its target is an hour old, so judging
  // age through the link would make it look stale.
  const fs::path linked = tmp.root / (name + ".Ef5vWx");
  fs::create_symlink(other, linked);
  SettingsStore store(tmp.root.string());
  ASSERT_EQ(store.save(R"({"ondrel-theme":"dark"})"), SettingsStore::SaveResult::Saved);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(writing));
  EXPECT_TRUE(fs::exists(other));
  // is_symlink looks at the link itself, while exists() would follow it and answer for the target.
  EXPECT_TRUE(fs::is_symlink(linked));
}

TEST(SettingsFile, ASaveKeepsWhatAnotherLauncherSavedMeanwhile) {
  TempFolder tmp("ondrel-settings-");
  SettingsStore first(tmp.root.string());
  // Both stores are created before either saves, so second knows nothing of the theme. Its save
  // can keep "dark" only by reading the file again and laying its own change over what it finds
  // there.
  SettingsStore second(tmp.root.string());
  ASSERT_EQ(first.save(R"({"ondrel-theme":"dark"})"), SettingsStore::SaveResult::Saved);
  ASSERT_EQ(second.save(R"({"ondrel-kb-layout":"iso"})"), SettingsStore::SaveResult::Saved);
  const Settings both = settingsOf("\"dark\"", {}, "\"iso\"");
  EXPECT_EQ(parseSettings(readText(tmp.root / ondrel::kSettingsFileName)), both);
  // The merged result also becomes the saving store's own state, not just the file's content.
  EXPECT_EQ(second.current(), both);
}

TEST(SettingsFile, WhenTheFileCannotBeWrittenTheChangeHoldsForThisRunOnly) {
  TempFolder tmp("ondrel-settings-");
  // A plain file where the configuration folder should be: nothing can be made under it.
  writeText(tmp.root / "config", "");
  SettingsStore store((tmp.root / "config" / "ondrel").string());
  EXPECT_EQ(store.save(R"({"ondrel-theme":"dark"})"), SettingsStore::SaveResult::NotWritten);
  // NotWritten does not undo the change in memory. The route relies on this to go on serving the
  // new value after it has reported a failure.
  EXPECT_EQ(store.current(), settingsOf("\"dark\"", {}, {}));
  EXPECT_EQ(readText(tmp.root / "config"), "");
}

TEST(SettingsFile, TwoWritersAtOnceLeaveOneWritersWholeFileAndAReaderNeverSeesAPart) {
  TempFolder tmp("ondrel-settings-");
  const fs::path file = tmp.root / ondrel::kSettingsFileName;
  // Each text sets all three keys. A save laid over the other writer's file therefore yields
  // exactly one writer's settings, and any mixture the reader sees has to come from a partly
  // written file.
  const std::string texts[2] = {
      R"({"ondrel-theme":"dark","ondrel-chatter-ms":"30","ondrel-kb-layout":"writer-one"})",
      R"({"ondrel-theme":"light","ondrel-chatter-ms":"150","ondrel-kb-layout":"writer-two"})"};
  const Settings expected[2] = {settingsOf("\"dark\"", "30", "\"writer-one\""),
                                settingsOf("\"light\"", "150", "\"writer-two\"")};
  std::atomic<bool> writing{true};
  std::atomic<int> failures{0}, reads{0};
  // Reads as fast as it can while both write; once the file exists, every read finds one
  // writer's whole content.
  std::thread reader([&] {
    while (writing.load()) {
      const auto text = ondrel::readSmallFile(file.string(), ondrel::kSettingsFileBytes);
      // Before the first save there is no file to read. Such a round is neither a read nor a
      // failure.
      if (!text) continue;
      const auto got = parseSettings(*text);
      if (!got || (*got != expected[0] && *got != expected[1])) ++failures;
      ++reads;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    // w is captured by value because the loop changes it while the thread runs. Each thread builds
    // its own store, so the writers share nothing but the folder, like two separate launchers.
    writers.emplace_back([&, w] {
      SettingsStore store(tmp.root.string());
      for (int i = 0; i < 200; ++i) {
        if (store.save(texts[w]) != SettingsStore::SaveResult::Saved) ++failures;
      }
    });
  }
  // The writers are joined before the flag is cleared, so the reader is active for as long as they
  // write. The counters are checked only after all three threads have ended.
  for (std::thread& t : writers) t.join();
  writing.store(false);
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  // Without this the test could pass with a reader that never saw the file at all.
  EXPECT_GT(reads.load(), 0);
  const auto last = parseSettings(readText(file));
  EXPECT_TRUE(last == expected[0] || last == expected[1]) << printed(last);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(tmp.root)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{ondrel::kSettingsFileName}) << "no file left behind";
}

// The environment variables the folder is chosen by, set for one test and put back after it.
class Environment {
 public:
  // A null value unsets the variable, which is not the same as setting it to the empty string.
  void set(const char* name, const char* value) {
    // Only the first call for a name records the old value. Recording again on a second call would
    // save the test's own value and lose the original.
    if (saved_.count(name) == 0) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Restoring goes through set(), which does not alter the map during this loop: every name is
  // already in saved_, so nothing is recorded anew.
  ~Environment() {
    for (const auto& [name, value] : saved_) set(name.c_str(), value ? value->c_str() : nullptr);
  }

 private:
  // nullopt marks a variable that was not set before the test, so that it is unset again and not
  // left behind as an empty string.
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(SettingsFolder, TheUsersConfigurationFolderByTheXdgRules) {
  struct Case {
    const char* configHome;
    const char* home;
    std::string expected;
  };
  // A trailing slash is not doubled. An empty or relative XDG_CONFIG_HOME counts as unset and
  // falls back to .config under HOME, and HOME too must be absolute: home/u gives the empty
  // string, meaning no folder.
  const Case cases[] = {
      {"/x/config", "/home/u", "/x/config/ondrel"},
      {"/x/config/", "/home/u", "/x/config/ondrel"},
      {nullptr, "/home/u", "/home/u/.config/ondrel"},
      {"", "/home/u", "/home/u/.config/ondrel"},
      {"relative/config", "/home/u", "/home/u/.config/ondrel"},
      {"/x/config", nullptr, "/x/config/ondrel"},
      {nullptr, nullptr, ""},
      {nullptr, "", ""},
      {nullptr, "home/u", ""},
  };
  for (const Case& c : cases) {
    // Declared inside the loop, so the real environment is back before the next case starts.
    Environment env;
    env.set("XDG_CONFIG_HOME", c.configHome);
    env.set("HOME", c.home);
    EXPECT_EQ(ondrel::configDirectory(), c.expected)
        << (c.configHome ? c.configHome : "(unset)") << " " << (c.home ? c.home : "(unset)");
  }
}

// The page server with a store on a real folder.
class SettingsRoute : public ::testing::Test {
 protected:
  void SetUp() override { start(); }

  // Serves as the restart too. Everything but the folder is built anew, so settings that survive a
  // second call must have come from the file.
  void start(bool tabMode = false) {
    // The old server goes first because it was opened on *state_, which in turn points at the
    // store. Replacing those two under a running server would leave it with dangling pointers.
    server_.reset();
    store_ = std::make_unique<SettingsStore>(folder().string());
    state_ = std::make_unique<ondrel::PageState>();
    state_->pageDocument = kPage;
    state_->heartbeatDocument = ondrel::heartbeatVariant(kPage);
    state_->tabMode.store(tabMode);
    // A borrowed pointer: store_ keeps ownership and has to outlive the state's use of it.
    state_->settings = store_.get();
    server_ = ondrel::PageServer::open(*state_);
    ASSERT_TRUE(server_);
    ASSERT_TRUE(server_->start());
    // Read again at every start, since own(), put() and servedPage() all address the server
    // through it.
    port_ = server_->port();
  }

  // The folder is not created here, so the first successful save has to make it, and a test can
  // put something else in its place.
  fs::path folder() const { return tmp_.root / "ondrel"; }
  std::string own() const { return "127.0.0.1:" + std::to_string(port_); }

  // A PUT of `body` with the given header lines (each ended by CRLF) on a fresh connection.
  std::optional<Reply> put(const std::string& body, const std::string& headers = "") {
    Connection c(port_);
    const std::string request = "PUT /settings HTTP/1.1\r\nHost: " + own() + "\r\n" + headers +
                                "Content-Length: " + std::to_string(body.size()) +
                                "\r\nConnection: close\r\n\r\n" + body;
    // nullopt means that the connection or the send failed. A refusal by the server comes back as
    // a Reply with its status.
    if (!c.connected() || !c.send(request)) return std::nullopt;
    return c.read();
  }

  // Uses EXPECT and not ASSERT because gtest's fatal assertions return without a value and so do
  // not compile in a function that returns a string. When there is no reply, the caller gets an
  // empty page.
  std::string servedPage() {
    const auto reply = testhttp::fetch(port_, "GET", "/");
    EXPECT_TRUE(reply);
    EXPECT_EQ(reply ? reply->status : 0, 200);
    return reply ? reply->body : std::string();
  }

  static inline const std::string kPage =
      "<!DOCTYPE html><html><head><title>Ondrel</title></head><body><p>hi</p></body></html>\n";
  // Members are destroyed in reverse order: the server, then the state, then the store, and the
  // folder last. Each one uses something declared above it, so this order must be kept.
  TempFolder tmp_;
  std::unique_ptr<SettingsStore> store_;
  std::unique_ptr<ondrel::PageState> state_;
  std::unique_ptr<ondrel::PageServer> server_;
  std::uint16_t port_ = 0;
};

std::string pageWith(const std::string& page, const std::string& json) {
  std::string out = page;
  // The element goes directly before </head>. The page must contain that tag: otherwise find()
  // gives npos and insert() throws.
  out.insert(out.find("</head>"),
             "<script type=\"application/json\" id=\"settings\">" + json + "</script>");
  return out;
}

TEST_F(SettingsRoute, SavedSettingsAreInThePageAfterARestart) {
  // With nothing saved the element is still there, holding an empty object.
  EXPECT_EQ(servedPage(), pageWith(kPage, "{}"));
  auto reply = put(R"({"ondrel-theme":"dark","ondrel-chatter-ms":"150"})",
                   "Origin: http://" + own() + "\r\nSec-Fetch-Site: same-origin\r\n" +
                       "Content-Type: application/json\r\n");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 204);
  EXPECT_EQ(reply->body, "");
  // The running server shows the change at once. The chatter value was sent as text and comes back
  // as a number.
  EXPECT_EQ(servedPage(), pageWith(kPage, R"({"ondrel-theme":"dark","ondrel-chatter-ms":150})"));

  // A new server, as at the next start, with a new store reading the same folder; in browser-tab
  // mode the page carries the settings beside the heartbeat.
  start(true);
  // This PUT sends neither Origin nor Sec-Fetch-Site and is still accepted. It names only the
  // layout, so the theme and chatter value in the expected page come from the file that the
  // earlier server's store wrote.
  ASSERT_TRUE(put(R"({"ondrel-kb-layout":"mac-iso"})"));
  const std::string expected =
      pageWith(ondrel::heartbeatVariant(kPage),
               R"({"ondrel-theme":"dark","ondrel-chatter-ms":150,"ondrel-kb-layout":"mac-iso"})");
  EXPECT_EQ(servedPage(), expected);
  // HEAD states the same length.
  Connection c(port_);
  ASSERT_TRUE(c.send(testhttp::request(port_, "HEAD", "/")));
  // A reply to HEAD has no body although it states a Content-Length, so waiting for that many
  // bytes would never end.
  const auto head = c.read(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(field(*head, "Content-Length"), std::to_string(expected.size()));
}

TEST_F(SettingsRoute, OnlyThePageMaySaveAndOnlyWithPutAndAWellFormedSmallBody) {
  const std::string good = R"({"ondrel-theme":"dark"})";
  std::string largest = good;
  // Trailing spaces keep the body valid JSON at exactly kSettingsBodyBytes, so one more space
  // tests the size limit and nothing else.
  largest.append(ondrel::kSettingsBodyBytes - good.size(), ' ');
  struct Case {
    const char* name;
    std::string request;
    int status;
    bool saves;
  };
  const std::string host = "Host: " + own() + "\r\n";
  // Adds the blank line that ends the headers, so any other header has to come before it in the
  // request.
  const auto withBody = [](const std::string& body) {
    return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  // Frames one piece as an HTTP chunk: its size in hexadecimal, CRLF, the bytes, CRLF. The 23
  // bytes of good are split into 5 and 18, sent with the sizes "5" and "12".
  const auto chunk = [](const std::string& piece) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    return size + piece + "\r\n";
  };
  // The two equal Origin headers are refused although each one alone would be accepted, and an
  // empty body is malformed, not an empty object. The oversized chunked body is 0x800 = 2048 bytes
  // and then one more, with no total announced, so the server has to count as it reads.
  const Case cases[] = {
      {"the page's own PUT", "PUT /settings HTTP/1.1\r\n" + host + withBody(good), 204, true},
      {"with a query", "PUT /settings?x=1 HTTP/1.1\r\n" + host + withBody(good), 204, true},
      {"the largest body", "PUT /settings HTTP/1.1\r\n" + host + withBody(largest), 204, true},
      {"chunked",
       "PUT /settings HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n" +
           chunk(good.substr(0, 5)) + chunk(good.substr(5)) + "0\r\n\r\n",
       204, true},
      {"GET", "GET /settings HTTP/1.1\r\n" + host + "\r\n", 405, false},
      {"POST", "POST /settings HTTP/1.1\r\n" + host + withBody(good), 405, false},
      {"OPTIONS, a preflight",
       "OPTIONS /settings HTTP/1.1\r\n" + host + "Origin: http://evil.example\r\n\r\n", 405, false},
      {"another site's page",
       "PUT /settings HTTP/1.1\r\n" + host + "Origin: http://evil.example\r\n" + withBody(good),
       403, false},
      {"this server's other name as origin",
       "PUT /settings HTTP/1.1\r\n" + host + "Origin: http://localhost:1\r\n" + withBody(good), 403,
       false},
      {"a cross-site fetch",
       "PUT /settings HTTP/1.1\r\n" + host + "Sec-Fetch-Site: cross-site\r\n" + withBody(good), 403,
       false},
      {"two origins",
       "PUT /settings HTTP/1.1\r\n" + host + "Origin: http://" + own() + "\r\nOrigin: http://" +
           own() + "\r\n" + withBody(good),
       403, false},
      {"a name pointed at 127.0.0.1",
       "PUT /settings HTTP/1.1\r\nHost: rebound.example:" + std::to_string(port_) + "\r\n" +
           withBody(good),
       421, false},
      {"malformed", "PUT /settings HTTP/1.1\r\n" + host + withBody("{\"ondrel-theme\":"), 400,
       false},
      {"empty", "PUT /settings HTTP/1.1\r\n" + host + withBody(""), 400, false},
      {"too large", "PUT /settings HTTP/1.1\r\n" + host + withBody(largest + " "), 413, false},
      {"too large, chunked",
       "PUT /settings HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n800\r\n" +
           std::string(0x800, ' ') + "\r\n1\r\n \r\n0\r\n\r\n",
       413, false},
  };
  const fs::path file = folder() / ondrel::kSettingsFileName;
  for (const Case& c : cases) {
    std::error_code ec;
    // Clears what an earlier case saved, so that the file's existence afterwards tells whether
    // this request saved. The error_code overload does not throw when there is nothing to remove.
    fs::remove(file, ec);
    Connection conn(port_);
    ASSERT_TRUE(conn.send(c.request)) << c.name;
    const auto reply = conn.read();
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status, c.status) << c.name;
    EXPECT_EQ(fs::exists(file), c.saves) << c.name;
    // HTTP requires a 405 reply to list the methods that are allowed.
    if (c.status == 405) {
      EXPECT_EQ(field(*reply, "Allow"), "PUT") << c.name;
    }
    if (c.status >= 400) {
      EXPECT_EQ(field(*reply, "Content-Type"), "text/plain; charset=utf-8") << c.name;
      EXPECT_EQ(field(*reply, "X-Content-Type-Options"), "nosniff") << c.name;
    }
    // A request read whole leaves its connection usable, refused or not; a foreign Host closes it.
    if (c.status != 421) {
      // If part of a refused body were left unread on the socket, the server would take those
      // bytes for the start of this next request.
      ASSERT_TRUE(conn.send(testhttp::request(port_, "GET", "/ping"))) << c.name;
      const auto next = conn.read();
      ASSERT_TRUE(next) << c.name;
      EXPECT_EQ(next->status, 204) << c.name;
    } else {
      EXPECT_TRUE(conn.closedByServer()) << c.name;
    }
  }
  // The last case removed the file and saved nothing, so the page is built from the store's
  // memory. It holds only the theme that the accepted requests set, and nothing from the refused
  // ones.
  EXPECT_EQ(servedPage(), pageWith(kPage, R"({"ondrel-theme":"dark"})"));
}

TEST_F(SettingsRoute, AFileThatCannotBeWrittenIsAFailureTheServerSays) {
  // The folder's name taken by a plain file.
  writeText(folder(), "");
  // The store was created in SetUp(), before the plain file took the folder's name, so the
  // obstacle is met only when saving.
  const auto reply = put(R"({"ondrel-theme":"dark"})");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 500);
  EXPECT_EQ(reply->body, "500 settings not saved\n");
  // Until the end of this run the page still gets the change.
  EXPECT_EQ(servedPage(), pageWith(kPage, R"({"ondrel-theme":"dark"})"));
}

TEST(SettingsRouteWithoutStore, NoSettingsAndNoRoute) {
  const std::string page = "<html><head></head><body></body></html>";
  // Declared before the server so that it is destroyed after it. The settings pointer is left as
  // it is by default, and the page does have a </head>, so the missing element below is due to the
  // missing store alone.
  ondrel::PageState state;
  state.pageDocument = page;
  auto server = ondrel::PageServer::open(state);
  ASSERT_TRUE(server && server->start());
  const auto root = testhttp::fetch(server->port(), "GET", "/");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->body, page);
  const auto settings = testhttp::fetch(server->port(), "PUT", "/settings", "{}");
  ASSERT_TRUE(settings);
  // The status is 404 and not 405: without a store the path does not exist for any method.
  EXPECT_EQ(settings->status, 404);
}

TEST(SettingsRouteWithoutHead, APageWithoutAHeadIsServedAsItIs) {
  TempFolder tmp("ondrel-settings-");
  SettingsStore store(tmp.root.string());
  // HTML allows the head tags to be left out, so this is a legitimate page, but it offers no
  // </head> to insert before. A store is attached, which makes the missing tag the only reason for
  // serving the page unchanged.
  const std::string page = "<!DOCTYPE html><title>x</title><body></body>";
  ondrel::PageState state;
  state.pageDocument = page;
  state.settings = &store;
  auto server = ondrel::PageServer::open(state);
  ASSERT_TRUE(server && server->start());
  const auto root = testhttp::fetch(server->port(), "GET", "/");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->body, page);
}

}  // namespace
