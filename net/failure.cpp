/*
 * Turns a NetError from a request into a Failure: a Traditional Chinese text for the operator plus
 * a technical detail. describeFailure first looks for an HttpStatusError. It trims that error's
 * body into the detail, reads the service's reason with serviceError, and hands both to refusal.
 * refusal sorts credential refusals, overload (429, 5xx) and other refusals, in that order. Any
 * other error is sorted by its cause. The helpers supply the service's display name and the advice
 * that follows it.
 */
#include "net/failure.h"

#include <nlohmann/json.hpp>

namespace {

// More of a reply than the details need: an error page is told by its start.
constexpr size_t replyShown = 2000;

// The service's name as the operator sees it, placed at the start of most texts. The empty return
// after the switch covers a value outside the enumeration.
const char* nameOf(Service service) {
  switch (service) {
    case Service::Vendor:
      return "廠商服務";
    case Service::Photo:
      return "相片服務";
    case Service::SignIn:
      return "Google 登入服務";
    case Service::Fcm:
      return "Firebase 雲端訊息 (FCM)";
    case Service::Gcm:
      return "GCM 服務";
  }
  return "";
}

// What the operator can do when the service cannot be reached.
const char* reachHint(Service service) {
  switch (service) {
    case Service::Vendor:
      return "請按 F9 (系統設定) 檢查廠商服務的位址，並檢查網路連線。";
    case Service::Photo:
      return "請確認這台電腦上的相片服務已經啟動。";
    // Sign-in, FCM and GCM share the advice about the network and a firewall.
    default:
      return "請檢查網路連線；公司的防火牆也可能擋住了這個服務。";
  }
}

// The second half of a WrongCredentials text: what was refused and where to fix it. Vendor and
// Photo share the vendor-password advice.
const char* credentialsText(Service service) {
  switch (service) {
    case Service::Vendor:
    case Service::Photo:
      return "不接受程式的帳號密碼。\n請按 F9 (系統設定) 檢查廠商服務的密碼。";
    case Service::SignIn:
      return "不接受服務帳戶金鑰，登入失敗，訊息沒有送出。\n"
             "請按 F9 (系統設定) 檢查金鑰檔；金鑰可能已被停用或刪除，請在 Firebase 主控台產生新的金鑰。";
    case Service::Fcm:
      return "不接受服務帳戶的權限，訊息沒有送出。\n"
             "請按 F9 (系統設定) 檢查金鑰檔是否屬於手機應用程式的 Firebase 專案。";
    case Service::Gcm:
      return "不接受伺服器金鑰，訊息沒有送出。\n"
             "請按 F9 (系統設定) 檢查 GCM 伺服器金鑰，或選擇服務帳戶金鑰改經 FCM HTTP v1 送出。";
  }
  return "";
}

// Any service's 401 or 403 counts as a refused credential. The token endpoint also refuses a bad
// key with 400, told apart by its reason. So a 400 "invalid_grant" from sign-in counts here, while
// a 400 from FCM does not.
bool isCredentialRefusal(Service service, long status, const std::string& reason) {
  if (status == 401 || status == 403) return true;
  return service == Service::SignIn && status == 400 &&
         (reason == "invalid_grant" || reason == "invalid_client" || reason == "unauthorized_client");
}

// A string member of object, or empty when it is missing or not a string, so an unexpected reply
// shape never throws.
std::string textMember(const nlohmann::json& object, const char* key) {
  auto member = object.find(key);
  return member != object.end() && member->is_string() ? member->get<std::string>() : std::string();
}

// " UNREGISTERED": the reason the service gave, after its status.
std::string reasonSuffix(const ServiceError& error) { return error.status.empty() ? "" : " " + error.status; }

// Checks in order: credentials first, then 429 or 5xx, then the rest, so a 401 never reads as
// Unavailable. Example: an FCM 404 whose body carries errorCode "UNREGISTERED" gives the status
// text "HTTP 404 UNREGISTERED" and the stale-token advice.
Failure refusal(Service service, const HttpStatusError& error, const ServiceError& reason, std::string detail) {
  const std::string name = nameOf(service);
  const std::string status = "HTTP " + std::to_string(error.status()) + reasonSuffix(reason);
  if (isCredentialRefusal(service, error.status(), reason.status))
    return {FailureKind::WrongCredentials, name + " (" + status + ") " + credentialsText(service), std::move(detail)};
  if (error.status() == 429 || error.status() >= 500) {
    std::string text = name + "暫時無法處理 (" + status + ")。\n";
    if (!error.retryAfter().empty()) text += "服務要求稍候 (Retry-After: " + error.retryAfter() + ")，";
    text += "請稍後再試。";
    return {FailureKind::Unavailable, text, std::move(detail)};
  }
  std::string text;
  // A 404 from FCM is enough for the stale-token text, even when the body gives no reason.
  if (service == Service::Fcm && (reason.status == "UNREGISTERED" || error.status() == 404)) {
    text = "FCM 拒絕了這則訊息 (" + status +
           ")：這個 gcm_token 已經失效，手機可能移除或重新安裝了應用程式。\n"
           "請在手機的應用程式重新登記手機號碼，再按 \"Get Token\" 取得新的 token。";
  } else if (service == Service::Fcm || service == Service::Gcm) {
    text = name + "拒絕了這則訊息 (" + status + ")" + (reason.message.empty() ? "" : "：" + reason.message) +
           "。\n請檢查 gcm_token 是否完整，再送一次。";
  } else {
    text = name + "拒絕了這個要求 (" + status + ")。\n" + reachHint(service);
  }
  return {FailureKind::Refused, text, std::move(detail)};
}

}  // namespace

Failure describeFailure(Service service, const NetError& error) {
  const std::string name = nameOf(service);
  std::string detail = error.what();
  // A status error carries the reply. At most replyShown characters of it join the detail, while
  // the whole body is parsed for the reason.
  if (const auto* status = dynamic_cast<const HttpStatusError*>(&error)) {
    if (!status->body().empty()) detail += "\n" + status->body().substr(0, replyShown);
    return refusal(service, *status, serviceError(status->body()), std::move(detail));
  }
  // Without a status, the cause chooses the kind. Connect, Transport and Status all fall through
  // to CannotConnect below.
  switch (error.cause()) {
    case NetError::Cause::Timeout:
      return {FailureKind::TimedOut, name + "在時限內沒有回應。\n請檢查網路連線，稍後再試。", std::move(detail)};
    case NetError::Cause::Certificate:
      return {FailureKind::CertificateRefused,
              name + "的安全憑證不被信任，連線已中止，沒有送出任何資料。\n"
                     "請檢查位址是否正確，以及這台電腦的日期和時間。",
              std::move(detail)};
    case NetError::Cause::Reply:
      return {FailureKind::BadReply, name + "的回覆無法解讀。\n" + reachHint(service), std::move(detail)};
    case NetError::Cause::File:
      return {FailureKind::FileUnreadable, "無法讀取要上傳的檔案。\n請確認檔案存在，而且可以讀取。", std::move(detail)};
    case NetError::Cause::Connect:
    case NetError::Cause::Transport:
    case NetError::Cause::Status:  // only an HttpStatusError has it
      break;
  }
  return {FailureKind::CannotConnect, "無法連線到" + name + "。\n" + reachHint(service), std::move(detail)};
}

// The empty return covers a value outside the enumeration.
const char* failureKindName(FailureKind kind) {
  switch (kind) {
    case FailureKind::WrongCredentials:
      return "wrong credentials";
    case FailureKind::CannotConnect:
      return "cannot connect";
    case FailureKind::TimedOut:
      return "timed out";
    case FailureKind::CertificateRefused:
      return "certificate refused";
    case FailureKind::Refused:
      return "refused";
    case FailureKind::Unavailable:
      return "unavailable";
    case FailureKind::BadReply:
      return "bad reply";
    case FailureKind::FileUnreadable:
      return "file unreadable";
  }
  return "";
}

// Parsing with exceptions turned off makes a body that is not JSON, such as an HTML error page, a
// discarded value, which gives an empty ServiceError.
ServiceError serviceError(std::string_view body) {
  const nlohmann::json reply = nlohmann::json::parse(body, nullptr, false);
  if (reply.is_discarded() || !reply.is_object() || !reply.contains("error")) return {};
  const nlohmann::json& error = reply["error"];
  // The token endpoint's form: "error" is a string and its description a sibling member of the
  // reply.
  if (error.is_string()) return {error.get<std::string>(), textMember(reply, "error_description")};
  if (!error.is_object()) return {};
  ServiceError found{textMember(error, "status"), textMember(error, "message")};
  auto details = error.find("details");
  if (details == error.end() || !details->is_array()) return found;
  // The first details entry with a non-empty errorCode replaces the status. Entries that are not
  // objects are skipped.
  for (const nlohmann::json& detail : *details) {
    if (std::string code = detail.is_object() ? textMember(detail, "errorCode") : ""; !code.empty()) {
      found.status = code;
      break;
    }
  }
  return found;
}
