/*
 * Hands the program's arguments to serviceMain and returns its result as the exit status.
 */
#include "service/service_entry.h"

int main(int argc, char** argv) { return serviceMain(argc, argv); }
