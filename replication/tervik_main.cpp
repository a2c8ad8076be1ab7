#include "replication/tervik.h"

int main(int argc, char** argv) {
  return TervikMain(argc, argv);
}
