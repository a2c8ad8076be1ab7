#include "hardware/molvan.h"

int main(int argc, char** argv) {
  return MolvanMain(argc, argv);
}
