// A later launch: argv[1] is the socket folder. Hands over to the running instance and ends
// with status 0 during the build; status 3 means it found no instance and would have started.
#include "framework/app.h"
#include "framework/plugins.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  fw::AppBuilder b;
  fw::SingleInstanceOptions options;
  options.socket_dir = argv[1];
  b.plugin(fw::single_instance([](fw::App&, std::vector<std::string>, std::string) {}, options));
  fw::Context context;
  context.info = {"Probe", "1", "com.tamblor.si-test"};
  auto app = b.build(std::move(context));
  if (!app) return 4;
  return 3;
}
