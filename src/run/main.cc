#include "run/run.h"

int main(int argc, char** argv) {
  return zymbo::run(argc, argv);
}
