// A process that tells its tag and then waits: the suites start it in a PID
// namespace of its own, where it stands for a copy of the program in a sandbox
// or container. Writes tag_text(own_tag()) and a newline to its standard
// output, then waits until its standard input ends.
#include <iostream>
#include <string>

#include "platform/process.h"

int main() {
  std::cout << vk::platform::tag_text(vk::platform::own_tag()) << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
