// The user's settings that outlast a start (the palette, the chatter threshold, the keyboard
// layout): one small JSON file in the user's configuration folder, read at start, handed to the
// page inside its document and saved when the page sends a change. Nothing measured is kept.
#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace ondrel {

enum class SettingType { Text, Number };

struct SettingRule {
  std::string_view key;
  SettingType type;
  // The values allowed, separated by '|'. Empty: any word of 1 to 32 lower-case letters, digits
  // and hyphens, which the page then checks against its own list.
  std::string_view choices;
};

// Every setting there is; anything else is dropped. A Number takes its digits as a JSON number or
// a string (the page's storage holds text) and is written as a number.
inline constexpr SettingRule kSettingRules[] = {
    {"ondrel-theme", SettingType::Text, "light|dark"},
    {"ondrel-chatter-ms", SettingType::Number, "30|60|80|100|150"},
    {"ondrel-kb-layout", SettingType::Text, ""},
};
inline constexpr std::size_t kSettingCount = sizeof kSettingRules / sizeof kSettingRules[0];

// The file in the settings folder, and the most of it that is read: a larger one is ignored.
inline constexpr const char* kSettingsFileName = "settings.json";
inline constexpr std::size_t kSettingsFileBytes = 16 * 1024;
// The most a change sent by the page may take (413 above it).
inline constexpr std::size_t kSettingsBodyBytes = 2 * 1024;

// For each rule in order, its value as JSON text (a quoted string or a number), or none.
using Settings = std::array<std::optional<std::string>, kSettingCount>;

// `text` as one flat JSON object whose values are strings, numbers, true, false or null. Members
// with a known key and an allowed value are kept, the rest dropped. None when the text is not
// such an object (empty, cut short, nested, a key given twice, anything after it).
std::optional<Settings> parseSettings(std::string_view text);

// The set values as a JSON object, in the rules' order: one member a line with `multiline` (the
// file), else on one line (the page document).
std::string settingsJson(const Settings& settings, bool multiline);

// `text` as a JSON string. Besides quotes, backslashes and control characters, '<', '>' and '&'
// are escaped, so the result never closes the element it is put in.
std::string jsonString(std::string_view text);

// The element that carries the settings in the page document.
std::string settingsElement(const Settings& settings);

class SettingsStore {
 public:
  // Reads the settings file in `folder`. A missing, unreadable, oversized or malformed file means
  // no settings; the next save replaces it.
  explicit SettingsStore(std::string folder);
  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  const std::string& folder() const { return folder_; }
  Settings current() const;
  // The element for the page document, as of now.
  std::string element() const;

  enum class SaveResult { Saved, Malformed, NotWritten };
  // Takes the page's JSON object of changes: the known keys with allowed values are laid over the
  // file as it is now (so another launcher's saves are kept) and the whole file is replaced. The
  // change holds for this run even when the file cannot be written (NotWritten).
  SaveResult save(std::string_view changes);

 private:
  const std::string folder_;
  mutable std::mutex mutex_;
  Settings current_;
};

}  // namespace ondrel
