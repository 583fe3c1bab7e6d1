// The application. On Linux it runs on the framework's headless backend for now: it starts,
// opens its windows in memory and runs until it is asked to exit.
#include "core/app.h"

int main() { core::run(); }
