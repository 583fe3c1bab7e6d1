// Restarts itself once. argv[1] is a file that gets one line per run: "run <n>: <argv[2]>".
#include <fstream>
#include <string>

#include "framework/app.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  int runs = 0;
  {
    std::ifstream in(argv[1]);
    for (std::string l; std::getline(in, l);) ++runs;
  }
  {
    std::ofstream out(argv[1], std::ios::app);
    out << "run " << runs + 1 << ": " << argv[2] << "\n";
  }
  fw::AppBuilder b;
  b.setup([first = runs == 0](fw::App& app) {
    if (first)
      app.request_restart();
    else
      app.request_exit(0);
    return base::Status();
  });
  fw::Context context;
  context.info = {"Probe", "1", "com.tamblor.restart-probe"};
  auto app = b.build(std::move(context));
  if (!app) return 3;
  return app->run();
}
