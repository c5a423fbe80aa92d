// A Google service-account key, as the Firebase console downloads it (a JSON
// file with "type": "service_account"), and the signed assertion that trades
// it for an access token: a JWT signed with RS256 by the account's private key.
#pragma once

#include <ctime>
#include <stdexcept>
#include <string>
#include <string_view>

// A key file that is not a usable service-account key. Its message, in the
// program's language, says what is wrong with it.
class ServiceAccountError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ServiceAccount {
  std::string projectId;
  std::string clientEmail;
  std::string tokenUri;
  std::string privateKey;  // PEM, an RSA key
};

// Reads a key file's text. Throws ServiceAccountError unless it is a JSON
// object with "type" "service_account", non-empty string members
// "project_id", "client_email" and "token_uri" (an http or https address), and
// a "private_key" that holds an RSA private key in PEM.
ServiceAccount parseServiceAccount(std::string_view keyFileText);

// The scope of the messaging API.
inline constexpr const char* messagingScope = "https://www.googleapis.com/auth/firebase.messaging";

// header.claims.signature, each part base64url without padding: header
// {"alg":"RS256","typ":"JWT"}, claims {"iss": client e-mail, "scope":
// messagingScope, "aud": token_uri, "iat": now, "exp": now + 3600}, and the
// RS256 signature of "header.claims".
std::string signedAssertion(const ServiceAccount& account, std::time_t now);

// Base64url (RFC 4648, section 5) without padding.
std::string base64Url(std::string_view bytes);
