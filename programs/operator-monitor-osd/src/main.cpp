// operator-monitor-osd: the operator overlay over the host application's monitor window.
#include <iostream>
#include <string>
#include <vector>

#include "kestova/operator_monitor_osd/osd_app.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv, argv + argc);
  return kestova::osd::osdMain(arguments, std::cerr);
}
