// The module's Dataset: a dataset read as the tiles the program would
// write, straight from its source pictures and labels
// (driver/tile_index.h), for a trainer's data loader.
//
//   ds = morvell.Dataset(root, layout="voc", tile_size=640, overlap=0.2)
//   len(ds), ds[i] -> {"image", "boxes", "labels", "difficult", "tile",
//                      "sample", "rect"}
//
// The index is built at construction from the labels and the pictures'
// headers (and a nodata raster's tiles); ds[i] decodes only its tile's
// region, with the GIL released (a TIFF's window read through GDAL, as
// the program reads it), or with several scales (scales=) the whole
// picture, resized as the program resizes it and kept for the tiles that
// follow.
// A Dataset pickles as its settings and index (a DataLoader's workers get
// it so), and is rebuilt from them without reading the labels again.
// Errors: TypeError and ValueError for bad arguments, naming them; the
// core's errors (OSError for a missing root, ValueError for a bad label)
// as host exceptions; IndexError for an index beyond len(ds).
#pragma once

#include "binding/pyref.h"

namespace morvell::binding {

// The Dataset type, made once per process (the host keeps it).
PyObject* dataset_type();

}  // namespace morvell::binding
