// Memory bench tool: plain WebKitWebViews showing pages that update at the dashboard's rates,
// without any of the application's code, to tell the engine's growth from ours.
//   engine_page_soak [--drive] [--accelerated] [--size WxH] [--transparent] <page.html?query>...
// One window per page (the first 1280 x 720, the others 300 x 200; --size for all; --transparent
// as the overlay window: an RGBA visual and a clear background). With --drive the pages get
// their data from this process, as the application's pages do: a call of window.onEvent(name,
// payload) through webkit_web_view_call_async_javascript_function, 4 times a second ("value")
// and 10 times a second ("state"); without it the pages run their own timers.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <stdio.h>
#include <string.h>

typedef struct {
  GPtrArray *views;
  guint values;
  guint states;
} Driver;

static void on_called(GObject *view, GAsyncResult *result, gpointer data) {
  (void)data;
  GError *error = NULL;
  JSCValue *value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value) g_object_unref(value);
  if (error) {
    fprintf(stderr, "engine_page_soak: call failed: %s\n", error->message);
    g_error_free(error);
  }
}

static void send_event(Driver *d, const char *name, const char *payload) {
  for (guint i = 0; i < d->views->len; ++i) {
    GVariantDict dict;
    g_variant_dict_init(&dict, NULL);
    g_variant_dict_insert(&dict, "name", "s", name);
    g_variant_dict_insert(&dict, "payload", "s", payload);
    // The engine leaves the floating reference to the caller.
    GVariant *args = g_variant_ref_sink(g_variant_dict_end(&dict));
    webkit_web_view_call_async_javascript_function(g_ptr_array_index(d->views, i),
                                                   "window.onEvent && window.onEvent(name, payload)", -1, args,
                                                   NULL, NULL, NULL, on_called, NULL);
    g_variant_unref(args);
  }
}

static gboolean on_value(gpointer data) {
  Driver *d = data;
  ++d->values;
  char payload[96];
  snprintf(payload, sizeof payload, "{\"bpm\":%u,\"rr\":[%u]}", 60 + d->values * 7 % 40, 700 + d->values * 13 % 300);
  send_event(d, "value", payload);
  return G_SOURCE_CONTINUE;
}

static gboolean on_state(gpointer data) {
  Driver *d = data;
  ++d->states;
  char payload[128];
  snprintf(payload, sizeof payload, "{\"elapsedMs\":%u,\"connected\":true,\"recording\":true,\"bpm\":%u}",
           d->states * 100, 60 + d->values * 7 % 40);
  send_event(d, "state", payload);
  return G_SOURCE_CONTINUE;
}

int main(int argc, char **argv) {
  gboolean drive = FALSE;
  gboolean accelerated = FALSE;
  gboolean transparent = FALSE;
  int width = 0, height = 0;
  GPtrArray *pages = g_ptr_array_new();
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--drive") == 0) drive = TRUE;
    else if (strcmp(argv[i], "--accelerated") == 0) accelerated = TRUE;
    else if (strcmp(argv[i], "--transparent") == 0) transparent = TRUE;
    else if (strcmp(argv[i], "--size") == 0 && i + 1 < argc && sscanf(argv[i + 1], "%dx%d", &width, &height) == 2) ++i;
    else g_ptr_array_add(pages, argv[i]);
  }
  if (pages->len == 0) {
    fprintf(stderr, "usage: engine_page_soak [--drive] [--accelerated] [--size WxH] [--transparent] <page.html?query>...\n");
    return 2;
  }
  gtk_init(&argc, &argv);
  Driver driver = {g_ptr_array_new(), 0, 0};
  for (guint i = 0; i < pages->len; ++i) {
    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (width > 0) gtk_window_set_default_size(GTK_WINDOW(window), width, height);
    else gtk_window_set_default_size(GTK_WINDOW(window), i == 0 ? 1280 : 300, i == 0 ? 720 : 200);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    if (transparent) {
      gtk_widget_set_app_paintable(window, TRUE);
      GdkVisual *visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window));
      if (visual) gtk_widget_set_visual(window, visual);
    }
    WebKitWebView *view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    if (transparent) webkit_web_view_set_background_color(view, &(GdkRGBA){0, 0, 0, 0});
    // As the application runs its views where the GL stack is software.
    webkit_settings_set_hardware_acceleration_policy(
        webkit_web_view_get_settings(view),
        accelerated ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    const char *page = g_ptr_array_index(pages, i);
    char *uri = strstr(page, "://") ? g_strdup(page) : g_strconcat("file://", page, NULL);
    webkit_web_view_load_uri(view, uri);
    g_free(uri);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show_all(window);
    g_ptr_array_add(driver.views, view);
  }
  if (drive) {
    g_timeout_add(250, on_value, &driver);
    g_timeout_add(100, on_state, &driver);
  }
  gtk_main();
  return 0;
}
