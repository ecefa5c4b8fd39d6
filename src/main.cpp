// Entry point: everything happens in the driver.
#include "vrak.h"

int main(int argc, char** argv) { vrak::main(argc, argv); }
