// kelvra: hosts the logical servers of one messaging domain.
#include <iostream>
#include <string>

int main(int argc, char* argv[]) {
  std::cout << "Cross-platform IM Server starting..." << std::endl;
  std::cout << "Press q to quit server." << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "q") return 0;
  }
  return 0;
}
