// VelmoraMount.exe: the process entry hands the command line to `app_main`.
#include "velmora/desktop/shell/links.hpp"
#include "main.hpp"

int main(int argc, char** argv) {
  return velmora::desktop::app_main(velmora::desktop::arguments_from(argc, argv));
}
