// Fuzzes the reading of the command line: the input is the arguments after
// the program name, separated by NUL bytes. Only usage errors may come out,
// and an accepted command line must hold values the pass can take, with its
// positional arguments taken from the input in order.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "host/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args{"morvell"};
  std::size_t start = 0;
  while (start <= input.size()) {
    auto end = input.find('\0', start);
    if (end == std::string::npos) end = input.size();
    args.push_back(input.substr(start, end - start));
    start = end + 1;
  }
  try {
    const morvell::CommandLine cl = morvell::parse_command_line(args);
    // --help and --version take no positional arguments.
    if (cl.action != morvell::CommandLine::Action::kRun) return 0;
    if (cl.positionals.empty() || cl.positionals[0] != "morvell") std::abort();
    std::size_t k = 1;
    for (std::size_t p = 1; p < cl.positionals.size(); ++p) {
      while (k < args.size() && args[k] != cl.positionals[p]) ++k;
      if (k++ >= args.size()) std::abort();  // not a subsequence
    }
    const morvell::Recipe& r = cl.recipe;
    const morvell::Geometry& g = r.geometry;
    if (r.quality < 1 || r.quality > 100) std::abort();
    if (r.pad_value < 0 || r.pad_value > 255) std::abort();
    if (!(r.keep_empty >= 0 && r.keep_empty <= 1)) std::abort();
    if (!(r.keep.min_visibility >= 0 && r.keep.min_visibility <= 1)) {
      std::abort();
    }
    if (cl.jobs < 0 || cl.jobs > 1024) std::abort();
    if (r.shard.index < 0 || r.shard.index >= r.shard.count) std::abort();
    if (g.size_mode) {
      if (g.tile_w < 1 || g.tile_h < 1) std::abort();
      if (g.overlap.on(g.tile_w) >= g.tile_w ||
          g.overlap.on(g.tile_h) >= g.tile_h || g.overlap.on(g.tile_w) < 0) {
        std::abort();
      }
      if (cl.positionals.size() < 3 || cl.positionals.size() > 4) std::abort();
    }
  } catch (const morvell::UsageError&) {
  }
  return 0;
}
