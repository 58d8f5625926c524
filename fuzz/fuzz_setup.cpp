// Fuzzes the set-up of the command line and the names file: the first line
// of the input is SPLITS, the rest the names file. Every accepted entry
// must name a sample inside the dataset.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "driver/setup.h"
#include "host/errors.h"

namespace {

const std::string& work_dir() {
  static const std::string dir = [] {
    std::string p = (std::filesystem::temp_directory_path() /
                     ("morvell-fuzz-setup-" + std::to_string(::getpid())))
                        .string();
    std::filesystem::create_directories(p + "/in/Annotations");
    return p;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const auto nl = input.find('\n');
  const std::string splits = input.substr(0, nl);
  const std::string names = nl == std::string::npos ? "" : input.substr(nl + 1);
  const std::string dir = work_dir();
  std::ofstream(dir + "/names.txt", std::ios::binary) << names;
  std::error_code ec;
  std::filesystem::remove_all(dir + "/out", ec);
  try {
    const morvell::Layout l = morvell::set_up(
        {"morvell", dir + "/in", dir + "/out", splits, dir + "/names.txt"});
    for (const std::string& entry : l.names) {
      const std::string name = morvell::sample_name(entry);
      if (entry.find('\0') != std::string::npos) std::abort();
      if (!name.empty() && name[0] == '/') std::abort();
      if (("/" + name + "/").find("/../") != std::string::npos) std::abort();
    }
  } catch (const morvell::Error&) {
  }
  return 0;
}
