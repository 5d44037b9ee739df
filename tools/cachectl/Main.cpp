// cachectl: see Command.h.
#include "Command.h"

int main(int argc, char **argv) { return cachectl::CommandMain(argc, argv); }
