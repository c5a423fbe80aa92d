/*
 * Reads the mobile numbers of a bulk send from pasted text or from a file, and sets aside each
 * entry it cannot use together with the reason. A file is read whole. Zip bytes are taken as an
 * .xlsx workbook and give column A of its first sheet. Any other file must be text: it is
 * converted to UTF-8 where it is not already, and then split as CSV (first field) or as lines (up
 * to the first tab). Every reader yields numbered entries that readEntries turns into numbers. A
 * file that cannot be read throws RecipientFileError with a Chinese message.
 */
#include "app/recipient_list.h"

#include <gsf/gsf.h>

#include <QString>
#include <QXmlStreamReader>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>

#include "net/mobile_number.h"
#include "wrapper/code_page.h"

namespace {

// An entry of the list: its line and its text.
struct Entry {
  // The 1-based text line, the line a CSV record starts on, or the sheet row; the duplicate
  // message cites it.
  int line;
  std::string text;
};

// Goes through QString, which reads the bytes as UTF-8, so full-width digits count as digits too.
bool hasDigit(const std::string& text) {
  for (const QChar c : QString::fromStdString(text))
    if (c.isDigit()) return true;
  return false;
}

RecipientList readEntries(const std::vector<Entry>& entries) {
  RecipientList list;
  std::map<std::string, int> firstLine;
  bool first = true;
  for (const Entry& entry : entries) {
    // Blank entries, including a lone "\r" from CRLF text, are skipped before `first` is cleared,
    // so a heading after blank lines is still recognised.
    if (entry.text.find_first_not_of(" \t\r\n") == std::string::npos) continue;
    const bool heading = first && !hasDigit(entry.text);
    first = false;
    if (heading) continue;
    const MobileNumber number = readMobileNumber(entry.text);
    // An empty number means it could not be read; the reader's own problem text is the reason.
    if (number.number.empty()) {
      list.leftOut.push_back({entry.line, entry.text, number.problem});
      continue;
    }
    // emplace keeps the first line for a repeated number, and `seen` points at that earlier entry.
    const auto [seen, isNew] = firstLine.emplace(number.number, entry.line);
    if (!isNew) {
      list.leftOut.push_back(
          {entry.line, entry.text,
           "「" + entry.text + "」與第 " + std::to_string(seen->second) + " 行的 " + number.number + " 重複。"});
      continue;
    }
    list.numbers.push_back(number.number);
  }
  return list;
}

// The lines of text, each up to its first tab.
std::vector<Entry> textLines(std::string_view text) {
  // For example, "0912\tAmy\n\n0933" gives (1,"0912"), (2,"") and (3,"0933"). A trailing newline
  // adds no empty entry, and empty text still gives one empty entry, through the line == 0 test.
  std::vector<Entry> entries;
  int line = 0;
  while (!text.empty() || line == 0) {
    const size_t end = text.find('\n');
    std::string_view row = text.substr(0, end);
    entries.push_back({++line, std::string(row.substr(0, row.find('\t')))});
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return entries;
}

// The first field of each record of CSV text: a quoted field may hold
// commas, line breaks and doubled quotes.
std::vector<Entry> csvFirstColumn(std::string_view text) {
  // `line` counts physical lines and `start` keeps the line where the current record began, so a
  // record whose quoted field spans lines is cited by its first line. Fields after the first are
  // scanned only to track quotes and commas.
  std::vector<Entry> entries;
  std::string field;
  int line = 1, start = 1;
  bool inQuotes = false, firstField = true, fieldStart = true;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inQuotes) {
      // A doubled quote skips its second half and falls through, so a single quote is added to the
      // field.
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        ++i;
      } else if (c == '"') {
        inQuotes = false;
        continue;
      } else if (c == '\n') {
        ++line;
      }
      if (firstField) field += c;
      continue;
    }
    // A quote opens quoting only at the start of a field; anywhere else it is kept as a literal
    // character.
    if (c == '"' && fieldStart) {
      inQuotes = true;
      fieldStart = false;
    } else if (c == ',') {
      firstField = false;
      fieldStart = true;
    } else if (c == '\n') {
      // Records whose first field is empty are still pushed; readEntries drops them as blank.
      entries.push_back({start, field});
      field.clear();
      firstField = fieldStart = true;
      start = ++line;
    } else if (c != '\r') {
      fieldStart = false;
      if (firstField) field += c;
    }
  }
  // A last record without a final newline is kept if it has text or a comma, so "a,b" gives "a"
  // and a trailing newline adds nothing.
  if (!field.empty() || !firstField) entries.push_back({start, field});
  return entries;
}

std::string fileBytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  // errno is read right after the failed open, so the message carries the system's reason.
  if (!file)
    throw RecipientFileError("無法開啟檔案「" + path + "」：" + std::strerror(errno) +
                             "。\n請確認檔案存在，而且可以讀取。");
  std::ostringstream bytes;
  bytes << file.rdbuf();
  if (file.bad()) throw RecipientFileError("無法讀取檔案「" + path + "」。\n請確認檔案可以讀取。");
  return bytes.str();
}

// Text has no control characters but line breaks, tabs and form feeds.
bool isText(std::string_view bytes) {
  // Bytes from 0x80 up pass, so UTF-8 and other code pages both count as text.
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t' && b != '\n' && b != '\r' && b != '\f') || b == 0x7F) return false;
  }
  return true;
}

// ---- .xlsx: the first sheet of the workbook, through libgsf's zip reader.

struct GsfUnref {
  // Each libgsf object held in a GsfPointer is unreferenced when it goes out of scope, which
  // includes the throws in xlsxFirstColumn.
  void operator()(void* object) const { g_object_unref(object); }
};
using GsfPointer = std::unique_ptr<void, GsfUnref>;

std::string notAWorkbook(const std::string& path, const std::string& why) {
  return "「" + path + "」不是可以讀取的 Excel 活頁簿 (.xlsx)：" + why +
         "。\n請在 Excel 另存為 .xlsx 或 .csv，再選一次。";
}

// The member at `name`, a path inside the archive; none when it has none.
std::optional<std::string> member(GsfInfile* zip, const std::string& name) {
  // libgsf takes the path as a null-terminated array of names. `names` points into `parts`, which
  // must outlive the lookup.
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    const size_t end = name.find('/', start);
    parts.push_back(name.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  std::vector<const char*> names;
  for (const std::string& part : parts) names.push_back(part.c_str());
  names.push_back(nullptr);
  GsfPointer child(gsf_infile_child_by_aname(zip, names.data()));
  if (!child) return std::nullopt;
  GsfInput* input = GSF_INPUT(child.get());
  // The member is read whole; an empty member gives an empty string, while a failed read gives
  // none.
  std::string data(static_cast<size_t>(gsf_input_size(input)), '\0');
  if (!data.empty() && !gsf_input_read(input, data.size(), reinterpret_cast<guint8*>(data.data()))) return std::nullopt;
  return data;
}

// The column index (0 for A) of a cell reference such as "B12"; -1 for none.
int columnOf(const QString& reference) {
  // Bijective base 26: "B12" gives 2-1 = 1, "AA3" gives 26+1-1 = 26. Reading stops at the first
  // character that is not a capital letter, so lowercase gives -1.
  int column = 0;
  int letters = 0;
  for (const QChar c : reference) {
    if (c < QLatin1Char('A') || c > QLatin1Char('Z')) break;
    column = column * 26 + (c.unicode() - 'A' + 1);
    ++letters;
  }
  return letters ? column - 1 : -1;
}

// A number cell as the number was typed: a whole number without a fraction,
// and a mobile number whose leading 0 Excel dropped (9 digits beginning with
// 9) with the 0 again.
std::string numberCell(const QString& value) {
  bool ok = false;
  const double number = value.toDouble(&ok);
  // The 1e15 bound keeps the whole number exact through the long long cast. "1.5" and text that is
  // not a number come back as typed.
  if (!ok || number != std::floor(number) || std::fabs(number) >= 1e15) return value.toStdString();
  std::string digits = QString::number(static_cast<long long>(number)).toStdString();
  if (digits.size() == 9 && digits[0] == '9') digits.insert(0, "0");
  return digits;
}

std::vector<QString> sharedStrings(const std::string& xml) {
  // Entries follow the file's order, which is what an "s" cell's index counts. All the `t` runs of
  // one `si` are joined into one string.
  std::vector<QString> strings;
  QXmlStreamReader reader(QByteArray::fromStdString(xml));
  QString current;
  while (!reader.atEnd()) {
    reader.readNext();
    if (reader.isStartElement() && reader.name() == QLatin1String("si")) current.clear();
    if (reader.isStartElement() && reader.name() == QLatin1String("t")) current += reader.readElementText();
    if (reader.isEndElement() && reader.name() == QLatin1String("si")) strings.push_back(current);
  }
  return strings;
}

// The path of the first sheet: workbook.xml names it, its relations file
// says where it lies.
std::string firstSheet(GsfInfile* zip) {
  // Without the workbook or its relations, or when no relation matches, the usual path
  // xl/worksheets/sheet1.xml is tried.
  const auto workbook = member(zip, "xl/workbook.xml");
  const auto relations = member(zip, "xl/_rels/workbook.xml.rels");
  if (!workbook || !relations) return "xl/worksheets/sheet1.xml";
  QString id;
  QXmlStreamReader book(QByteArray::fromStdString(*workbook));
  // Only the first `sheet` element is used; its id is matched by local name, so r:id is found.
  while (!book.atEnd() && id.isEmpty()) {
    book.readNext();
    if (book.isStartElement() && book.name() == QLatin1String("sheet")) {
      for (const QXmlStreamAttribute& attribute : book.attributes())
        if (attribute.name() == QLatin1String("id")) id = attribute.value().toString();
    }
  }
  QXmlStreamReader links(QByteArray::fromStdString(*relations));
  while (!links.atEnd()) {
    links.readNext();
    if (links.isStartElement() && links.name() == QLatin1String("Relationship") &&
        links.attributes().value(QLatin1String("Id")) == id) {
      const QString target = links.attributes().value(QLatin1String("Target")).toString();
      // A relative target is under xl/, so "worksheets/sheet1.xml" becomes
      // "xl/worksheets/sheet1.xml"; a leading slash means a path from the archive root.
      return target.startsWith(QLatin1Char('/')) ? target.mid(1).toStdString() : "xl/" + target.toStdString();
    }
  }
  return "xl/worksheets/sheet1.xml";
}

std::vector<Entry> xlsxFirstColumn(const std::string& path) {
  static std::once_flag once;
  // libgsf is set up once per process, even if several threads read workbooks.
  std::call_once(once, [] { gsf_init(); });
  GError* error = nullptr;
  GsfPointer input(gsf_input_stdio_new(path.c_str(), &error));
  if (!input) {
    const std::string why = error ? error->message : "無法開啟";
    if (error) g_error_free(error);
    throw RecipientFileError(notAWorkbook(path, why));
  }
  GsfPointer zip(gsf_infile_zip_new(GSF_INPUT(input.get()), &error));
  if (!zip) {
    if (error) g_error_free(error);
    throw RecipientFileError(notAWorkbook(path, "不是 zip 壓縮檔"));
  }
  GsfInfile* archive = GSF_INFILE(zip.get());
  // A workbook with no shared-strings member gets an empty table, so its "s" cells read as empty
  // text.
  const std::vector<QString> strings = sharedStrings(member(archive, "xl/sharedStrings.xml").value_or(""));
  const auto sheet = member(archive, firstSheet(archive));
  if (!sheet) throw RecipientFileError(notAWorkbook(path, "找不到工作表"));

  std::vector<Entry> entries;
  QXmlStreamReader reader(QByteArray::fromStdString(*sheet));
  int row = 0;
  int cellIndex = 0;
  while (!reader.atEnd()) {
    reader.readNext();
    if (!reader.isStartElement()) continue;
    if (reader.name() == QLatin1String("row")) {
      const int number = reader.attributes().value(QLatin1String("r")).toInt();
      // A row without a usable r attribute follows the previous one.
      row = number > 0 ? number : row + 1;
      cellIndex = 0;
      continue;
    }
    if (reader.name() != QLatin1String("c")) continue;
    const QXmlStreamAttributes attributes = reader.attributes();
    // A cell without a reference is placed by its position in the row.
    const int column = attributes.hasAttribute(QLatin1String("r"))
                           ? columnOf(attributes.value(QLatin1String("r")).toString())
                           : cellIndex;
    ++cellIndex;
    // Only column A gives entries. Other cells are skipped with their children, and a row without
    // an A cell gives none.
    if (column != 0) {
      reader.skipCurrentElement();
      continue;
    }
    const QString type = attributes.value(QLatin1String("t")).toString();
    QString value;
    while (reader.readNextStartElement()) {
      if (reader.name() == QLatin1String("v")) {
        value = reader.readElementText();
      } else if (reader.name() == QLatin1String("is")) {
        while (reader.readNextStartElement())
          if (reader.name() == QLatin1String("t"))
            value += reader.readElementText();
          else
            reader.skipCurrentElement();
      } else {
        reader.skipCurrentElement();
      }
    }
    std::string text;
    if (type == QLatin1String("s")) {
      const size_t index = value.toULongLong();
      // An index outside the table gives empty text, which readEntries skips as blank.
      text = index < strings.size() ? strings[index].toStdString() : std::string();
    } else if (type.isEmpty() || type == QLatin1String("n")) {
      text = numberCell(value);
    } else {
      // Other types, such as inline strings, formula strings and booleans, are taken as written.
      text = value.toStdString();
    }
    entries.push_back({row, text});
  }
  // A malformed sheet throws even after some rows were read; those entries are discarded.
  if (reader.hasError())
    throw RecipientFileError(notAWorkbook(path, "工作表無法解讀 (" + reader.errorString().toStdString() + ")"));
  return entries;
}

}  // namespace

// Pasted text is split into lines as it stands, with no code-page conversion and no
// byte-order-mark removal.
RecipientList readRecipients(std::string_view text) { return readEntries(textLines(text)); }

RecipientList readRecipientFile(const std::string& path) {
  std::string bytes = fileBytes(path);
  // The zip signature is tested before the file name, so any zip comes here; xlsxFirstColumn opens
  // the path again.
  if (bytes.rfind("PK\x03\x04", 0) == 0) return readEntries(xlsxFirstColumn(path));
  if (!isText(bytes)) {
    throw RecipientFileError("「" + path +
                             "」不是文字檔、.csv 或 .xlsx 檔，無法讀出手機號碼。\n"
                             "請選擇每行一個手機號碼的文字檔，或第一欄是手機號碼的 .csv 或 .xlsx 檔。");
  }
  std::string text = codePage::isUtf8(bytes) ? std::move(bytes) : codePage::toUtf8(bytes);
  // The byte order mark is removed after conversion, so it cannot spoil the first entry or the
  // heading test.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);  // a byte order mark
  // The extension is compared without regard to case; every other text file is read line by line.
  const bool csv = QString::fromStdString(path).endsWith(QStringLiteral(".csv"), Qt::CaseInsensitive);
  return readEntries(csv ? csvFirstColumn(text) : textLines(text));
}
