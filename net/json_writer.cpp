/*
 * A minimal JSON builder. Values form a tree of owned children, and objects keep keys in insertion
 * order. serialize writes the tree compactly, with no spaces between tokens.
 */
#include "net/json_writer.h"

#include <stdexcept>

namespace {

// Escapes quote, backslash, slash and the named control characters. Every other byte is copied as
// is, so UTF-8 input stays UTF-8.
void writeString(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    switch (c) {
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '/': out += "\\/"; break;
      case '\\': out += "\\\\"; break;
      default: out += c; break;
    }
  }
  out += '"';
}

}  // namespace

JsonValue::JsonValue(Kind kind) : kind_(kind) {}
JsonValue::JsonValue(std::string text) : kind_(Kind::String), text_(std::move(text)) {}
JsonValue::JsonValue(JsonValue&&) noexcept = default;
JsonValue& JsonValue::operator=(JsonValue&&) noexcept = default;
JsonValue::~JsonValue() = default;

JsonValue JsonValue::object() { return JsonValue(Kind::Object); }
JsonValue JsonValue::array() { return JsonValue(Kind::Array); }

// Stored as decimal text and written without quotes.
JsonValue JsonValue::number(std::int64_t value) {
  JsonValue number(Kind::Number);
  number.text_ = std::to_string(value);
  return number;
}

// keys_ and children_ run in parallel. Duplicate keys are not checked and are written twice. The
// returned reference survives later puts because each child lives in its own allocation.
JsonValue& JsonValue::put(std::string key, JsonValue value) {
  if (kind_ != Kind::Object) throw std::logic_error("JSON put into a value that is not an object");
  keys_.push_back(std::move(key));
  children_.push_back(std::make_unique<JsonValue>(std::move(value)));
  return *children_.back();
}

JsonValue& JsonValue::append(JsonValue value) {
  if (kind_ != Kind::Array) throw std::logic_error("JSON append to a value that is not an array");
  children_.push_back(std::make_unique<JsonValue>(std::move(value)));
  return *children_.back();
}

// Objects and arrays write children in the order they were added, separated by commas.
void JsonValue::writeTo(std::string& out) const {
  switch (kind_) {
    case Kind::String:
      writeString(out, text_);
      break;
    case Kind::Number:
      out += text_;
      break;
    case Kind::Array:
      out += '[';
      for (size_t i = 0; i < children_.size(); i++) {
        if (i) out += ',';
        children_[i]->writeTo(out);
      }
      out += ']';
      break;
    case Kind::Object:
      out += '{';
      for (size_t i = 0; i < children_.size(); i++) {
        if (i) out += ',';
        writeString(out, keys_[i]);
        out += ':';
        children_[i]->writeTo(out);
      }
      out += '}';
      break;
  }
}

std::string serialize(const JsonValue& value) {
  std::string out;
  value.writeTo(out);
  return out;
}
