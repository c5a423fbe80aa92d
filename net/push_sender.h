// What "Send Message" needs of a delivery service, whichever it is: the
// document of one message and its delivery. Two services serve it: the legacy
// GCM send endpoint (gcm_sender.h) and FCM's HTTP v1 API (fcm_sender.h). Both
// carry the same message: the one-element "sms" array built here, and "message".
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>

#include "net/failure.h"
#include "net/json_writer.h"

// The box texts of one message, in the system code page.
struct GcmMessage {
  std::string gcmToken;
  std::string msg;
  std::string id;
  std::string title;
  std::string content;
  std::string imgurl;
};

// The local date "YYYY/MM/DD" and time "HH:MM" of one clock reading. A
// negative reading (clock unavailable), or one that local time cannot express
// with a four-digit year, gives "1970/01/01" and "00:00".
struct SendStamp {
  std::string date;
  std::string time;
};
SendStamp sendStamp(std::time_t now);

// Seconds since 1970; negative when the clock cannot be read.
using GcmClock = std::function<std::time_t()>;

// What the window shows in Memo2 after a post: the service's reply, or
// "Fail to post." when every attempt failed; and, when the message was not
// delivered, what the operator is told of the last attempt's failure.
struct GcmPostResult {
  bool delivered;
  std::string text;
  std::optional<Failure> failure;
};

// The result of a post that ended undelivered after `attempts` attempts, the
// last of which failed as told; the detail says how many there were.
GcmPostResult undelivered(std::string text, Failure failure, int attempts);

// [{"id","title","content","imgurl","date","time","message_id"}]: the box
// texts as UTF-8, date and time from stamp, messageId in decimal; every
// value a string.
JsonValue smsArray(const GcmMessage& message, std::uint32_t messageId, const SendStamp& stamp);

class PushSender {
 public:
  static constexpr int maxAttempts = 5;

  virtual ~PushSender() = default;

  // The serialised document of the message whose record got messageId; the
  // clock is read once.
  virtual std::string buildDocument(const GcmMessage& message, std::uint32_t messageId) const = 0;
  // Delivers body, up to maxAttempts times in a row.
  virtual GcmPostResult post(const std::string& body) = 0;
};
