#include <cstdio>

#include "app/app.h"
#include "platform/program.h"

int main(int argc, char** argv) {
  const auto args = vesk::platform::ProgramArgs(argc, argv);
  const int status = vesk::app::Main(args);
  std::fflush(stdout);
  return status;
}
