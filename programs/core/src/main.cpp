/*
 * Hands the arguments to coreMain and returns its exit code.
 */
#include "commands.hpp"

int main(int argc, char** argv) { return kestova::core::coreMain(argc, argv); }
