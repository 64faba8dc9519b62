#include "sim/run.hpp"

int main(int argc, char** argv) { return sim::sim_main(argc, argv); }
