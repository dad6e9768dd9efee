#include "desktop/store/config_json.h"

#include <nlohmann/json.hpp>

#include "desktop/store/record_fields.h"
#include "desktop/store/utf8.h"

namespace dovetun {
namespace {

using Json = nlohmann::json;

// Folds a key for matching: ASCII letters to lower case, and the two non-ASCII letters whose
// case folding gives an ASCII letter (KELVIN SIGN, LATIN SMALL LETTER LONG S) to that letter.
std::string foldKey(std::string_view key) {
  std::string folded;
  for (std::size_t index = 0; index < key.size(); ++index) {
    if (key.substr(index, 3) == "\xE2\x84\xAA") {
      folded += 'k';
      index += 2;
    } else if (key.substr(index, 2) == "\xC5\xBF") {
      folded += 's';
      index += 1;
    } else {
      char character = key[index];
      folded +=
          (character >= 'A' && character <= 'Z') ? static_cast<char>(character + 32) : character;
    }
  }
  return folded;
}

// The field a key names, or null for a key of no field.
const RecordField* fieldFor(std::string_view key) {
  std::string folded = foldKey(key);
  for (const RecordField& field : kRecordFields) {
    if (folded == field.key) return &field;
  }
  return nullptr;
}

// Builds the records from the parser's events. Values that do not fit where they stand are
// skipped whole (nested arrays and objects included) and the first one is remembered.
class RecordBuilder : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return value(nullptr, std::nullopt); }
  bool boolean(bool flag) override { return value("a boolean", flag); }
  bool number_integer(number_integer_t) override { return value("a number", std::nullopt); }
  bool number_unsigned(number_unsigned_t) override { return value("a number", std::nullopt); }
  bool number_float(number_float_t, const string_t&) override {
    return value("a number", std::nullopt);
  }
  bool binary(binary_t&) override { return value("binary data", std::nullopt); }
  bool string(string_t& text) override {
    if (skipDepth > 0) return true;
    if (depth == 2 && target != nullptr && target->text != nullptr) {
      records.back().*target->text = std::move(text);
      return true;
    }
    return value("a string", std::nullopt);
  }
  bool start_object(std::size_t) override { return startCompound("an object", true); }
  bool key(string_t& name) override {
    if (skipDepth == 0) {
      keyName = name;
      target = fieldFor(name);
    }
    return true;
  }
  bool end_object() override {
    if (skipDepth > 0) return --skipDepth, true;
    --depth;
    return true;
  }
  bool start_array(std::size_t) override { return startCompound("an array", false); }
  bool end_array() override {
    if (skipDepth > 0) return --skipDepth, true;
    --depth;
    return true;
  }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& error) override {
    // Only the place: the library's text quotes what it last read, which may be part of a key
    // typed into the file by hand. Its form is "... parse error at line 3, column 7: ...".
    std::string_view message = error.what();
    std::size_t at = message.find(" at line ");
    std::size_t end = at == message.npos ? at : message.find(':', at);
    syntaxError = "syntax error";
    if (end != message.npos) syntaxError += message.substr(at, end - at);
    return false;
  }

  ParsedConfigs Take() {
    recordMismatches.resize(records.size());
    return {std::move(records), std::move(firstMismatch), std::move(recordMismatches)};
  }
  const std::string& SyntaxError() const { return syntaxError; }

 private:
  bool startCompound(const char* what, bool isObject) {
    if (skipDepth > 0) return ++skipDepth, true;
    if (isObject && depth == 1) {
      records.emplace_back();
      depth = 2;
      return true;
    }
    if (!isObject && depth == 0) {
      depth = 1;
      return true;
    }
    if (depth == 1) records.emplace_back();
    if (depth != 2 || target != nullptr) mismatch(what);
    skipDepth = 1;
    return true;
  }

  // A scalar value: null, a boolean (with its value) or any other kind (named by what).
  bool value(const char* what, std::optional<bool> flag) {
    if (skipDepth > 0) return true;
    if (depth == 2) {
      if (target == nullptr || what == nullptr) return true;
      if (target->flag != nullptr && flag) {
        records.back().*target->flag = *flag;
        return true;
      }
    } else if (depth == 1) {
      records.emplace_back();
      if (what == nullptr) return true;
    } else if (what == nullptr) {
      return true;
    }
    mismatch(what);
    return true;
  }

  void mismatch(const char* found) {
    bool firstInRecord = depth > 0 && (recordMismatches.size() < records.size() ||
                                       recordMismatches[records.size() - 1].empty());
    if (firstMismatch && !firstInRecord) return;
    std::string text;
    if (depth == 0) {
      text = std::string("expected an array of records, found ") + found;
    } else if (depth == 1) {
      text = "record " + std::to_string(records.size()) + ": expected an object, found " + found;
    } else {
      const char* expected = target->flag != nullptr ? "a boolean" : "a string";
      text = "record " + std::to_string(records.size()) + ", member \"" + keyName +
             "\": expected " + expected + ", found " + found;
    }
    if (firstInRecord) {
      recordMismatches.resize(records.size());
      recordMismatches.back() = text;
    }
    if (!firstMismatch) firstMismatch = Error(std::move(text));
  }

  // 0: the top value, 1: inside the list, 2: inside a record.
  int depth = 0;
  // Nesting depth of a value being skipped; 0 when nothing is skipped.
  int skipDepth = 0;
  std::string keyName;
  const RecordField* target = nullptr;  // the field of the current key
  std::vector<ProxyConfig> records;
  std::optional<Error> firstMismatch;
  std::vector<std::string> recordMismatches;  // by record, as far as one was met
  std::string syntaxError;
};

std::optional<unsigned> hexUnit(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return std::nullopt;
  unsigned unit = 0;
  for (char digit : text.substr(at, 4)) {
    unit <<= 4;
    if (digit >= '0' && digit <= '9') {
      unit |= static_cast<unsigned>(digit - '0');
    } else if ((digit | 0x20) >= 'a' && (digit | 0x20) <= 'f') {
      unit |= static_cast<unsigned>((digit | 0x20) - 'a' + 10);
    } else {
      return std::nullopt;
    }
  }
  return unit;
}

// Makes strings acceptable to the parser without changing what is well-formed: each ill-formed
// UTF-8 byte becomes U+FFFD, and so does each \u escape of a surrogate that is not part of a
// pair. Outside strings U+FFFD is still a syntax error, as the original bytes were.
std::string replaceIllFormedText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inString = false;
  std::size_t index = 0;
  while (index < text.size()) {
    std::size_t length = Utf8SequenceLength(text.substr(index));
    if (length == 0) {
      out += kReplacementCharacter;
      ++index;
      continue;
    }
    char character = text[index];
    if (inString && character == '\\' && index + 1 < text.size()) {
      auto unit = text[index + 1] == 'u' ? hexUnit(text, index + 2) : std::nullopt;
      if (!unit) {
        // Any other escape: its second character can be taken as it stands.
        out += text.substr(index, 2);
        index += 2;
        continue;
      }
      std::size_t escapeLength = 6;
      if (*unit >= 0xD800 && *unit <= 0xDBFF && text.substr(index + 6, 2) == "\\u") {
        auto low = hexUnit(text, index + 8);
        if (low && *low >= 0xDC00 && *low <= 0xDFFF) escapeLength = 12;
      }
      if (escapeLength == 6 && *unit >= 0xD800 && *unit <= 0xDFFF) {
        out += "\\ufffd";
      } else {
        out += text.substr(index, escapeLength);
      }
      index += escapeLength;
      continue;
    }
    if (character == '"') inString = !inString;
    out += text.substr(index, length);
    index += length;
  }
  return out;
}

}  // namespace

Result<ParsedConfigs> ParseConfigs(std::string_view text) {
  // The parser would skip a byte-order mark; the file's form allows none.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return Fail("syntax error: byte-order mark before the value");
  }
  std::string wellFormed = replaceIllFormedText(text);
  RecordBuilder builder;
  if (!Json::sax_parse(wellFormed, &builder, Json::input_format_t::json, true, false)) {
    return Fail(builder.SyntaxError());
  }
  return builder.Take();
}

}  // namespace dovetun
