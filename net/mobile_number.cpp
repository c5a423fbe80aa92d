#include "net/mobile_number.h"

namespace {

// The next code point of UTF-8 text, or U+FFFD for a byte that starts none.
char32_t nextCodePoint(std::string_view& text) {
  const auto byte = [&text](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  const size_t length = lead < 0x80 ? 1 : lead >> 5 == 6 ? 2 : lead >> 4 == 14 ? 3 : lead >> 3 == 30 ? 4 : 0;
  if (length == 0 || length > text.size()) {
    text.remove_prefix(1);
    return U'\uFFFD';
  }
  char32_t c = length == 1 ? lead : lead & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) {
    if (byte(i) >> 6 != 2) {
      text.remove_prefix(1);
      return U'\uFFFD';
    }
    c = c << 6 | (byte(i) & 0x3F);
  }
  text.remove_prefix(length);
  return c;
}

// A full-width form (U+FF01 to U+FF5E) as its ASCII character; the
// ideographic space as a blank.
char32_t halfWidth(char32_t c) {
  if (c >= 0xFF01 && c <= 0xFF5E) return c - 0xFF01 + '!';
  return c == 0x3000 ? U' ' : c;
}

bool isSeparator(char32_t c) { return c == ' ' || c == '-' || c == '.' || c == '(' || c == ')'; }

std::string_view trimmed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// The digits of the text, in ASCII; empty when it holds anything but digits
// and separators, and a plus sign first.
std::string digitsOf(std::string_view text, bool& international) {
  std::string digits;
  international = false;
  bool first = true;
  while (!text.empty()) {
    const char32_t c = halfWidth(nextCodePoint(text));
    if (c >= '0' && c <= '9') {
      digits += static_cast<char>(c);
    } else if (c == '+' && first) {
      international = true;
    } else if (!isSeparator(c)) {
      return {};
    }
    first = first && c == ' ';
  }
  return digits;
}

}  // namespace

MobileNumber readMobileNumber(std::string_view typed) {
  typed = trimmed(typed);
  if (typed.empty()) return {"", "請先輸入手機號碼，再按 \"Get Token\"。"};
  bool international = false;
  std::string digits = digitsOf(typed, international);
  if (digits.rfind("886", 0) == 0 && (international || digits.size() == 12)) {
    digits.erase(0, 3);
    if (digits.rfind('0', 0) != 0) digits.insert(0, "0");
  } else if (international) {
    digits.clear();
  }
  if (digits.size() == 10 && digits.rfind("09", 0) == 0) return {digits, ""};
  return {"", "「" + std::string(typed) + "」不是手機號碼。\n台灣的手機號碼是 09 開頭的 10 位數字，例如 0912345678。"};
}
