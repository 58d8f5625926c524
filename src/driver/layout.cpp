/*
 * Maps a names entry to its sample name, and a sample name to its picture's path, probing the disk
 * only where the format leaves several candidates. The path returned may name no file, so callers
 * must cope with a missing picture.
 */
#include "driver/layout.h"

#include "host/paths.h"

namespace morvell {

namespace {

std::string upper_case(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

}  // namespace

std::string sample_name(const std::string& entry) {
  return path_splitext(entry).first;
}

std::string picture_file(const Layout& layout, const std::string& name,
                         const std::string& ext) {
  if (layout.recipe.from == Format::kVoc) {
    return path_join(layout.jpg_in_dir, name + ".jpg");
  }
  if (layout.coco) {
    // images/<file_name>, or <file_name> beside the dataset file's
    // directory when only that exists.
    const auto it = layout.coco->by_sample.find(name);
    // A sample the dataset does not know falls back to its own name and extension.
    const std::string file = it == layout.coco->by_sample.end()
                                 ? name + ext
                                 : layout.coco->images[it->second].file_name;
    const std::string in_images = path_join(layout.jpg_in_dir, file);
    const std::string beside = path_join(layout.in_dir, file);
    // `beside` wins only when it alone exists; with both or neither present the result is the
    // images path.
    return !path_exists(in_images) && path_exists(beside) ? beside : in_images;
  }
  if (is_picture_ext(ext, layout.recipe.from)) {
    return path_join(layout.jpg_in_dir, name + ext);
  }
  // Every lower-case extension is tried before any upper-case one, so name.jpg beats name.JPG when
  // both exist.
  for (const bool upper : {false, true}) {
    for (const char* e : picture_exts(layout.recipe.from)) {
      const std::string path = path_join(
          layout.jpg_in_dir, name + (upper ? upper_case(e) : std::string(e)));
      if (path_exists(path)) return path;
    }
  }
  return path_join(layout.jpg_in_dir, name + ".jpg");
}

}  // namespace morvell
