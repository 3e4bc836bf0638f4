/*
 * Hands the process's arguments to componentWorkerMain and returns its exit code.
 */
#include "kestova/component_worker/launcher.hpp"

int main(int argc, char** argv) { return kestova::component_worker::componentWorkerMain(argc, argv); }
