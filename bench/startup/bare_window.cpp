// The floor for the console's start-up and memory: the least a GTK 3 + WebKitGTK 4.1 window
// does to show one page and carry one message from it. The page comes from a custom scheme
// (secure and CORS-enabled, like the console's), its script posts one message with a reply,
// and the native side appends the message to the file named by its one argument before
// replying, which is where the runner sees "the first command" arrive.
//
//   bare_window RECORD_FILE
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

namespace {

constexpr const char* kScheme = "bare";
constexpr const char* kHandler = "bench";
constexpr const char* kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Bare window</title></head>
<body><p id="out">waiting</p>
<script>
window.webkit.messageHandlers.bench.postMessage({"action": "status"})
  .then(reply => { document.getElementById("out").textContent = reply; });
</script></body></html>
)";

const char* record_path = nullptr;

void serve(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* body = g_memory_input_stream_new_from_data(kPage, -1, nullptr);
  webkit_uri_scheme_request_finish(request, body, -1, "text/html");
  g_object_unref(body);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  char* json = jsc_value_to_json(value, 0);
  if (FILE* out = std::fopen(record_path, "a")) {
    std::fprintf(out, "%s\n", json ? json : "null");
    std::fclose(out);
  }
  g_free(json);
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), "ok");
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bare_window RECORD_FILE\n");
    return 2;
  }
  record_path = argv[1];
  gtk_init(&argc, &argv);

  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, kScheme, serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, (std::string("script-message-with-reply-received::") + kHandler).c_str(),
                   G_CALLBACK(on_message), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandler, nullptr);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, nullptr));

  // The console's window size, so both draw the same number of pixels.
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 580, 227);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://app/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
