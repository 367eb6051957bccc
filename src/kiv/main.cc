#include "kiv/cli.h"

int main(int argc, char** argv) {
  return kiv::run_cli(argc, argv);
}
