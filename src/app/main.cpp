#include <cstdio>

#include "api/tls_memory.h"
#include "app/app.h"
#include "platform/program.h"

int main(int argc, char** argv) {
  // First: OpenSSL takes its memory functions only before its first allocation.
  vesk::api::InstallTLSMemory();
  const auto args = vesk::platform::ProgramArgs(argc, argv);
  const int status = vesk::app::Main(args);
  std::fflush(stdout);
  return status;
}
