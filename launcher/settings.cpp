/*
 * Reads, checks, merges and writes the user's settings as one flat JSON object. Incoming text goes
 * through a strict reader into name and value pairs, and a table of rules then picks the pairs it
 * knows and turns each allowed value into finished JSON text. From there on a setting is held in
 * that encoded form, so writing the object out is plain joining. The store keeps the current
 * settings under a mutex, loads them from the folder when constructed, and on each save merges the
 * change over what the file holds at that moment.
 */
#include "settings.h"

#include <utility>
#include <vector>

#include "platform.h"

namespace ondrel {

namespace {

// More members than any settings object has: the parse of a hostile one stays short.
constexpr std::size_t kMaxMembers = 64;
constexpr std::size_t kMaxWord = 32;

enum class JsonKind { String, Number, Literal };

// The kind is kept beside the text because the text alone cannot tell the string "true" from the
// literal true.
struct JsonValue {
  JsonKind kind = JsonKind::Literal;
  // A string's decoded text, a number as written, or the literal's word.
  std::string text;
};

// Encodes one code point as one to four bytes: 0x20AC takes the third branch and gives E2 82 AC.
// The caller has already joined or refused surrogates, so none arrives here.
void appendUtf8(std::string& out, unsigned long code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A strict reader of one flat JSON object (RFC 8259, without arrays or nested objects).
class FlatObjectReader {
 public:
  explicit FlatObjectReader(std::string_view text) : s_(text) {}

  // Gives the members in their written order, or none at the first departure from the grammar. The
  // position is not rewound on failure, so a reader serves for one call.
  std::optional<std::vector<std::pair<std::string, JsonValue>>> read() {
    std::vector<std::pair<std::string, JsonValue>> members;
    space();
    if (!take('{')) return std::nullopt;
    space();
    if (!take('}')) {
      for (;;) {
        std::pair<std::string, JsonValue> member;
        space();
        // A name is required after each comma, so a trailing one, as in {"a":1,}, is refused here.
        if (!string(member.first)) return std::nullopt;
        space();
        if (!take(':')) return std::nullopt;
        space();
        if (!value(member.second)) return std::nullopt;
        for (const auto& earlier : members) {
          if (earlier.first == member.first) return std::nullopt;
        }
        if (members.size() == kMaxMembers) return std::nullopt;
        members.push_back(std::move(member));
        space();
        if (take('}')) break;
        if (!take(',')) return std::nullopt;
      }
    }
    space();
    // Anything but white space after the closing brace refuses the text.
    if (i_ != s_.size()) return std::nullopt;
    return members;
  }

 private:
  bool take(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }

  void space() {
    while (i_ < s_.size() &&
           (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
      ++i_;
    }
  }

  bool value(JsonValue& out) {
    if (i_ >= s_.size()) return false;
    const char c = s_[i_];
    if (c == '"') {
      out.kind = JsonKind::String;
      return string(out.text);
    }
    if (c == '-' || isDigit(c)) {
      out.kind = JsonKind::Number;
      return number(out.text);
    }
    out.kind = JsonKind::Literal;
    // This matches only a prefix, but "truex" still fails: read() then finds neither a comma nor a
    // brace.
    for (std::string_view word : {"true", "false", "null"}) {
      if (s_.substr(i_, word.size()) == word) {
        i_ += word.size();
        out.text = word;
        return true;
      }
    }
    return false;
  }

  bool digits() {
    const std::size_t start = i_;
    while (i_ < s_.size() && isDigit(s_[i_])) ++i_;
    return i_ > start;
  }

  // Checks the form and keeps the characters as written, without converting them, so 1 and 1.0
  // stay different texts when compared with a rule's choices.
  bool number(std::string& out) {
    const std::size_t start = i_;
    take('-');
    if (take('0')) {
      if (i_ < s_.size() && isDigit(s_[i_])) return false;  // no leading zeros
    } else if (!digits()) {
      return false;
    }
    if (take('.') && !digits()) return false;
    if (take('e') || take('E')) {
      if (!take('+')) take('-');
      if (!digits()) return false;
    }
    out.assign(s_.substr(start, i_ - start));
    return true;
  }

  bool hex4(unsigned long& out) {
    // The subtraction cannot wrap, since i_ is never moved past the end of the text.
    if (s_.size() - i_ < 4) return false;
    out = 0;
    for (int n = 0; n < 4; ++n) {
      const char c = s_[i_++];
      out <<= 4;
      if (isDigit(c)) {
        out |= static_cast<unsigned long>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        out |= static_cast<unsigned long>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        out |= static_cast<unsigned long>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }

  bool string(std::string& out) {
    if (!take('"')) return false;
    out.clear();
    while (i_ < s_.size()) {
      const char c = s_[i_++];
      if (c == '"') return true;
      // The cast matters where char is signed: bytes of 0x80 and above would be negative and be
      // refused as control characters.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (i_ >= s_.size()) return false;
      const char e = s_[i_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out.push_back(e);
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          unsigned long code = 0;
          if (!hex4(code)) return false;
          if (code >= 0xDC00 && code <= 0xDFFF) return false;  // a low surrogate alone
          if (code >= 0xD800 && code <= 0xDBFF) {
            unsigned long low = 0;
            if (!take('\\') || !take('u') || !hex4(low) || low < 0xDC00 || low > 0xDFFF) {
              return false;
            }
            // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          }
          appendUtf8(out, code);
          break;
        }
        default:
          return false;
      }
    }
    return false;  // cut short
  }

  // A view, not a copy: the text must outlive the reader.
  std::string_view s_;
  std::size_t i_ = 0;
};

bool isWord(std::string_view text) {
  if (text.empty() || text.size() > kMaxWord) return false;
  for (char c : text) {
    if (!((c >= 'a' && c <= 'z') || isDigit(c) || c == '-')) return false;
  }
  return true;
}

// Without choices any word will do; otherwise the text must equal one whole piece between bars.
// With "on|off", "off" passes on the second round and "of" does not.
bool isAllowed(const SettingRule& rule, std::string_view text) {
  if (rule.choices.empty()) return isWord(text);
  std::string_view rest = rule.choices;
  for (;;) {
    const std::size_t bar = rest.find('|');
    if (rest.substr(0, bar) == text) return true;
    if (bar == std::string_view::npos) return false;
    rest.remove_prefix(bar + 1);
  }
}

// The value as it is stored, or none when the rule does not allow it.
std::optional<std::string> storedValue(const SettingRule& rule, const JsonValue& value) {
  // true, false and null are not accepted for any setting.
  if (value.kind == JsonKind::Literal) return std::nullopt;
  if (rule.type == SettingType::Text && value.kind != JsonKind::String) return std::nullopt;
  if (!isAllowed(rule, value.text)) return std::nullopt;
  // A string is encoded afresh from its decoded text, so however it was escaped on arrival, it is
  // stored in one form. A number rule stores the bare text, even when the value came in quotes.
  return rule.type == SettingType::Number ? value.text : jsonString(value.text);
}

Settings readFile(const std::string& folder) {
  const std::optional<std::string> text =
      readSmallFile(joinPath(folder, kSettingsFileName), kSettingsFileBytes);
  if (!text) return Settings();
  return parseSettings(*text).value_or(Settings());
}

}  // namespace

// None means the text is not a valid flat object. Unknown names are skipped, and a value its rule
// refuses leaves just that setting unset, so the other members still count.
std::optional<Settings> parseSettings(std::string_view text) {
  const auto members = FlatObjectReader(text).read();
  if (!members) return std::nullopt;
  Settings settings;
  for (const auto& [key, value] : *members) {
    for (std::size_t i = 0; i < kSettingCount; ++i) {
      if (kSettingRules[i].key == key) settings[i] = storedValue(kSettingRules[i], value);
    }
  }
  return settings;
}

std::string jsonString(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (byte < 0x20 || c == '<' || c == '>' || c == '&') {
      out.append("\\u00");
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

std::string settingsJson(const Settings& settings, bool multiline) {
  std::string out = "{";
  bool first = true;
  for (std::size_t i = 0; i < kSettingCount; ++i) {
    if (!settings[i]) continue;
    if (!first) out.push_back(',');
    first = false;
    if (multiline) out.append("\n  ");
    out.append(jsonString(kSettingRules[i].key));
    out.append(multiline ? ": " : ":");
    // Already JSON, quotes included; passing it through jsonString again would escape it twice.
    out.append(*settings[i]);
  }
  if (multiline && !first) out.push_back('\n');
  out.append(multiline ? "}\n" : "}");
  return out;
}

std::string settingsElement(const Settings& settings) {
  return "<script type=\"application/json\" id=\"settings\">" + settingsJson(settings, false) +
         "</script>";
}

// The file is read through folder_, so folder_ must stay declared before current_ in the class.
SettingsStore::SettingsStore(std::string folder)
    : folder_(std::move(folder)), current_(readFile(folder_)) {}

Settings SettingsStore::current() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return current_;
}

// Takes no lock itself, because current() does and a std::mutex must not be locked twice by one
// thread.
std::string SettingsStore::element() const { return settingsElement(current()); }

SettingsStore::SaveResult SettingsStore::save(std::string_view changes) {
  const std::optional<Settings> update = parseSettings(changes);
  if (!update) return SaveResult::Malformed;
  // Held from the read to the write, so that two saves through this store cannot each start from
  // the same file and lose the other's change.
  const std::lock_guard<std::mutex> lock(mutex_);
  // What another launcher saved meanwhile stays, unless this change replaces it; when the file is
  // gone or damaged, what this run knows is kept instead.
  const std::optional<std::string> text =
      readSmallFile(joinPath(folder_, kSettingsFileName), kSettingsFileBytes);
  std::optional<Settings> merged = text ? parseSettings(*text) : std::nullopt;
  if (!merged) merged = current_;
  for (std::size_t i = 0; i < kSettingCount; ++i) {
    // A setting the change leaves out, or whose value was refused, keeps its merged value.
    if ((*update)[i]) (*merged)[i] = (*update)[i];
  }
  // Set before the write, so after NotWritten this run still uses the new settings.
  current_ = *merged;
  return replaceFile(folder_, kSettingsFileName, settingsJson(current_, true))
             ? SaveResult::Saved
             : SaveResult::NotWritten;
}

}  // namespace ondrel
