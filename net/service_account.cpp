/*
 * Checks a service-account key file and signs a JWT assertion with its key. parseServiceAccount
 * parses the text without exceptions, requires the type and four non-empty string members, and
 * loads the PEM key only to check that it is RSA. signedAssertion loads the key again, serialises
 * header and claims with JsonValue, base64url-encodes them, and signs the joined text with SHA-256
 * through OpenSSL's EVP interface.
 */
#include "net/service_account.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

#include <nlohmann/json.hpp>

#include "net/json_writer.h"

namespace {

using Key = std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)>;

// Null when pem holds no RSA private key.
Key rsaKey(const std::string& pem) {
  Key none(nullptr, EVP_PKEY_free);
  std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return none;
  Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  // Any key type other than RSA is refused, since the assertion is signed with RS256.
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return none;
  return key;
}

std::string requiredText(const nlohmann::json& key, const char* member) {
  auto value = key.find(member);
  // A missing member, a non-string and an empty string all get the same message naming the member.
  if (value == key.end() || !value->is_string() || value->get<std::string>().empty())
    throw ServiceAccountError(std::string("這個檔案不是服務帳戶金鑰：缺少 \"") + member + "\"。");
  return value->get<std::string>();
}

}  // namespace

ServiceAccount parseServiceAccount(std::string_view keyFileText) {
  // With exceptions off, malformed text yields a discarded value rather than a throw.
  nlohmann::json key = nlohmann::json::parse(keyFileText, nullptr, false);
  if (key.is_discarded() || !key.is_object()) throw ServiceAccountError("這個檔案不是服務帳戶金鑰：不是 JSON 物件。");
  if (requiredText(key, "type") != "service_account")
    throw ServiceAccountError("這個檔案不是服務帳戶金鑰：\"type\" 不是 \"service_account\"。");
  ServiceAccount account{requiredText(key, "project_id"), requiredText(key, "client_email"),
                         requiredText(key, "token_uri"), requiredText(key, "private_key")};
  if (account.tokenUri.rfind("https://", 0) != 0 && account.tokenUri.rfind("http://", 0) != 0)
    throw ServiceAccountError("這個檔案不是服務帳戶金鑰：\"token_uri\" 不是網址。");
  if (!rsaKey(account.privateKey))
    throw ServiceAccountError("這個檔案不是服務帳戶金鑰：\"private_key\" 不是 RSA 私密金鑰。");
  return account;
}

std::string base64Url(std::string_view bytes) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // This reserves the padded length, which is never less than the unpadded output: 5 bytes reserve
  // 8 characters and produce 7.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&bytes](size_t at) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[at])); };
  // Each full 3-byte group gives four 6-bit indices, high bits first: "Man" (0x4D 0x61 0x6E) forms
  // 0x4D616E, whose indices 19, 22, 5 and 46 give "TWFu".
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned group = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    for (int shift = 18; shift >= 0; shift -= 6) out += alphabet[(group >> shift) & 63];
  }
  // One leftover byte gives two characters ("M" gives "TQ") and two leftover bytes give three; no
  // '=' is added.
  if (i + 1 == bytes.size()) {
    unsigned group = byte(i) << 16;
    out += alphabet[(group >> 18) & 63];
    out += alphabet[(group >> 12) & 63];
  } else if (i + 2 == bytes.size()) {
    unsigned group = byte(i) << 16 | byte(i + 1) << 8;
    out += alphabet[(group >> 18) & 63];
    out += alphabet[(group >> 12) & 63];
    out += alphabet[(group >> 6) & 63];
  }
  return out;
}

std::string signedAssertion(const ServiceAccount& account, std::time_t now) {
  JsonValue header = JsonValue::object();
  header.put("alg", JsonValue("RS256"));
  header.put("typ", JsonValue("JWT"));
  JsonValue claims = JsonValue::object();
  claims.put("iss", JsonValue(account.clientEmail));
  claims.put("scope", JsonValue(messagingScope));
  claims.put("aud", JsonValue(account.tokenUri));
  claims.put("iat", JsonValue::number(now));
  // The assertion is valid for one hour from now.
  claims.put("exp", JsonValue::number(now + 3600));
  std::string signingInput = base64Url(serialize(header)) + "." + base64Url(serialize(claims));

  // The key is parsed again from its PEM text, so a ServiceAccount built without
  // parseServiceAccount is checked here too.
  Key key = rsaKey(account.privateKey);
  if (!key) throw ServiceAccountError("服務帳戶金鑰的 \"private_key\" 不是 RSA 私密金鑰。");
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // This first call, with no output buffer, only sets length to the largest signature size.
  size_t length = 0;
  if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(context.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(signingInput.data()),
                     signingInput.size()) != 1)
    throw ServiceAccountError("無法以服務帳戶金鑰簽署。");
  std::string signature(length, '\0');
  if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(signingInput.data()), signingInput.size()) != 1)
    throw ServiceAccountError("無法以服務帳戶金鑰簽署。");
  // The second call sets length to the bytes actually written, which can be fewer than the size
  // reserved.
  signature.resize(length);
  return signingInput + "." + base64Url(signature);
}
