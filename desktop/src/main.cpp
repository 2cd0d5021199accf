// The Halvo application.
#include "app/run.hpp"

int main(int argc, char** argv) { return halvo::desktop::run(argc, argv); }
