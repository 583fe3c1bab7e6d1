// The yardstick of the start-up benchmark: as little as a C++ program can be that reads an
// exit request on standard input and answers with an exit line, as the headless driver does.
#include <iostream>
#include <string>

int main() {
  std::string line;
  std::getline(std::cin, line);
  std::cout << R"({"type":"exit","code":0})" << std::endl;
  return 0;
}
