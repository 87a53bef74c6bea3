/*
 * Hands Main the arguments after the program name (none when argc is 0), the standard streams and
 * the effective user id.
 */
#include <unistd.h>

#include <iostream>

#include "integrations/opnsense/cmd/vantor-opnsense/main.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return vantor::opnsense::Main(args, std::cout, std::cerr, geteuid());
}
