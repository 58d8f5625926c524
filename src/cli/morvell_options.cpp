// The morvell program's option table (morvell_options.h).
#include "cli/morvell_options.h"

namespace morvell {

// Each row ties an option to the field that receives it. The rows hold addresses inside t and r,
// so both must outlive the table's use for parsing. File and directory names, the class property
// and --quiet go directly into the Recipe; the others land in OptionTexts, so --quality 80 arrives
// there as text that still has to be checked and converted. The defaults and ranges in the help
// are plain words: changing one in the code means editing it here too. The last three rows have no
// field, being there to be shown; -h is the short form of --help.
OptionTable morvell_option_table(OptionTexts& t, Recipe& r) {
  return OptionTable({
      OptionRow::text(
          "--jobs", "N",
          "worker threads (default: every core this process may use; 1 runs "
          "the plain sequential pass)",
          &t.jobs),
      OptionRow::text(
          "--tile-size", "W[xH]",
          "size mode: tiles of W x H pixels (H defaults to W; default: grid "
          "mode)",
          &t.tile_size),
      OptionRow::text(
          "--overlap", "R|Npx",
          "overlap of neighbouring tiles, a fraction 0 <= R < 1 of the tile "
          "(grid mode: of the cell) or N pixels (default: 0)",
          &t.overlap),
      OptionRow::text(
          "--edge", "POLICY",
          "shift, pad, partial or drop: the tiles that run past the picture "
          "(default: shift in size mode, partial in grid mode, where it needs "
          "--overlap)",
          &t.edge),
      OptionRow::text(
          "--pad-value", "V",
          "0-255, the pixels of pad tiles past the picture (needs --edge pad; "
          "default: 0)",
          &t.pad_value),
      OptionRow::text(
          "--min-visibility", "V",
          "0 < V <= 1: keep a box when V of its area lies in the tile "
          "(default: none, the 4:1 aspect rule)",
          &t.min_visibility),
      OptionRow::text(
          "--cut-boxes", "MODE",
          "drop or difficult: boxes that miss the visibility (needs "
          "--min-visibility; default: drop)",
          &t.cut_boxes),
      OptionRow::text(
          "--keep-empty", "F",
          "0 <= F <= 1: the fraction of tiles without a box still written "
          "(default: 0)",
          &t.keep_empty),
      OptionRow::text("--seed", "N",
                      "the seed of --keep-empty's choice (default: 0)",
                      &t.seed),
      OptionRow::text("--quality", "Q",
                      "1-100, the tiles' JPEG quality (default: 95)",
                      &t.quality),
      OptionRow::text(
          "--tile-format", "FORMAT",
          "jpg, png or tif (GeoTIFF where the picture has a place on the "
          "map): the tiles' files (default: jpg)",
          &t.tile_format),
      OptionRow::flag_of(
          "--ignore-orientation",
          "decode pixels as stored, ignoring EXIF orientation (default: "
          "applied)",
          &t.ignore_orientation),
      OptionRow::flag_of(
          "--lossless",
          "cut tiles whose left and top edges lie on the JPEG's 8 or 16 px "
          "grid from its coefficients, without re-encoding (default: every "
          "tile re-encoded)",
          &t.lossless),
      OptionRow::text(
          "--scales", "S1,S2,...",
          "resize each picture by each scale (0 < S < 10, no repeats) and "
          "tile every size alike; tiles are named NAME-sS-IDX (default: 1, "
          "the picture as it is)",
          &t.scales),
      OptionRow::text(
          "--rescale", "MIN,MAX",
          "TIFF pictures: map values from MIN..MAX linearly onto 0-255, "
          "clipped (needed for other than 8-bit pixels; default: none)",
          &t.rescale),
      OptionRow::text(
          "--list", "FILE",
          "write the written tiles' names to FILE, one a line (default: none)",
          &r.list_file),
      OptionRow::text(
          "--manifest", "FILE",
          "write a CSV row per written tile to FILE (default: none)",
          &r.manifest_file),
      OptionRow::text(
          "--from", "FORMAT",
          "voc, yolo, coco, dota, yolo-obb or geojson: the input dataset's "
          "layout (default: voc)",
          &t.from),
      OptionRow::text(
          "--to", "FORMAT",
          "voc, yolo, coco, dota or yolo-obb: the output dataset's layout "
          "(default: voc)",
          &t.to),
      OptionRow::text(
          "--classes", "FILE",
          "class names one a line, in id order (default: from the input)",
          &r.classes_file),
      OptionRow::text(
          "--coco-json", "FILE",
          "the COCO input's dataset file (default: IN_DIR/annotations.json)",
          &r.coco_json),
      OptionRow::flag_of(
          "--skip-crowd",
          "drop COCO crowd and RLE annotations (default: they are refused)",
          &t.skip_crowd),
      OptionRow::text("--class-property", "NAME",
                      "the GeoJSON features' property that names their class "
                      "(default: class)",
                      &r.class_property),
      OptionRow::text(
          "--shard", "K/N|slurm",
          "only the K-th of N contiguous blocks of the sample list (0 <= K < "
          "N; slurm: K and N from the Slurm array task); --list and --manifest "
          "FILE become FILE with .K before its extension (default: the whole "
          "list)",
          &t.shard),
      OptionRow::text(
          "--preview", "DIR",
          "draw the first samples' tiles and boxes to DIR/NAME.png with "
          "DIR/index.html (index.K.html for --shard K/N) (default: none)",
          &r.preview_dir),
      OptionRow::text("--preview-count", "N",
                      "the number of samples drawn (default: 16)",
                      &t.preview_count),
      OptionRow::text("--preview-width", "W",
                      "the pictures' largest width (default: 1600)",
                      &t.preview_width),
      OptionRow::flag_of("--quiet", "no run summary on standard error",
                         &r.quiet),
      OptionRow::shown("--help", "this text (alone)", "-h"),
      OptionRow::shown("--version", "the version (alone)"),
      OptionRow::shown("--", "ends the options"),
  });
}

}  // namespace morvell
