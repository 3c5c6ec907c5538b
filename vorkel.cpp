// The Vorkel server: takes the configuration path (default "config.json"), chooses install
// or normal mode and serves.
#include "app/startup.h"

int main(int argc, char** argv) { return vorkel::app::Main(argc, argv); }
