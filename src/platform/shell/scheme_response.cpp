/*
 * Builds WebKit responses for custom URI schemes. finish_with_bytes wraps a string in a memory
 * stream and passes it to finish_with_stream, which sets the status, type and headers and finishes
 * the request.
 */
#include "platform/shell/scheme_response.h"

#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

namespace vellano::platform::shell {

// Returns a string literal, not to be freed; a status without a case gets the phrase of 500.
const char* status_text(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    default: return "Internal Server Error";
  }
}

void finish_with_stream(WebKitURISchemeRequest* request, int status, const std::string& content_type,
                        GInputStream* stream, std::int64_t length, const HeaderList& headers) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  // The response holds its own reference, so the caller's can be dropped.
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), status_text(status));
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(h, "Content-Type", content_type.c_str());
  soup_message_headers_replace(h, "X-Content-Type-Options", "nosniff");
  // Applied last and by replacing, so a caller's header of the same name wins over the two above.
  for (const auto& [name, value] : headers) soup_message_headers_replace(h, name.c_str(), value.c_str());
  // The response takes over the headers.
  webkit_uri_scheme_response_set_http_headers(response, h);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void finish_with_bytes(WebKitURISchemeRequest* request, int status, const std::string& content_type,
                       std::string body, const HeaderList& headers) {
  const auto length = static_cast<std::int64_t>(body.size());
  // The bytes are not copied again: the string moves to the heap first and its data pointer is
  // taken there, valid until GBytes runs the free function.
  auto* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  finish_with_stream(request, status, content_type, stream, length, headers);
}

}  // namespace vellano::platform::shell
