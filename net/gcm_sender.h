// The legacy GCM document of one message and its delivery through the IdHTTP2
// client: HTTPS (TLS 1.2 or later, certificate verified), redirects followed,
// cookies kept, connect and read time-outs of 60 seconds by default.
//
// The main window keeps one sender (this one or an FcmSender) until its
// settings change; its "Send Message" runs, in this order:
//   reply = vendor.checkShop(id)            -> Memo2; stop unless isAccepted
//   store and commit the MsgRecord          -> its object id
//   json = sender.buildDocument(boxes, oid) -> Memo1
//   sender.post(json).text                  -> Memo2
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "net/endpoints.h"
#include "net/http_client.h"
#include "net/push_sender.h"

struct GcmConfig {
  std::string url = endpoints::gcmUrl;
  std::string serverKey = endpoints::gcmServerKey;
  std::string caFile;  // empty: the system's CA store
  long connectTimeoutMs = 60000;
  long readTimeoutMs = 60000;
};

// The settings of the IdHTTP2 client.
HttpSettings gcmHttpSettings(const GcmConfig& config);

class GcmSender : public PushSender {
 public:
  explicit GcmSender(GcmConfig config = {}, GcmClock clock = [] { return std::time(nullptr); });

  // The serialised document, members in this order:
  //   {"registration_ids":[token],
  //    "data":{"message":msg,
  //            "sms":[{"id","title","content","imgurl","date","time","message_id"}]}}
  // Every value is a string. The token travels unchanged, the other box texts
  // as UTF-8; date and time come from one reading of the clock; message_id is
  // messageId in decimal.
  std::string buildDocument(const GcmMessage& message, std::uint32_t messageId) const override;

  // Posts body to the endpoint, sending the "Authorization: key=..." and
  // "Content-Type: application/json" headers anew each time, up to
  // maxAttempts times in a row; any failure (NetError) counts one attempt.
  // A reply with a success status is delivered whatever it says; after
  // maxAttempts failures the last one is told.
  GcmPostResult post(const std::string& body) override;

 private:
  GcmConfig config_;
  GcmClock clock_;
  HttpClient http_;
};
