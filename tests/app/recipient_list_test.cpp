// The recipients' list as the operator gives it: pasted, or a text, .csv or
// .xlsx file.
#include "app/recipient_list.h"

#include <gtest/gtest.h>
#include <xlsxwriter.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "wrapper/code_page.h"

namespace {

void write(const std::string& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary);
  file << bytes;
}

std::vector<int> leftOutLines(const RecipientList& list) {
  std::vector<int> lines;
  for (const LeftOutNumber& number : list.leftOut) lines.push_back(number.line);
  return lines;
}

}  // namespace

// Every form "Get Token" takes is read as its ten digits; a heading, blank
// lines and what follows a tab are passed over; malformed numbers and numbers
// that repeat one before them (as ten digits) are left out, each with why.
TEST(RecipientListTest, PastedLinesAreReadAsGetTokenReadsANumber) {
  const RecipientList list = readRecipients(
      "手機號碼\n"
      "0912345678\n"
      "0912-345-679\tJohn\n"
      "\n"
      "+886 912 345 680\r\n"
      "０９１２３４５６８１\n"
      "0912 345 678\n"
      "12345\n"
      "091234567x\n");
  EXPECT_EQ(list.numbers, (std::vector<std::string>{"0912345678", "0912345679", "0912345680", "0912345681"}));
  EXPECT_EQ(leftOutLines(list), (std::vector<int>{7, 8, 9}));
  EXPECT_NE(list.leftOut[0].problem.find("與第 2 行的 0912345678 重複"), std::string::npos) << list.leftOut[0].problem;
  EXPECT_EQ(list.leftOut[1].text, "12345");
  EXPECT_NE(list.leftOut[1].problem.find("不是手機號碼"), std::string::npos) << list.leftOut[1].problem;
  EXPECT_TRUE(readRecipients("").numbers.empty());
  EXPECT_TRUE(readRecipients("\n \n").leftOut.empty());
}

// A .csv file gives its first column, quoted fields and all; a text file in
// the code page reads as well as one in UTF-8; an .xlsx workbook gives the
// first column of its first sheet, a number cell whose leading 0 Excel
// dropped with the 0 again.
TEST(RecipientListTest, FilesGiveTheirFirstColumn) {
  TempDir dir;
  write(dir.file("list.csv"),
        "\xEF\xBB\xBF\"mobile\",name\r\n"
        "\"0912,345,678\",\"Chen, \"\"Al\"\"\"\r\n"
        "0912345679,\"two\nlines\"\r\n"
        "\"0912 345 680\"\r\n"
        "bad,x\r\n");
  RecipientList csv = readRecipientFile(dir.file("list.csv"));
  EXPECT_EQ(csv.numbers, (std::vector<std::string>{"0912345679", "0912345680"}));
  EXPECT_EQ(leftOutLines(csv), (std::vector<int>{2, 6}));  // a comma is no separator of a number

  codePage::setCharset("BIG5");
  write(dir.file("list.txt"), "\xA4\xE2\xBE\xF7\n0912345678\n0912345678\n");  // 手機 in Big5
  const RecipientList text = readRecipientFile(dir.file("list.txt"));
  codePage::setCharset("");
  EXPECT_EQ(text.numbers, std::vector<std::string>{"0912345678"});
  EXPECT_EQ(leftOutLines(text), std::vector<int>{3});

  lxw_workbook* book = workbook_new(dir.file("list.xlsx").c_str());
  lxw_worksheet* sheet = workbook_add_worksheet(book, "號碼");
  worksheet_write_string(sheet, 0, 0, "手機", nullptr);
  worksheet_write_string(sheet, 0, 1, "姓名", nullptr);
  worksheet_write_number(sheet, 1, 0, 912345678, nullptr);  // typed 0912345678, shown without its 0
  worksheet_write_string(sheet, 1, 1, "0999999999", nullptr);
  worksheet_write_string(sheet, 3, 0, "0912-345-679", nullptr);
  worksheet_write_number(sheet, 4, 0, 12.5, nullptr);
  worksheet_write_string(sheet, 5, 0, "+886912345678", nullptr);
  ASSERT_EQ(workbook_close(book), LXW_NO_ERROR);
  const RecipientList xlsx = readRecipientFile(dir.file("list.xlsx"));
  EXPECT_EQ(xlsx.numbers, (std::vector<std::string>{"0912345678", "0912345679"}));
  EXPECT_EQ(leftOutLines(xlsx), (std::vector<int>{5, 6}));
  EXPECT_EQ(xlsx.leftOut[0].text, "12.5");
}

// What is no list is refused with a message that says what to choose.
TEST(RecipientListTest, FilesThatAreNoListAreRefused) {
  TempDir dir;
  write(dir.file("book.xls"), std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1\0\0\0\0", 12));
  write(dir.file("broken.xlsx"), "PK\x03\x04 not really a zip archive");
  write(dir.file("photo.png"), std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16));
  const std::pair<std::string, const char*> cases[] = {
      {dir.file("book.xls"), "不是文字檔、.csv 或 .xlsx 檔"},
      {dir.file("photo.png"), "不是文字檔、.csv 或 .xlsx 檔"},
      {dir.file("broken.xlsx"), "不是可以讀取的 Excel 活頁簿"},
      {dir.file("missing.txt"), "無法開啟檔案"},
  };
  for (const auto& [path, says] : cases) {
    SCOPED_TRACE(path);
    try {
      readRecipientFile(path);
      ADD_FAILURE() << "read";
    } catch (const RecipientFileError& error) {
      EXPECT_NE(std::string(error.what()).find(says), std::string::npos) << error.what();
    }
  }
}
