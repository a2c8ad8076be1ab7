/*
 * Entry point: runs MolvanMain with the arguments and returns its exit code.
 */
#include "hardware/molvan.h"

int main(int argc, char** argv) {
  return molvan::MolvanMain(argc, argv);
}
