// The list of recipients that the operator gives a bulk job: mobile numbers
// pasted, one a line, or read from a file: the first column of a .csv file or
// of the first sheet of an .xlsx workbook, or the lines of a text file. In a
// line of text the number is what stands before the first tab, so that rows
// pasted from a spreadsheet give their first column. Each number is read as
// "Get Token" reads one (net/mobile_number.h); blank lines are passed over,
// and a first entry without any digit is taken as the column's heading.
// Numbers that are malformed, and numbers that repeat one before them once
// both are read as ten digits, are left out, each with the reason.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct LeftOutNumber {
  int line;             // from 1: the line of the text or the file, the row of the sheet
  std::string text;     // UTF-8, as given
  std::string problem;  // UTF-8
};

struct RecipientList {
  std::vector<std::string> numbers;  // the ten digits of each, in order, each once
  std::vector<LeftOutNumber> leftOut;
};

// A file that is not a text, .csv or .xlsx file the list can be read from;
// its message (UTF-8) says why and what to do.
class RecipientFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Pasted text (UTF-8).
RecipientList readRecipients(std::string_view text);

// A file, by its contents: an .xlsx workbook (a zip archive) by its first
// sheet; other files must be text, UTF-8 or the code page, and those named
// .csv give their first column. Throws RecipientFileError.
RecipientList readRecipientFile(const std::string& path);
