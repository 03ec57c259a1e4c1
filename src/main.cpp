/* The entry point of every mode of the executable (server, Sentinel, check
 * tools); everything happens in server.cpp. */
#include "core/server.h"

int main(int argc, char **argv) { return serverMain(argc, argv); }
