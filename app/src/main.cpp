/*
 * Hands the command line straight to the desktop program's entry function.
 */
#include "host/desktop_program.hpp"

int main(int argc, char** argv) { corv::run_desktop_program(argc, argv); }
