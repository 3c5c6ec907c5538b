// The Vorkel server: takes the configuration path (default "config.json"), chooses install
// or normal mode and serves.
#include <cstdio>
#include <string>

#include "platform/base/log.h"

int main(int argc, char** argv) {
  std::string config_path = argc > 1 ? argv[1] : "config.json";
  vorkel::platform::Logf("vorkel: configuration %s", config_path);
  return 0;
}
