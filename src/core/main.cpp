// Program entry: placeholder until the run driver lands.
#include "core/mpi_iter.h"

int main(int argc, char** argv) {
  zantho::mpi_iter::init(&argc, &argv);
  zantho::mpi_iter::finalize();
  return 0;
}
