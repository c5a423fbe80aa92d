/*
 * Renders stored rows as JSON, CSV or an aligned text table. RowWriter flattens a table's members,
 * with nested structures expanded into leaf columns. add turns each row into one cell per column,
 * and finish renders every collected row in the chosen format. Byte array cells keep their raw
 * bytes until finish, because a column is shown as UTF-16 text only when every row's bytes decode
 * as text; otherwise the whole column is shown in hex. Members judged to hold secrets are shown
 * only as "set" or "not set". textTable aligns columns by display width, counting wide East Asian
 * characters as two columns.
 */
#include "tools/db/row_format.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>

#include "engine/stored_tables.h"
#include "wrapper/code_page.h"

namespace {

// memcpy reads a T from a member offset that need not be aligned for T.
template <typename T>
T load(const byte* p) {
  T v;
  memcpy(&v, p, sizeof v);
  return v;
}

// References count as numeric, so their columns are right-aligned like numbers.
bool isNumeric(int type) { return (type >= tpInt1 && type <= tpReal8) || type == tpReference; }

// A byte array is an array whose element type is int1.
bool isByteArray(const dbFieldDescriptor* fd) { return fd->memberType == tpArray && fd->parts->memberType == tpInt1; }

std::string jsonString(const std::string& utf8) {
  std::string out = "\"";
  for (unsigned char c : utf8) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// The shortest text that reads back as the same value.
template <typename Real>
std::string realText(Real r) {
  // nan and inf have no JSON literal; jsonValue turns these spellings into null.
  if (std::isnan(r)) return "nan";
  if (std::isinf(r)) return r > 0 ? "inf" : "-inf";
  char buf[64];
  // to_chars with no precision gives the shortest form that reads back to the same value, for
  // example 0.1f becomes "0.1".
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, r);
  return std::string(buf, end);
}

// Encodes one code point in 1 to 4 bytes; U+00E9 becomes 0xC3 0xA9, from 0xC0|(0xE9>>6) and
// 0x80|(0xE9&0x3F).
void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The bytes as UTF-16LE text in UTF-8, when they are text: whole code units,
// surrogates in pairs, no control characters but tab and line breaks, no
// non-characters. False otherwise.
bool utf16Text(const std::string& bytes, std::string& utf8) {
  // An odd number of bytes cannot hold whole 16-bit code units, so it cannot be text.
  if (bytes.size() % 2 != 0) return false;
  utf8.clear();
  for (size_t i = 0; i < bytes.size(); i += 2) {
    // Little endian: the first byte of each pair is the low one.
    char32_t c = static_cast<unsigned char>(bytes[i]) | static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (c >= 0xD800 && c <= 0xDBFF) {
      // A high surrogate needs two more bytes for its low half; a pair cut short at the end is not
      // text.
      if (i + 3 >= bytes.size()) return false;
      char32_t low = static_cast<unsigned char>(bytes[i + 2]) | static_cast<unsigned char>(bytes[i + 3]) << 8;
      if (low < 0xDC00 || low > 0xDFFF) return false;
      // For example, D83D DCF1 gives 0x10000 + (0x3D << 10) + 0xF1 = 0x1F4F1.
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    } else if ((c >= 0xDC00 && c <= 0xDFFF) || c == 0xFFFE || c == 0xFFFF ||
               (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) {
      return false;
    }
    appendUtf8(utf8, c);
  }
  return true;
}

// {0x1F, 0xA0} becomes "0x1fa0"; empty input gives an empty string with no prefix.
std::string hexText(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out = bytes.empty() ? "" : "0x";
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Copies length() bytes starting at base() of the stored array.
std::string arrayBytes(const byte* member) {
  const auto* array = reinterpret_cast<const dbStoredArray*>(member);
  return std::string(static_cast<const char*>(array->base()), array->length());
}

// The bytes a text, byte array or raw binary member holds; none for others.
std::optional<std::string> storedBytes(const dbFieldDescriptor* fd, const byte* member) {
  switch (fd->memberType) {
    case tpString: {
      const char* text = load<const char*>(member);
      return std::string(text != nullptr ? text : "");
    }
    case tpRawBinary:
      return std::string(reinterpret_cast<const char*>(member), fd->memberSize);
    default:
      if (isByteArray(fd)) return arrayBytes(member);
      return std::nullopt;
  }
}

// How a member that holds a secret is shown: "set", or "not set" when it is
// empty or all zero bytes; none for a member that holds no secret. A text,
// byte array or raw binary member holds one when its name says it holds a
// password, a secret or a key ("password", "passwd", "secret" in it, or "key"
// at its end, in any case), or when what it holds is a private key.
std::optional<std::string> secretShown(const dbFieldDescriptor* fd, const byte* member) {
  std::optional<std::string> bytes = storedBytes(fd, member);
  if (!bytes) return std::nullopt;
  std::string name = fd->name;
  // Names are lowercased first, so "ApiKey" matches through its "key" ending.
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  bool secret = name.find("password") != std::string::npos || name.find("passwd") != std::string::npos ||
                name.find("secret") != std::string::npos || name.ends_with("key") ||
                bytes->find("PRIVATE KEY-----") != std::string::npos;
  if (!secret) return std::nullopt;
  // find_first_not_of finds nothing both for empty bytes and for bytes that are all zero, and
  // either case shows "not set".
  return bytes->find_first_not_of('\0') == std::string::npos ? "not set" : "set";
}

// The JSON form of one value of fd at member (array elements and nested
// values; byte arrays here are shown as text when they are, else as hex).
std::string jsonValue(const dbFieldDescriptor* fd, const byte* member);

// Walks one ring of data members and reads each at its offset within object; nested structures
// recurse through jsonValue.
std::string jsonMembers(const dbFieldDescriptor* ring, const byte* object) {
  std::string out = "{";
  for (const dbFieldDescriptor* fd = ring; fd != nullptr; fd = fd->nextDataMember(ring)) {
    if (fd != ring) out += ",";
    out += jsonString(fd->name) + ":" + jsonValue(fd, object + fd->memberOffset);
  }
  return out + "}";
}

// A bool is true for any non-zero byte, a reference prints its oid, and any other type gives an
// empty string.
std::string scalarText(int type, const byte* member) {
  switch (type) {
    case tpBool:
      return *member ? "true" : "false";
    case tpInt1:
      return std::to_string(load<int1>(member));
    case tpInt2:
      return std::to_string(load<int2>(member));
    case tpInt4:
      return std::to_string(load<int4>(member));
    case tpInt8:
      return std::to_string(load<int8>(member));
    case tpReal4:
      return realText(load<real4>(member));
    case tpReal8:
      return realText(load<real8>(member));
    case tpReference:
      return std::to_string(load<oid_t>(member));
    default:
      return "";
  }
}

std::string jsonValue(const dbFieldDescriptor* fd, const byte* member) {
  // The secret check runs first, so a secret member's content never reaches text or hex output.
  if (std::optional<std::string> secret = secretShown(fd, member)) return jsonString(*secret);
  switch (fd->memberType) {
    case tpString: {
      const char* text = load<const char*>(member);
      return jsonString(codePage::toUtf8(text != nullptr ? text : ""));
    }
    case tpStructure:
      return jsonMembers(fd->parts, member);
    case tpRawBinary:
      return jsonString(hexText(std::string(reinterpret_cast<const char*>(member), fd->memberSize)));
    case tpArray: {
      // Here each byte array value chooses text or hex on its own; RowWriter instead makes the
      // choice once per column.
      if (isByteArray(fd)) {
        std::string bytes = arrayBytes(member), text;
        return jsonString(utf16Text(bytes, text) ? text : hexText(bytes));
      }
      const auto* array = reinterpret_cast<const dbStoredArray*>(member);
      const dbFieldDescriptor* element = array->getElement();
      const byte* item = static_cast<const byte*>(array->base());
      std::string out = "[";
      // Elements are read in steps of the element's member size from base().
      for (size_t i = 0; i < array->length(); i++, item += element->memberSize) {
        if (i != 0) out += ",";
        out += jsonValue(element, item);
      }
      return out + "]";
    }
    case tpReal4:
    case tpReal8: {
      std::string text = scalarText(fd->memberType, member);
      // Non-finite reals become null, so the output stays valid JSON.
      return text == "nan" || text.ends_with("inf") ? "null" : text;
    }
    default:
      return scalarText(fd->memberType, member);
  }
}

// Characters that a table cell shows escaped, so that each row stays one line.
std::string cellText(const std::string& text) {
  // Only the three characters that would break a line or a column are escaped; other control
  // characters pass through.
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += c;
    }
  }
  return out;
}

// Left bare unless the text holds a comma, quote, CR or LF; inside quotes each quote is doubled,
// so a"b becomes "a""b".
std::string csvField(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

bool wide(char32_t c) {
  // These ranges cover Hangul Jamo and syllables, the CJK blocks (except U+303F), compatibility
  // ideographs, the vertical and fullwidth forms, one emoji block and the supplementary ideograph
  // planes.
  return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF && c != 0x303F) || (c >= 0xAC00 && c <= 0xD7A3) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
         (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1F64F) || (c >= 0x20000 && c <= 0x3FFFD);
}

std::string padded(const std::string& text, size_t width, bool right) {
  size_t w = displayWidth(text);
  // Text already at or beyond width gets no padding and is not cut.
  std::string pad(width > w ? width - w : 0, ' ');
  return right ? pad + text : text + pad;
}

}  // namespace

// The lead byte alone sets the sequence length, and continuation bytes are not checked. For "你"
// (E4 BD A0), n is 3 and c builds up to 0x4F60, which counts as wide, giving 2. The i + k bound
// stops a sequence cut short at the end of the string.
size_t displayWidth(const std::string& utf8) {
  size_t width = 0;
  for (size_t i = 0; i < utf8.size();) {
    unsigned char b = utf8[i];
    int n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = n == 1 ? b : b & (0x3F >> (n - 1));
    for (int k = 1; k < n && i + k < utf8.size(); k++) c = (c << 6) | (utf8[i + k] & 0x3F);
    width += wide(c) ? 2 : 1;
    i += n;
  }
  return width;
}

// Each column is as wide as its widest cell, header included, and rows may have different lengths.
// The header is never right-aligned and gets a dashed rule under it, and trailing spaces are
// trimmed from every line.
std::string textTable(const std::vector<std::vector<std::string>>& grid, const std::vector<bool>& right) {
  std::vector<size_t> widths;
  for (const auto& line : grid) {
    widths.resize(std::max(widths.size(), line.size()), 0);
    for (size_t i = 0; i < line.size(); i++) widths[i] = std::max(widths[i], displayWidth(line[i]));
  }
  std::string out;
  for (size_t r = 0; r < grid.size(); r++) {
    std::string line;
    for (size_t i = 0; i < grid[r].size(); i++) {
      bool alignRight = r != 0 && i < right.size() && right[i];
      line += (i == 0 ? "" : "  ") + padded(grid[r][i], widths[i], alignRight);
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
    if (r == 0) {
      std::string rule;
      for (size_t i = 0; i < widths.size(); i++) rule += (i == 0 ? "" : "  ") + std::string(widths[i], '-');
      out += rule + "\n";
    }
  }
  return out;
}

// Columns are fixed once here, from the table's member ring.
RowWriter::RowWriter(const dbTableDescriptor& table, RowFormat format) : format(format), table(table) {
  addColumns(table.columns);
}

// Structures are flattened depth first. This order has to match the order in which addCells
// produces cells and jsonObject consumes them, because cells are matched to columns by index.
void RowWriter::addColumns(const dbFieldDescriptor* ring) {
  for (const dbFieldDescriptor* fd = ring; fd != nullptr; fd = fd->nextDataMember(ring)) {
    if (fd->memberType == tpStructure) {
      addColumns(fd->parts);
    } else {
      columns.push_back({fd, fd->path, isNumeric(fd->memberType)});
    }
  }
}

// A single row whose bytes fail utf16Text clears bytesAsText for its column, and finish applies
// that choice to every row, including rows added earlier.
void RowWriter::add(oid_t oid, const byte* object) {
  Row row{oid, {}};
  row.cells.reserve(columns.size());
  addCells(row.cells, table.columns, object);
  for (size_t i = 0; i < columns.size(); i++) {
    const Cell& cell = row.cells[i];
    std::string text;
    if (cell.isBytes && !utf16Text(cell.bytes, text)) columns[i].bytesAsText = false;
  }
  rows.push_back(std::move(row));
}

// Mirrors addColumns: one cell per leaf member, in the same depth-first order.
void RowWriter::addCells(std::vector<Cell>& cells, const dbFieldDescriptor* ring, const byte* object) {
  for (const dbFieldDescriptor* fd = ring; fd != nullptr; fd = fd->nextDataMember(ring)) {
    const byte* member = object + fd->memberOffset;
    Cell cell;
    if (fd->memberType == tpStructure) {
      addCells(cells, fd->parts, member);
      continue;
    }
    if (std::optional<std::string> secret = secretShown(fd, member)) {
      cell.plain = *secret;
      cell.json = jsonString(*secret);
    } else if (isByteArray(fd)) {
      // Only the raw bytes are kept; the text or hex form is chosen later in shown, once the
      // column's choice is final.
      cell.isBytes = true;
      cell.bytes = arrayBytes(member);
    } else {
      cell.json = jsonValue(fd, member);
      if (fd->memberType == tpString) {
        const char* text = load<const char*>(member);
        cell.plain = codePage::toUtf8(text != nullptr ? text : "");
      } else if (fd->memberType == tpArray || fd->memberType == tpRawBinary) {
        // An array's plain form is its JSON; a raw binary member's is its hex.
        cell.plain = fd->memberType == tpArray ? cell.json : hexText(std::string(reinterpret_cast<const char*>(member), fd->memberSize));
      } else {
        cell.plain = scalarText(fd->memberType, member);
      }
    }
    cells.push_back(std::move(cell));
  }
}

// A cell that is not a byte array is returned as it is. A byte array cell becomes UTF-16 text when
// its column allows it and the bytes decode, and hex otherwise.
RowWriter::Cell RowWriter::shown(const Cell& cell, const Column& column) const {
  if (!cell.isBytes) return cell;
  Cell c;
  if (!column.bytesAsText || !utf16Text(cell.bytes, c.plain)) c.plain = hexText(cell.bytes);
  c.json = jsonString(c.plain);
  return c;
}

// Each member is written with a leading ", " so it follows the "oid" entry; a nested object is
// built separately and its first separator stripped with substr(2). next walks the flat cell list
// in column order.
void RowWriter::jsonObject(std::string& out, const dbFieldDescriptor* ring, const std::vector<Cell>& cells,
                           size_t& next) const {
  for (const dbFieldDescriptor* fd = ring; fd != nullptr; fd = fd->nextDataMember(ring)) {
    out += ", " + jsonString(fd->name) + ": ";
    if (fd->memberType == tpStructure) {
      std::string members;
      jsonObject(members, fd->parts, cells, next);
      out += "{" + members.substr(2) + "}";
    } else {
      out += shown(cells[next], columns[next]).json;
      next += 1;
    }
  }
}

// Must be called after every row has been added, because shown reads bytesAsText for each column.
std::string RowWriter::finish() const {
  std::string out;
  switch (format) {
    case RowFormat::json:
      out = "[";
      for (size_t r = 0; r < rows.size(); r++) {
        out += r == 0 ? "\n  " : ",\n  ";
        out += "{\"oid\": " + std::to_string(rows[r].oid);
        size_t next = 0;
        jsonObject(out, table.columns, rows[r].cells, next);
        out += "}";
      }
      // With no rows the output is "[]" on one line.
      out += rows.empty() ? "]\n" : "\n]\n";
      break;
    case RowFormat::csv:
      out = "oid";
      for (const Column& c : columns) out += "," + csvField(c.name);
      out += "\n";
      for (const Row& row : rows) {
        out += std::to_string(row.oid);
        for (size_t i = 0; i < columns.size(); i++) out += "," + csvField(shown(row.cells[i], columns[i]).plain);
        out += "\n";
      }
      break;
    case RowFormat::table: {
      std::vector<std::vector<std::string>> grid;
      grid.push_back({"oid"});
      std::vector<bool> right{true};
      for (const Column& c : columns) {
        grid[0].push_back(c.name);
        // The oid column is always right-aligned; every other column follows its numeric flag.
        right.push_back(c.numeric);
      }
      for (const Row& row : rows) {
        std::vector<std::string> line{std::to_string(row.oid)};
        for (size_t i = 0; i < columns.size(); i++) line.push_back(cellText(shown(row.cells[i], columns[i]).plain));
        grid.push_back(std::move(line));
      }
      out = textTable(grid, right);
      // The count line uses the singular form for exactly one row.
      out += std::to_string(rows.size()) + (rows.size() == 1 ? " row\n" : " rows\n");
      break;
    }
  }
  return out;
}
