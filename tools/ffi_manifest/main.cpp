// Prints the binding interface's declaration table as the JSON manifest the
// Python host is built against; with a path, writes it there instead.
#include <cstdio>
#include <fstream>
#include <iostream>

#include "ffi/table.hpp"

int main(int argc, char** argv) {
  const std::string text = teleop::ffi::manifest_json();
  if (argc < 2) {
    std::cout << text;
    return std::cout ? 0 : 1;
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    std::cerr << "ffi_manifest: cannot write " << argv[1] << "\n";
    return 1;
  }
  return 0;
}
