// The window host on GTK 3 with WebKitGTK 4.1.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>

#include "app/window_host.hpp"

namespace varnwick::app {
namespace {

// Closing the window ends the process at once: role threads are detached and never joined,
// so nothing is torn down behind their backs by static destructors.
void endProcess(GtkWidget*, gpointer) {
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace

std::string runWindow(const WindowSpec& spec) {
  if (!gtk_init_check(nullptr, nullptr)) return "cannot open the display";

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (window == nullptr) return "cannot create the window";
  gtk_widget_set_name(window, spec.label.c_str());
  gtk_window_set_role(GTK_WINDOW(window), spec.label.c_str());
  gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), spec.width, spec.height);
  GdkGeometry limits{};
  limits.min_width = spec.minWidth;
  limits.min_height = spec.minHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &limits, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(GTK_WINDOW(window), spec.resizable ? TRUE : FALSE);
  g_signal_connect(window, "destroy", G_CALLBACK(endProcess), nullptr);

  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), spec.url.c_str());

  gtk_widget_show_all(window);
  gtk_main();
  return "the window's event loop ended unexpectedly";
}

}  // namespace varnwick::app
