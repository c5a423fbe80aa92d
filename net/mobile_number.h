// A mobile number as the vendor service keeps it, the one the phone
// application registered: a Taiwanese mobile number, "09" and eight more
// digits ("0912345678"). An operator may type it with blanks, hyphens, dots
// or brackets between the digits, with full-width digits and signs as a
// Chinese input method gives them, or in the international form
// ("+886 912 345 678", "+886-(0)912-345-678", "886912345678"); every such
// text reads as the ten digits. Anything else is no mobile number, and no
// request is to be made for it.
#pragma once

#include <string>
#include <string_view>

struct MobileNumber {
  std::string number;   // the ten digits; empty when the text is no mobile number
  std::string problem;  // UTF-8: why it is none, and how one looks; empty when it is one
};

// Reads a typed text (UTF-8).
MobileNumber readMobileNumber(std::string_view typed);
