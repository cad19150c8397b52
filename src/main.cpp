/*
 * Passes the command line and the window runner to the start-up code.
 */
#include "app/startup.h"
#include "shell/window.h"

int main(int argc, char** argv) {
  return vk::app::run(argc, argv, vk::shell::run_window);
}
