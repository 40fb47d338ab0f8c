/*
 * Process entry point: hands the arguments to launcher::Main and returns its exit code.
 */
#include "launcher/main/support.h"

int main(int argc, char** argv) { return launcher::Main(argc, argv); }
