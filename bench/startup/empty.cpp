/*
 * Prints a usage line to stderr and exits with status 1.
 */
#include <iostream>

int main() {
  std::cerr << "usage\n";
  return 1;
}
