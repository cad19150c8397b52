// desktop_entry_check <entry> <program>: loads a desktop entry as the desktop's
// menu does (GLib's GDesktopAppInfo) and checks that it starts <program> with
// no other argument. Exit 0 when it does.
#include <gio/gdesktopappinfo.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: desktop_entry_check <entry> <program>\n");
    return 2;
  }
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(argv[1]);
  if (info == nullptr) {
    std::fprintf(stderr, "GLib refuses the entry %s\n", argv[1]);
    return 1;
  }
  int rc = 0;
  const char* commandline = g_app_info_get_commandline(G_APP_INFO(info));
  gint words = 0;
  gchar** argv_out = nullptr;
  GError* error = nullptr;
  if (commandline == nullptr || !g_shell_parse_argv(commandline, &words, &argv_out, &error)) {
    std::fprintf(stderr, "cannot read the command line of %s\n", argv[1]);
    rc = 1;
  } else if (words != 1 || std::strcmp(argv_out[0], argv[2]) != 0) {
    std::fprintf(stderr, "the entry starts [%s] (%d words), not [%s]\n", argv_out[0], words,
                 argv[2]);
    rc = 1;
  } else {
    std::printf("GLib starts %s\n", argv_out[0]);
  }
  if (error != nullptr) g_error_free(error);
  g_strfreev(argv_out);
  g_object_unref(info);
  return rc;
}
