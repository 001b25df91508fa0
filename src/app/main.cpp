#include "app/program.h"

int main(int argc, char** argv) { return qmx::RunProgram(argc, argv); }
