// The files a run writes where a file may already stand, checked against
// the files it reads, once set-up has read the dataset and before it
// creates anything.
//
// A run writes the list and the manifest (truncated when they are opened)
// and the output's dataset file (COCO's annotations.json, YOLO's data.yaml,
// replaced whole). Where one of them is a file the run reads, however it is
// spelt (a path through "./", a symbolic link or a hard link: files are
// compared by device and inode), the run would destroy its own input, so it
// is refused as a command line the program does not take.
#pragma once

#include <string>

#include "driver/layout.h"

namespace morvell {

// Throws UsageError naming the option and both files when the list, the
// manifest (each as the run's shard writes it) or the output's dataset file
// is the names file `names_file` (empty: none) or an input file of the
// layout: the --classes file, the COCO dataset file, a YOLO input's
// data.yaml or classes.txt, and each sample's picture and annotation; when
// the list and the manifest are one file; when the list or the manifest
// leads through a folder that does not exist and back out of it by ".."
// (once the records make that folder, the path leads to a file unchecked
// here); and when a COCO output already holds an annotations.json, which
// the run would replace whole and so lose the images that it names. The
// layout's names are those of a names file, a COCO dataset or a YOLO
// listing; a VOC input without a names file has its annotation directory
// listed here (a listing that fails is left to set-up, which meets it
// again).
void check_no_input_is_overwritten(const Layout& layout,
                                   const std::string& names_file);

}  // namespace morvell
