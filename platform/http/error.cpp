/*
 * Builds error answers and renders the JSON body the client receives. Which text may leave the
 * server is settled in the factory functions, because error_body reads external_message and never
 * internal_message.
 */
#include "platform/http/error.hpp"

#include <nlohmann/json.hpp>

namespace platform::http {

HttpError HttpError::bad_request(std::string text) {
  // Both fields need their own string, so the text is copied and not moved.
  return HttpError{400, std::nullopt, text, text};
}

HttpError HttpError::conflict(std::string text) { return HttpError{409, std::nullopt, text, text}; }

HttpError HttpError::not_found(std::string text) {
  return HttpError{404, std::nullopt, "Not Found", std::move(text)};
}

HttpError HttpError::internal_error(std::string text) {
  return HttpError{500, std::string("Internal"), "Internal Server Error", std::move(text)};
}

HttpError HttpError::with_status(unsigned status, std::string text) {
  return HttpError{status, std::nullopt, text, text};
}

std::string error_body(const HttpError& error, std::string_view request_id) {
  nlohmann::ordered_json body;
  body["request_id"] = request_id;
  // Without a code the key is absent, not null.
  if (error.error_code) body["error_code"] = *error.error_code;
  body["message"] = error.external_message;
  // Messages may carry paths that are not UTF-8; replace rather than throw.
  return body.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace platform::http
