// Entry point: everything happens in the driver.
#include "command.h"

int main(int argc, char** argv) { vrak::main(argc, argv); }
