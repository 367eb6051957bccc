#include "common/platform.h"
#include "kiv/cli.h"

int main(int argc, char** argv) {
  kiv::prepare_standard_streams();
  return kiv::run_cli(argc, argv);
}
