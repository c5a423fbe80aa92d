/*
 * Checks that readMobileNumber turns the forms a user may type into the ten digits starting with
 * 09. Those forms include spaces, separators, full-width characters and the 886 country code.
 * Anything else leaves number empty and sets problem to a message that quotes the input and shows
 * the example 0912345678.
 */
#include "net/mobile_number.h"

#include <gtest/gtest.h>

#include <string>

TEST(MobileNumberTest, TypedFormsOfAMobileNumberReadAsItsTenDigits) {
  const std::pair<std::string, std::string> cases[] = {
      {"0912345678", "0912345678"},
      {"  0912345678\t", "0912345678"},
      {"0912-345-678", "0912345678"},
      {"0912 345 678", "0912345678"},
      {"(0912) 345.678", "0912345678"},
      {"０９１２－３４５－６７８", "0912345678"},  // full-width, as a Chinese input method types them
      {"\xE3\x80\x80" "0912345678", "0912345678"},  // an ideographic space first
      {"+886 912 345 678", "0912345678"},
      {"+886-(0)912-345-678", "0912345678"},
      {"＋８８６９１２３４５６７８", "0912345678"},
      {"886912345678", "0912345678"},
  };
  for (const auto& [typed, number] : cases) {
    const MobileNumber read = readMobileNumber(typed);
    EXPECT_EQ(read.number, number) << typed;
    EXPECT_EQ(read.problem, "") << typed;
  }
}

TEST(MobileNumberTest, AnythingElseIsRefusedSayingWhatAMobileNumberIs) {
  // Refused are wrong lengths, other prefixes, letters, a plus sign inside the number and other
  // country codes. So are 886 followed by a 0 outside parentheses, a trailing invalid byte,
  // underscores and trailing text.
  for (const std::string typed :
       {"0912", "091234567", "09123456789", "1912345678", "0812345678", "02 2345 6789", "09123a5678",
        "0912345678x", "0912+345678", "+1 912 345 678", "+886 2 2345 6789", "8860912345678", "09１２345678\xFF",
        "0912_345_678", "0912345678;drop"}) {
    const MobileNumber read = readMobileNumber(typed);
    EXPECT_EQ(read.number, "") << typed;
    // rfind at position 0 is a prefix test.
    EXPECT_EQ(read.problem.rfind("「" + typed + "」不是手機號碼。\n", 0), 0u) << read.problem;
    EXPECT_NE(read.problem.find("09 開頭的 10 位數字，例如 0912345678"), std::string::npos) << read.problem;
  }
  // Blank input gets a prompt to enter a number instead of the refusal.
  for (const std::string typed : {"", "  \t "}) {
    const MobileNumber read = readMobileNumber(typed);
    EXPECT_EQ(read.number, "");
    EXPECT_EQ(read.problem, "請先輸入手機號碼，再按 \"Get Token\"。");
  }
}
