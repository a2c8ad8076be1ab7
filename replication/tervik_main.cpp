/*
 * Hands the arguments to TervikMain and returns its exit code.
 */
#include "replication/tervik.h"

int main(int argc, char** argv) {
  return tervik::TervikMain(argc, argv);
}
