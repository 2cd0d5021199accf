// The app scheme: the embedded front end served under halvo://localhost/, and the stopped page.
#include <cstring>

#include "app_core.hpp"

namespace halvo::platform::shell::gtk {

// Answers each request on the app scheme, with the AppCore passed in `data`. Each path below
// finishes the request once, either with an error or with a response.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<AppCore*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!uri || !is_local_page(uri) || !app->context.assets) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not an address of the application");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  // The path as written in the address (still percent-encoded), without query or fragment.
  std::string_view rest(uri + std::strlen("halvo://localhost"));
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::string body_text, content_type;
  if (rest == STOPPED_PAGE_PATH) {
    // The stopped page is built from the app's current state, not read from the asset bundle.
    body_text = stopped_page_html(*app);
    content_type = "text/html; charset=utf-8";
  } else if (auto served = serve_asset(*app->context.assets, rest)) {
    body_text = std::move(served->body);
    content_type = std::move(served->content_type);
  } else {
    // serve_asset found nothing for an address on our own origin, so this is reported as a failure
    // rather than as not-found.
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "the embedded front end is damaged");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  // The text moves to the heap so the GBytes can point at its buffer without copying; the free
  // function deletes the string when the last reference to the bytes is dropped.
  auto* body = new std::string(std::move(body_text));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(APP_ORIGIN).c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  // Drops only this function's references; the heap string is deleted along with the last
  // reference to `bytes`.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace halvo::platform::shell::gtk
