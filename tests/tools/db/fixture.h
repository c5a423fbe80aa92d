// The database that the torvik_db tests look into: the program's tables with
// Chinese texts, arrays, a reference and secrets, and Sample, a table with hashed
// and T-tree keys, a structure, arrays, a raw field and a relation. Texts are
// written in the code page (wrapper/code_page.h) of the writing process.
#pragma once

#include <string>

#include "app/tables/tables.h"
#include "engine/describe.h"

struct Point {
  int4 x;
  int4 y;

  TYPE_DESCRIPTOR((FIELD(x), FIELD(y)));
};

struct Sample {
  int4 key;
  char const* name;
  int8 big;
  real8 ratio;
  bool flag;
  Point pos;
  dbArray<char const*> tags;
  dbArray<int2> numbers;
  dbReference<Sample> parent;
  dbArray<dbReference<Sample>> children;
  char code[3];

  TYPE_DESCRIPTOR((KEY(key, HASHED), KEY(name, INDEXED), KEY(big, HASHED | INDEXED), FIELD(ratio), FIELD(flag),
                   FIELD(pos), FIELD(tags), FIELD(numbers), RELATION(parent, children), RELATION(children, parent),
                   RAWFIELD(code)));
};

namespace fixture {

// The UTF-8 texts written, converted to the code page by the writer.
inline const std::string kTitle = "測試訊息";
inline const std::string kContent = "第一行\n第二行, \"引號\"";
inline const std::string kRecordName = "王小明";
inline const std::string kCategory = "客戶";
// Secrets, as the settings record of an older build held them, and a private
// key where no secret is expected.
inline const std::string kPrivateKey =
    "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7\n-----END PRIVATE KEY-----\n";
inline const std::string kServiceAccountKey =
    "{\"type\": \"service_account\", \"private_key\": \"" + kPrivateKey + "\"}";
inline const std::string kVendorPassword = "pw-kept-secret";

}  // namespace fixture
