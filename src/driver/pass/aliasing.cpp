/*
 * Decides whether samples can be processed in parallel by collecting two sets of directory entries
 * over the whole list: those that opening the inputs goes through, and the tile names with their
 * index left out. An opened entry that looks like a tile is stripped of its index and looked up in
 * the second set, so single tiles need not be listed. Both sets take their keys from one
 * EntryKeys, which remembers each directory it has looked up.
 */
#include "driver/pass/aliasing.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <string_view>

#include "host/paths.h"
#include "tiling/scales.h"

namespace morvell {

std::optional<EntryKey> EntryKeys::of(const std::string& dir,
                                      const std::string& entry_name) {
  // Failed lookups are remembered too, so a directory made after its first lookup still yields no
  // key from this object.
  auto it = dirs_.find(dir);
  if (it == dirs_.end()) {
    struct stat st;
    std::optional<std::pair<dev_t, ino_t>> id;
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      id.emplace(st.st_dev, st.st_ino);
    }
    it = dirs_.emplace(dir, id).first;
  }
  if (!it->second) return std::nullopt;
  return EntryKey{it->second->first, it->second->second, entry_name};
}

std::uint64_t EntryKeys::add_opened(const std::string& path,
                                    std::set<EntryKey>& keys) {
  std::string p = path;
  for (int hops = 0; hops < 40; ++hops) {
    const auto slash = p.rfind('/');
    // The slash stays on, so that "/" remains the root and a relative link target can be appended
    // directly.
    const std::string dir =
        slash == std::string::npos ? "" : p.substr(0, slash + 1);
    const std::string entry_name =
        slash == std::string::npos ? p : p.substr(slash + 1);
    // Recorded before lstat(), so a dangling link's missing target still counts: a tile may be
    // written there.
    if (auto key = of(dir.empty() ? "." : dir, entry_name)) keys.insert(*key);
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) return 0;
    if (!S_ISLNK(st.st_mode)) {
      return S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
    }
    std::string target(static_cast<std::size_t>(PATH_MAX), '\0');
    const ssize_t n = ::readlink(p.c_str(), target.data(), target.size());
    if (n <= 0) return 0;
    // readlink() adds no terminator; its return value is the only sign of where the target ends.
    target.resize(static_cast<std::size_t>(n));
    // A relative target starts from the link's own directory: "d/sub/up" pointing to "../a"
    // becomes "d/sub/../a".
    p = target.front() == '/' ? target : dir + target;
  }
  return 0;
}

std::pair<std::string, std::string> split_name(const std::string& name) {
  const auto slash = name.rfind('/');
  if (slash == std::string::npos) return {"", name};
  return {name.substr(0, slash + 1), name.substr(slash + 1)};
}

std::optional<std::string> untiled_entry(const std::string& entry_name) {
  for (const char* e : {".jpg", ".png", ".xml", ".txt"}) {
    const std::string_view x(e);
    if (entry_name.size() < x.size() ||
        entry_name.compare(entry_name.size() - x.size(), x.size(), x) != 0) {
      continue;
    }
    // For "a-b-7.jpg" the base is "a-b-7", the digits are "7" and the result is "a-b.jpg".
    const std::string base = entry_name.substr(0, entry_name.size() - x.size());
    const auto dash = base.rfind('-');
    if (dash == std::string::npos) return std::nullopt;
    const std::string digits = base.substr(dash + 1);
    if (digits.empty() ||
        digits.find_first_not_of("0123456789") != std::string::npos ||
        (digits.size() > 1 && digits[0] == '0')) {
      return std::nullopt;
    }
    return base.substr(0, dash) + e;
  }
  return std::nullopt;
}

ParallelPlan plan_parallel_pass(const Layout& layout) {
  ParallelPlan plan;
  // Each scale has a grid's tiles.
  const std::int64_t scales =
      static_cast<std::int64_t>(layout.recipe.scales.size());
  // Dividing avoids overflow in splits * splits * scales. With one scale, 32 splits pass (1024 /
  // 32 = 32) and 33 do not (1024 / 33 = 31).
  if (!layout.recipe.geometry.size_mode && layout.splits > 0 &&
      layout.splits > kMaxParallelTiles / scales / layout.splits) {
    return plan;
  }
  EntryKeys keys;
  std::set<EntryKey> opened;
  std::set<EntryKey> written;  // (directory, "{stem}{ext}") of every tile
  plan.picture_bytes.reserve(layout.names.size());
  for (const std::string& entry : layout.names) {
    const auto [name, entry_ext] = path_splitext(entry);
    // Pushed even when the size is 0, which keeps the sizes in step with `names`.
    plan.picture_bytes.push_back(
        keys.add_opened(picture_file(layout, name, entry_ext), opened));
    if (!layout.coco) {
      keys.add_opened(path_join(layout.xml_in_dir, name + layout.label_in_ext),
                      opened);
    }
    const auto [head, tail] = split_name(name);
    // The "{stem}" of the sample's tiles "{stem}-{idx}": with --scales, one
    // per scale.
    std::vector<std::string> stems;
    if (layout.recipe.multi_scale()) {
      for (double s : layout.recipe.scales) {
        stems.push_back(tail + "-s" + scale_text(s));
      }
    } else {
      stems.push_back(tail);
    }
    for (const std::string& stem : stems) {
      if (auto k = keys.of(path_join(layout.jpg_out_dir, head),
                           stem + tile_extension(layout.recipe.tile_format))) {
        written.insert(*k);
      }
      if (auto k = keys.of(path_join(layout.xml_out_dir, head),
                           stem + layout.label_out_ext)) {
        written.insert(*k);
      }
    }
  }
  // Checked once every sample is in, since a clash counts in either list order. The index is
  // ignored: beside a sample "a" in a shared directory, "a-99.jpg" blocks the parallel pass even
  // if "a" has only four tiles.
  for (const auto& [dev, ino, entry_name] : opened) {
    const std::optional<std::string> untiled = untiled_entry(entry_name);
    if (untiled && written.count(EntryKey{dev, ino, *untiled}) != 0) {
      return plan;
    }
  }
  plan.safe = true;
  return plan;
}

}  // namespace morvell
