/*
 * Holds the chosen character set under a mutex and converts text between it and UTF-8 or UTF-16LE
 * through iconv. charset returns the name given to setCharset, or the locale's codeset when none
 * is set, and each conversion reads it once per call. The shared convert helper drains iconv
 * through a fixed buffer and replaces bad input units. isUtf8 checks strict UTF-8 without iconv.
 */
#include "wrapper/code_page.h"

#include <iconv.h>
#include <langinfo.h>

#include <cerrno>
#include <mutex>
#include <stdexcept>

namespace {

std::mutex charsetMutex;
std::string chosenCharset;

std::string localeCharset() {
  std::string set = nl_langinfo(CODESET);
  // An empty or pure-ASCII codeset, as in the C locale, is widened to UTF-8 so non-ASCII text
  // still converts.
  if (set.empty() || set == "ANSI_X3.4-1968" || set == "ASCII" || set == "US-ASCII") return "UTF-8";
  return set;
}

// Converts with iconv; each unconvertible or invalid input sequence is replaced
// by the target's '?' and the conversion goes on after it.
std::string convert(const char* to, const char* from, const char* in, size_t inLeft,
                    std::string_view question) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error(std::string("unknown character set ") + from + " or " + to);
  std::string out;
  char buffer[1024];
  char* src = const_cast<char*>(in);
  // Bad input is skipped in units: two bytes for UTF-16 sources, so a bad pair counts as one
  // character, one byte otherwise.
  size_t unit = std::string_view(from).starts_with("UTF-16") ? 2 : 1;
  while (true) {
    char* dst = buffer;
    size_t outLeft = sizeof buffer;
    // With no input left, the null-input call lets iconv write any final shift sequence; empty
    // input ends after this single call.
    size_t rc = inLeft ? iconv(cd, &src, &inLeft, &dst, &outLeft) : iconv(cd, nullptr, nullptr, &dst, &outLeft);
    out.append(buffer, dst - buffer);
    if (rc != static_cast<size_t>(-1)) {
      if (inLeft == 0) break;
      continue;
    }
    // E2BIG only means the buffer filled; its bytes were already appended, so the next pass goes
    // on with a fresh buffer.
    if (errno == E2BIG) continue;
    // EILSEQ or EINVAL: skip one input unit and put a replacement in its place.
    out.append(question);
    size_t skip = inLeft < unit ? inLeft : unit;
    src += skip;
    inLeft -= skip;
    if (inLeft == 0) break;
  }
  iconv_close(cd);
  return out;
}

}  // namespace

namespace codePage {

void setCharset(const std::string& name) {
  std::lock_guard<std::mutex> guard(charsetMutex);
  chosenCharset = name;
}

std::string charset() {
  std::lock_guard<std::mutex> guard(charsetMutex);
  return chosenCharset.empty() ? localeCharset() : chosenCharset;
}

std::string toUtf8(std::string_view text) {
  return convert("UTF-8", charset().c_str(), text.data(), text.size(), "?");
}

std::string fromUtf8(std::string_view utf8) {
  return convert(charset().c_str(), "UTF-8", utf8.data(), utf8.size(), "?");
}

std::u16string toUtf16(std::string_view text) {
  // The replacement must itself be UTF-16LE: '?' followed by a zero byte.
  std::string bytes = convert("UTF-16LE", charset().c_str(), text.data(), text.size(), std::string_view("?\0", 2));
  return std::u16string(reinterpret_cast<const char16_t*>(bytes.data()), bytes.size() / 2);
}

std::string fromUtf16(std::u16string_view text) {
  return convert(charset().c_str(), "UTF-16LE", reinterpret_cast<const char*>(text.data()), text.size() * 2, "?");
}

bool isUtf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    const size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                        : lead >= 0xF0 && lead <= 0xF4                     ? 4
                                                                            : 0;
    if (length == 0 || i + length > bytes.size()) return false;
    // The mask keeps the lead's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for four.
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      c = c << 6 | (next & 0x3F);
    }
    // Rejects overlong forms: E0 80 80 decodes to 0, below 0x800, so it fails.
    static constexpr char32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < shortest[length] || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return false;
    i += length;
  }
  return true;
}

}  // namespace codePage
