/*
 * Passes the arguments after the program name to CorvaneControlBundle::run and exits with its
 * result.
 */
#include "CorvaneControl/CorvaneControlBundle.h"

#include <string>
#include <vector>

int main(int argc, char **argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  return corvane::CorvaneControlBundle{}.run(arguments);
}
