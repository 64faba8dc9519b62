// norvoc_x2: converter for MyLaps X2 timing servers.
#include "mylapsx2/run.hpp"

int main(int argc, char** argv) { return mylapsx2::x2_main(argc, argv); }
