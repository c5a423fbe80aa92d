/*
 * Builds what every delivery service shares: the local date and time of a send, the one-element
 * sms array with its box texts converted from the system code page to UTF-8, and the result of a
 * post that ended undelivered, whose failure detail is prefixed with the attempt count.
 */
#include "net/push_sender.h"

#include <cstdio>

#include "wrapper/code_page.h"

SendStamp sendStamp(std::time_t now) {
  std::tm local{};
  if (now < 0 || !localtime_r(&now, &local) || local.tm_year + 1900 < 0 || local.tm_year + 1900 > 9999)
    return {"1970/01/01", "00:00"};
  char date[32];  // room for any int the format could meet
  char time[32];
  std::snprintf(date, sizeof date, "%04d/%02d/%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  std::snprintf(time, sizeof time, "%02d:%02d", local.tm_hour, local.tm_min);
  return {date, time};
}

JsonValue smsArray(const GcmMessage& message, std::uint32_t messageId, const SendStamp& stamp) {
  JsonValue array = JsonValue::array();
  JsonValue& sms = array.append(JsonValue::object());
  sms.put("id", JsonValue(codePage::toUtf8(message.id)));
  sms.put("title", JsonValue(codePage::toUtf8(message.title)));
  sms.put("content", JsonValue(codePage::toUtf8(message.content)));
  sms.put("imgurl", JsonValue(codePage::toUtf8(message.imgurl)));
  sms.put("date", JsonValue(stamp.date));
  sms.put("time", JsonValue(stamp.time));
  sms.put("message_id", JsonValue(std::to_string(messageId)));
  return array;
}

GcmPostResult undelivered(std::string text, Failure failure, int attempts) {
  // Example: three attempts with the detail "timeout" give "3 attempts; the last: timeout", while
  // a single attempt is written "1 attempt".
  failure.detail =
      std::to_string(attempts) + (attempts == 1 ? " attempt" : " attempts") + "; the last: " + failure.detail;
  return {false, std::move(text), std::move(failure)};
}
